#include "uefi/graphics_mode.h"

#include "uefi/console.h"
#include "uefi/efi/efi_graphics.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/framebuffer_request.h"
#include "uefi/key_wait.h"
#include "uefi/system_table.h"

namespace {

constexpr uint32_t key_wait_microseconds = 10000000;

// What mode comparisons read of a mode description.
struct mode_facts {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;
  uint8_t bits_per_pixel;
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info) {
  const EFI_PIXEL_BITMASK &masks = info.PixelInformation;
  return {info.HorizontalResolution, info.VerticalResolution, info.PixelFormat,
          mode_bits_per_pixel(info.PixelFormat, masks.RedMask, masks.GreenMask, masks.BlueMask,
                              masks.ReservedMask)};
}

uint32_t area(const mode_facts &facts) { return facts.width * facts.height; }

// A description shorter than the record would be read past its end: such a
// mode is treated as one that cannot be queried.
bool description_complete(UINTN size_of_info) {
  return size_of_info >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
}

// QueryMode; the firmware's description is freed as soon as it is read.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode_number, mode_facts *facts) {
  UINTN size_of_info;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
  if (efi_error(gop->QueryMode(gop, mode_number, &size_of_info, &info))) return false;
  const bool complete = description_complete(size_of_info);
  if (complete) *facts = facts_of(*info);
  boot_services()->FreePool(info);
  return complete;
}

bool query_usable_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode_number, mode_facts *facts) {
  // The && order matters: facts is filled only when query_mode succeeds.
  return query_mode(gop, mode_number, facts) && pixel_format_usable(facts->pixel_format);
}

// The first handle whose instance has a usable current mode and is the
// console's output device; else the first with a usable current mode; else
// null.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_instance(const EFI_GUID *protocol, const EFI_HANDLE *handles,
                                              UINTN count) {
  EFI_BOOT_SERVICES *services = boot_services();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    void *interface;
    if (efi_error(services->HandleProtocol(handles[i], protocol, &interface))) continue;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
    if (!description_complete(gop->Mode->SizeOfInfo) ||
        !pixel_format_usable(gop->Mode->Info->PixelFormat)) {
      continue;
    }
    void *console_device;
    if (!efi_error(
            services->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_device))) {
      return gop;
    }
    if (first_usable == nullptr) first_usable = gop;
  }
  return first_usable;
}

uint32_t requested_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const uint32_t requested = framebuffer_request.mode_or_width;
  // Asking for the mode already in force needs no checks, and choose_instance has already found
  // its format usable.
  if (requested == current) return current;
  // Mode numbers run from 0 to MaxMode - 1, so with MaxMode 4 a request for 4 is refused.
  if (requested >= gop->Mode->MaxMode) {
    console_message(LEVEL_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  mode_facts facts;
  if (!query_mode(gop, requested, &facts)) {
    console_message(LEVEL_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!pixel_format_usable(facts.pixel_format)) {
    console_message(LEVEL_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return requested;
}

bool matches_resolution_request(const mode_facts &facts) {
  const framebuffer_request_record &request = framebuffer_request;
  return facts.width == request.mode_or_width && facts.height == request.height &&
         (request.pixel_format < 0 ||
          static_cast<uint32_t>(request.pixel_format) == facts.pixel_format) &&
         (request.depth == 0 || request.depth == facts.bits_per_pixel);
}

// The current mode when it matches, else the lowest-numbered matching mode.
uint32_t resolution_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  if (matches_resolution_request(facts_of(*gop->Mode->Info))) return current;
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t i = 0; i < max_mode; ++i) {
    mode_facts facts;
    // The current mode has already failed the comparison above, so it is not queried again; modes
    // that cannot be queried or used are passed over silently.
    if (i == current || !query_usable_mode(gop, i, &facts)) continue;
    if (matches_resolution_request(facts)) return i;
  }
  console_message(LEVEL_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

// Largest area first, then most bits per pixel; a full tie keeps the current
// mode, then the lower number.
uint32_t best_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current) {
  const mode_facts current_facts = facts_of(*gop->Mode->Info);
  uint32_t best = current;
  uint32_t best_area = area(current_facts);
  uint8_t best_bits_per_pixel = current_facts.bits_per_pixel;
  const uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t i = 0; i < max_mode; ++i) {
    mode_facts facts;
    // Smaller areas drop out here, so below the area is equal or larger. More bits therefore win
    // only between equal areas: from 1024x768 at 32 bits, 1280x1024 at 16 takes over by area, then
    // 1280x1024 at 32 by depth. Equal on both counts replaces nothing, which gives the tie rule.
    if (i == current || !query_usable_mode(gop, i, &facts) || area(facts) < best_area) continue;
    if (facts.bits_per_pixel > best_bits_per_pixel || area(facts) > best_area) {
      best = i;
      best_area = area(facts);
      best_bits_per_pixel = facts.bits_per_pixel;
    }
  }
  return best;
}

// The listing's format text; PixelBitMask shows its bits per pixel instead.
const char *format_text(uint32_t pixel_format) {
  if (pixel_format == PixelRedGreenBlueReserved8BitPerColor) return "rgb";
  if (pixel_format == PixelBlueGreenRedReserved8BitPerColor) return "bgr";
  if (pixel_format == PixelBitMask) return "";
  if (pixel_format == PixelBltOnly) return "blt";
  return "xxx";
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  const uint32_t max_mode = gop->Mode->MaxMode;
  const uint32_t current = gop->Mode->Mode;
  console_message("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t i = 0; i < max_mode; ++i) {
    mode_facts facts;
    // Uses query_mode, not query_usable_mode, so that unusable modes are listed too, marked '-'. A
    // mode whose query fails is left out.
    if (!query_mode(gop, i, &facts)) continue;
    // "%.0hhu" prints nothing for a depth of 0.
    const uint8_t depth = facts.pixel_format == PixelBitMask ? facts.bits_per_pixel : 0;
    // A current rgb mode 3 prints "Mode   3 * : Resolution 1024x768-rgb"; a 16-bit PixelBitMask
    // mode ends in "-16".
    console_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ',
                    pixel_format_usable(facts.pixel_format) ? ' ' : '-', facts.width, facts.height,
                    format_text(facts.pixel_format), depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

  EFI_INPUT_KEY key;
  const EFI_STATUS status = wait_for_key_or_timeout(key_wait_microseconds, &key);
  // A key and a timeout both continue at once. On any other status the keyboard cannot be waited
  // on, so a fixed stall keeps the list on screen for the same 10 seconds.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    console_message(LEVEL_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(key_wait_microseconds);
  }
}

uint32_t target_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
  const uint32_t current = gop->Mode->Mode;
  switch (framebuffer_request.kind) {
    case framebuffer_request_kind::request_keep_current:
      return current;
    case framebuffer_request_kind::request_mode_number:
      return requested_mode_number(gop, current);
    case framebuffer_request_kind::request_resolution:
      return resolution_mode(gop, current);
    case framebuffer_request_kind::request_auto:
      return best_mode(gop, current);
    case framebuffer_request_kind::request_list:
      list_modes(gop);
      return current;
  }
  // Reached only if kind holds a value outside the enumerators; the mode is then kept.
  return current;
}

}  // namespace

bool pixel_format_usable(uint32_t pixel_format) { return pixel_format <= PixelBitMask; }

EFI_STATUS configure_graphics_output(framebuffer_info_record *record, const EFI_GUID *protocol,
                                     UINTN handle_buffer_size) {
  EFI_BOOT_SERVICES *services = boot_services();
  void *buffer;
  EFI_STATUS status = services->AllocatePool(EfiLoaderData, handle_buffer_size, &buffer);
  if (efi_error(status)) return status;
  EFI_HANDLE *handles = static_cast<EFI_HANDLE *>(buffer);

  UINTN size = handle_buffer_size;
  status = services->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
  if (efi_error(status)) {
    services->FreePool(buffer);
    return status;
  }
  // Only handles inside the buffer are read, whatever size the firmware gave.
  if (size > handle_buffer_size) size = handle_buffer_size;

  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_instance(protocol, handles, size / sizeof(EFI_HANDLE));
  if (gop == nullptr) {
    services->FreePool(buffer);
    return EFI_NOT_FOUND;
  }

  const uint32_t target = target_mode(gop);
  if (target != gop->Mode->Mode && efi_error(gop->SetMode(gop, target))) {
    console_message(LEVEL_ERROR "ERROR: Failed to set requested mode\n");
  }
  // The mode now in force must be described whole to be handed on.
  status = EFI_UNSUPPORTED;
  if (description_complete(gop->Mode->SizeOfInfo)) {
    fill_framebuffer_info(record, *gop->Mode);
    status = EFI_SUCCESS;
  }
  services->FreePool(buffer);
  return status;
}

framebuffer_info_record *describe_framebuffer() {
  UINTN handles_size = 0;
  if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                    &handles_size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  framebuffer_info_record *record = create_framebuffer_info_table();
  if (record != nullptr && configure_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                     handles_size) != EFI_SUCCESS) {
    drop_framebuffer_info_table(record);
    record = nullptr;
  }
  return record;
}

#include "uefi/framebuffer_info.h"

#include "uefi/efi/efi_memory.h"
#include "uefi/system_table.h"

namespace {

// Index of the lowest and of the highest set bit; mask is not 0.
uint32_t lowest_bit(uint32_t mask) { return static_cast<uint32_t>(__builtin_ctz(mask)); }
// __builtin_clz counts the clear bits above the highest set one: 0x00ff0000 has 8 of them, so the
// result is 31 - 8 = 23. Both builtins are undefined for 0, so callers test the mask first.
uint32_t highest_bit(uint32_t mask) { return 31u - static_cast<uint32_t>(__builtin_clz(mask)); }

void set_channels(framebuffer_info_record *record, uint32_t red, uint32_t green, uint32_t blue,
                  uint32_t reserved) {
  mask_position_and_width(red, &record->red_position, &record->red_size);
  mask_position_and_width(green, &record->green_position, &record->green_size);
  mask_position_and_width(blue, &record->blue_position, &record->blue_size);
  mask_position_and_width(reserved, &record->reserved_position, &record->reserved_size);
}

}  // namespace

framebuffer_info_record *create_framebuffer_info_table() {
  EFI_BOOT_SERVICES *services = boot_services();
  void *block;
  if (efi_error(services->AllocatePool(EfiRuntimeServicesData, sizeof(framebuffer_info_record),
                                       &block))) {
    return nullptr;
  }
  // Pool memory comes uninitialised, and fill_framebuffer_info never writes the zero_ fields, so
  // this is what makes them 0.
  qv::memset(block, 0, sizeof(framebuffer_info_record));
  if (efi_error(services->InstallConfigurationTable(&framebuffer_info_table_guid, block))) {
    services->FreePool(block);
    return nullptr;
  }
  return static_cast<framebuffer_info_record *>(block);
}

void drop_framebuffer_info_table(framebuffer_info_record *record) {
  if (record == nullptr) return;
  EFI_BOOT_SERVICES *services = boot_services();
  // Installing null removes the entry for the GUID. This has to precede FreePool, or the
  // configuration table would point at freed memory.
  services->InstallConfigurationTable(&framebuffer_info_table_guid, nullptr);
  services->FreePool(record);
}

void fill_framebuffer_info(framebuffer_info_record *record,
                           const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info = *mode.Info;
  const uint64_t base = mode.FrameBufferBase;

  record->display_type = framebuffer_display_type_uefi;
  record->width = static_cast<uint16_t>(info.HorizontalResolution);
  record->height = static_cast<uint16_t>(info.VerticalResolution);
  record->base_low = static_cast<uint32_t>(base);
  record->base_high = static_cast<uint32_t>(base >> 32);
  record->video_pages = framebuffer_video_pages;

  if (info.PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK &masks = info.PixelInformation;
    // For 5:6:5 masks 0xf800, 0x07e0, 0x001f and 0 the sizes are 5, 6, 5 and 0, so depth becomes
    // 16; 800 pixels per scan line then give 800 x 16 / 8 = 1600 bytes.
    set_channels(record, masks.RedMask, masks.GreenMask, masks.BlueMask, masks.ReservedMask);
    // The sum of the channels, not their span: gaps between them are not
    // counted here (mode_bits_per_pixel counts them).
    record->depth = static_cast<uint16_t>(record->red_size + record->green_size +
                                          record->blue_size + record->reserved_size);
    record->line_length = static_cast<uint16_t>((info.PixelsPerScanLine * record->depth) >> 3);
  } else {
    if (info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
      set_channels(record, 0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000);
    } else {
      set_channels(record, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000);
    }
    record->depth = 32;
    record->line_length = static_cast<uint16_t>(info.PixelsPerScanLine * 4);
  }

  // Needs line_length and height already written. The widening matters: two uint16_t values would
  // be multiplied as int, which 65535 x 65535 overflows. A line of 7680 bytes and 1080 lines give
  // 8294400.
  record->byte_size = uint32_t{record->line_length} * record->height;
  record->flags =
      framebuffer_flag_valid | (record->base_high != 0 ? framebuffer_flag_base_above_4g : 0);
}

uint8_t mode_bits_per_pixel(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                            uint32_t blue_mask, uint32_t reserved_mask) {
  if (pixel_format != PixelBitMask) return 32;
  // Joining the masks makes gaps count: 0xf000, 0x0f00 and 0x000f span bits 0 to 15, so the result
  // is 16, though the channels add up to 12.
  const uint32_t mask = red_mask | green_mask | blue_mask | reserved_mask;
  if (mask == 0) return 0;
  return static_cast<uint8_t>(highest_bit(mask) - lowest_bit(mask) + 1);
}

void mask_position_and_width(uint32_t mask, uint8_t *position, uint8_t *size) {
  if (mask == 0) {
    *position = 0;
    *size = 0;
    return;
  }
  *position = static_cast<uint8_t>(lowest_bit(mask));
  *size = static_cast<uint8_t>(highest_bit(mask) - lowest_bit(mask) + 1);
}

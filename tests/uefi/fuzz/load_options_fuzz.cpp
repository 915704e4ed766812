// libFuzzer target: the image's load options, any bytes at any address,
// through the command-line conversion, the option parser and the "dtb=" file
// loader, on a fake volume whose files take their sizes from the input.
//
// Input: a 16-byte header, then the LoadOptions bytes.
//   0      flags: 1 options at an odd address, 2 null LoadOptions, 4 no file
//          system, 8 OpenVolume fails, 16 a soft limit below the heap
//   1, 2   the nth AllocatePool / AllocatePages fails (0 never)
//   3      the nth Open fails (0 never)
//   4      bytes GetInfo writes when 1 to 79 (0: the whole description)
//   5      bytes per Read in units of 16 (0: all that is asked)
//   6      per size slot two bits: 0 the size, 1 0xFFFF0000 + size,
//          2 4 GiB + size, 3 a directory of that size
//   7      the nth Read fails (0 never)
//   8-15   four 16-bit sizes: the nth file opened uses slot n % 4
#include <sanitizer/asan_interface.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tests/uefi/fuzz/fuzz_firmware.h"
#include "uefi/boot_options.h"
#include "uefi/command_line.h"
#include "uefi/devicetree_files.h"
#include "uefi/efi/efi_file.h"
#include "uefi/pages.h"

namespace {

constexpr size_t header_size = 16;
constexpr CHAR16 dtb_option[] = {'d', 't', 'b', '='};
constexpr uint32_t info_fixed_bytes = offsetof(EFI_FILE_INFO, FileName);

struct volume_setup {
  uint8_t flags;
  uint8_t open_fail_at;
  uint8_t info_written;
  uint8_t read_chunk;
  uint8_t size_modes;
  uint8_t read_fail_at;
  uint16_t sizes[4];
};

// One open handle: the protocol first, so that the stub's pointer is ours.
struct fake_file {
  EFI_FILE_PROTOCOL protocol;
  bool root;
  uint32_t index;  // files opened before this one
  uint64_t size;
  bool directory;
  uint64_t position;
};

volume_setup setup;
int32_t open_handles;
uint32_t opens;
uint32_t reads;
// Bytes each file delivered, in the order they were opened.
std::vector<uint64_t> delivered;
// What the last short description left poisoned in the stub's buffer (the
// stub's frame, whose shadow is cleared when it returns).
uint8_t *poisoned;
size_t poisoned_bytes;

fake_file *file_of(EFI_FILE_PROTOCOL *self) { return reinterpret_cast<fake_file *>(self); }

uint8_t file_byte(uint32_t index, uint64_t position) {
  return static_cast<uint8_t>(index * 31 + position + 1);
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL *self) {
  // Freed at once: a use or a second close after this is a sanitizer report.
  delete file_of(self);
  open_handles--;
  return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer) {
  fake_file *f = file_of(self);
  if (f->root) fuzz::fail("Read of the volume's root");
  if (++reads == setup.read_fail_at) return EFI_DEVICE_ERROR;
  uint64_t n = f->size - f->position;
  if (n > *buffer_size) n = *buffer_size;
  if (setup.read_chunk != 0 && n > setup.read_chunk * 16u) n = setup.read_chunk * 16u;
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint64_t i = 0; i < n; i++) out[i] = file_byte(f->index, f->position + i);
  f->position += n;
  delivered[f->index] += n;
  *buffer_size = static_cast<UINTN>(n);
  return EFI_SUCCESS;
}

EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *buffer_size,
                         void *buffer) {
  fake_file *f = file_of(self);
  if (!guid_equal(*type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  const UINTN needed = info_fixed_bytes + sizeof(CHAR16);
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (poisoned != nullptr) ASAN_UNPOISON_MEMORY_REGION(poisoned, poisoned_bytes);
  poisoned = nullptr;
  EFI_FILE_INFO info = {};
  info.Size = needed;
  info.FileSize = f->size;
  info.PhysicalSize = f->size;
  info.Attribute = f->directory ? EFI_FILE_DIRECTORY : 0;
  if (setup.info_written != 0 && setup.info_written < info_fixed_bytes) {
    // A short description: the bytes it does not write are poisoned, so that
    // reading them as FileSize or Attribute is a sanitizer report.
    memcpy(buffer, &info, setup.info_written);
    poisoned = static_cast<uint8_t *>(buffer) + setup.info_written;
    poisoned_bytes = info_fixed_bytes - setup.info_written;
    ASAN_POISON_MEMORY_REGION(poisoned, poisoned_bytes);
    *buffer_size = setup.info_written;
    return EFI_SUCCESS;
  }
  memcpy(buffer, &info, info_fixed_bytes);
  static_cast<EFI_FILE_INFO *>(buffer)->FileName[0] = 0;
  *buffer_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle,
                     const CHAR16 *file_name, efi_uint64 open_mode, efi_uint64) {
  if (!file_of(self)->root) fuzz::fail("Open on a file, not the volume's root");
  if (open_mode != EFI_FILE_MODE_READ) fuzz::fail("Open with mode 0x%llx", open_mode);
  size_t units = 0;
  while (file_name[units] != 0) units++;
  if (units > file_name_units) fuzz::fail("Open with a name of %zu units", units);
  const uint32_t index = opens++;
  if (index + 1 == setup.open_fail_at) return EFI_NOT_FOUND;

  const uint32_t slot = index % 4;
  const uint64_t size = setup.sizes[slot];
  auto *f = new fake_file{};
  f->index = index;
  switch (setup.size_modes >> (2 * slot) & 3) {
    case 0:
      f->size = size;
      break;
    case 1:
      f->size = 0xFFFF0000u + size;
      break;
    case 2:
      f->size = 0x100000000ull + size;
      break;
    default:
      f->size = size;
      f->directory = true;
      break;
  }
  f->protocol.Close = file_close;
  f->protocol.Read = file_read;
  f->protocol.GetInfo = file_get_info;
  delivered.push_back(0);
  open_handles++;
  *new_handle = &f->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
  if ((setup.flags & 8) != 0) return EFI_DEVICE_ERROR;
  auto *f = new fake_file{};
  f->root = true;
  f->protocol.Open = file_open;
  f->protocol.Close = file_close;
  open_handles++;
  *root = &f->protocol;
  return EFI_SUCCESS;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system = {0x00010000, open_volume};
uint8_t device_handle;

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
  if (handle != &device_handle) fuzz::fail("HandleProtocol on another handle than the image's");
  if ((setup.flags & 4) != 0 || !guid_equal(*protocol, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
    return EFI_UNSUPPORTED;
  }
  *interface = &file_system;
  return EFI_SUCCESS;
}

// The loaded run holds every file's delivered bytes back to back.
void check_loaded(uint32_t address, uint32_t size) {
  uint64_t total = 0;
  for (uint64_t n : delivered) total += n;
  if (size != total) fuzz::fail("loaded %u bytes, the files delivered %llu", size, total);
  if (size == 0) {
    if (address != 0) fuzz::fail("no byte loaded, yet the address is 0x%x", address);
    return;
  }
  if (!fuzz::pages_held(address, size, true)) fuzz::fail("loaded bytes outside the pages held");
  const auto *bytes = reinterpret_cast<const uint8_t *>(address);
  uint64_t at = 0;
  for (uint32_t index = 0; index < delivered.size(); index++) {
    for (uint64_t i = 0; i < delivered[index]; i++, at++) {
      if (bytes[at] != file_byte(index, i)) fuzz::fail("file %u differs at byte %llu", index, i);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset_firmware();
  fuzz::input_reader in = {data, size, 0};
  setup.flags = fuzz::take8(in);
  fuzz::knobs.fail_pool_at = fuzz::take8(in);
  fuzz::knobs.fail_pages_at = fuzz::take8(in);
  setup.open_fail_at = fuzz::take8(in);
  setup.info_written = fuzz::take8(in);
  setup.read_chunk = fuzz::take8(in);
  setup.size_modes = fuzz::take8(in);
  setup.read_fail_at = fuzz::take8(in);
  for (uint16_t &s : setup.sizes) s = fuzz::take16(in);
  fuzz::boot_services_table.HandleProtocol = handle_protocol;
  open_handles = 0;
  opens = 0;
  reads = 0;
  delivered.clear();
  poisoned = nullptr;

  // The options end where the block ends, so a read past them is reported.
  const size_t options_size = size > header_size ? size - header_size : 0;
  const size_t odd = setup.flags & 1;
  auto *block = static_cast<uint8_t *>(malloc(options_size + odd));
  if (options_size != 0) memcpy(block + odd, data + header_size, options_size);
  EFI_LOADED_IMAGE_PROTOCOL image = {};
  image.SystemTable = &fuzz::system_table;
  image.DeviceHandle = &device_handle;
  image.LoadOptionsSize = static_cast<uint32_t>(options_size);
  image.LoadOptions = (setup.flags & 2) != 0 ? nullptr : block + odd;

  uint32_t line_size = 0;
  char *line = load_options_to_utf8(&image, &line_size);
  if (line != nullptr) {
    if (line_size == 0 || line_size > command_line_limit ||
        fuzz::pool_block_size(line) != line_size) {
      fuzz::fail("a line of %u bytes in a pool block of %lld", line_size,
                 static_cast<long long>(fuzz::pool_block_size(line)));
    }
    parse_boot_options(line);
    fuzz::boot_services_table.FreePool(line);
  }

  // The parser on the raw bytes as well: it reads at most 1023 of them, so
  // a longer text needs no terminator.
  const size_t raw_size =
      options_size < command_line_limit - 1 ? options_size + 1 : command_line_limit - 1;
  auto *raw = static_cast<char *>(malloc(raw_size));
  if (options_size != 0) {
    memcpy(raw, data + header_size, raw_size < options_size ? raw_size : options_size);
  }
  if (raw_size > options_size) raw[options_size] = 0;
  parse_boot_options(raw);
  free(raw);

  uint32_t address = 0;
  uint32_t loaded = 0;
  const uint32_t soft_limit = (setup.flags & 16) != 0 ? 0xFFFFF : 0xFFFFFFFF;
  const EFI_STATUS status = load_files_named_on_cmdline(&image, dtb_option, sizeof(dtb_option),
                                                        soft_limit, 0xFFFFFFFF, &address, &loaded);
  if (status == EFI_SUCCESS) {
    check_loaded(address, loaded);
    release_pages(loaded, address);
  }
  if (open_handles != 0) fuzz::fail("%d file handles left open", open_handles);

  free(block);
  fuzz::check_nothing_held();
  return 0;
}

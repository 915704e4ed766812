#include "uefi/devicetree_files.h"

#include "common/unaligned.h"
#include "uefi/command_line.h"
#include "uefi/console.h"
#include "uefi/efi/efi_file.h"
#include "uefi/pages.h"
#include "uefi/system_table.h"

namespace {

constexpr CHAR16 unit_backslash = 0x5C;
constexpr CHAR16 unit_slash = 0x2F;

// Subtracting first keeps exact multiples unchanged: with 4096-byte pages, 4096 stays 4096 and
// 4097 becomes 8192. Zero wraps around and back to 0, so an empty block needs no pages.
uint32_t round_to_pages(uint32_t bytes) { return ((bytes - 1) | (EFI_PAGE_SIZE - 1)) + 1; }

// The pages holding every file loaded so far, back to back.
struct file_pages {
  uint32_t address;
  uint32_t total;
};

// What the loader holds while a file is open, and its clean-up.
struct open_files {
  EFI_FILE_PROTOCOL *volume;
  EFI_FILE_PROTOCOL *file;
};

// Needs an open volume. held_total is the byte count the pages were obtained for, which can be
// more than pages.total while a file is being read.
EFI_STATUS give_up(const open_files &open, const file_pages &pages, uint32_t held_total,
                   EFI_STATUS status) {
  if (open.file != nullptr) open.file->Close(open.file);
  open.volume->Close(open.volume);
  release_pages(held_total, pages.address);
  return status;
}

// Builds the name that follows the option at options[i..units) into name
// (NUL-terminated); returns the index of the first unit not consumed. The
// options may lie at any address, so units are read byte by byte.
int32_t take_file_name(const CHAR16 *options, int32_t i, int32_t units, CHAR16 *name) {
  while (i < units && (qv::load_le16(options + i) == unit_backslash ||
                       qv::load_le16(options + i) == unit_slash)) {
    i++;
  }
  uint32_t length = 0;
  while (length < file_name_units && i < units) {
    const CHAR16 unit = qv::load_le16(options + i++);
    if (unit == 0x0000 || unit == 0x000A || unit == 0x0020) break;
    name[length++] = unit == unit_slash ? unit_backslash : unit;
  }
  name[length] = 0;
  return i;
}

// Grows the pages to hold new_total bytes, keeping what they hold.
EFI_STATUS grow_pages(file_pages &pages, uint32_t new_total, uint32_t soft_limit,
                      uint32_t hard_limit) {
  // Slack in the last page is used first: growing from 5000 to 8000 bytes stays within two pages,
  // while 9000 needs a third and moves the block.
  if (round_to_pages(new_total) <= round_to_pages(pages.total)) return EFI_SUCCESS;
  uint32_t address = pages.address;
  EFI_STATUS status;
  if (soft_limit < hard_limit) {
    status = alloc_pages_below(new_total, &address, soft_limit);
    // Only a lack of memory below the soft limit leads to a second try under the hard one; other
    // errors go straight back.
    if (status == EFI_OUT_OF_RESOURCES) status = alloc_pages_below(new_total, &address, hard_limit);
  } else {
    status = alloc_pages_below(new_total, &address, hard_limit);
  }
  if (status != EFI_SUCCESS) return status;
  // The old block is released only after its copy is made, so both exist for a moment. If
  // allocation fails, pages is unchanged and still describes memory the caller must release.
  if (pages.address != 0) {
    qv::memcpy(reinterpret_cast<void *>(address), reinterpret_cast<const void *>(pages.address),
               pages.total);
    release_pages(pages.total, pages.address);
  }
  pages.address = address;
  return EFI_SUCCESS;
}

// Reads size bytes of file to destination, each Read asking for all that
// remains. A Read that delivers nothing or more than asked ends it.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL *file, uint8_t *destination, uint32_t size) {
  while (size != 0) {
    UINTN n = size;
    const EFI_STATUS status = file->Read(file, &n, destination);
    if (status != EFI_SUCCESS) return status;
    // A zero count would repeat forever on a file shorter than its reported size, and a count
    // above size would wrap the subtraction below.
    if (n == 0 || n > size) return EFI_LOAD_ERROR;
    destination += n;
    size -= n;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_files_named_on_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                       const CHAR16 *option, int32_t option_bytes,
                                       uint32_t soft_limit, uint32_t hard_limit, uint32_t *address,
                                       uint32_t *size) {
  if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR16 *cursor = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
  uint32_t options_bytes = loaded_image->LoadOptionsSize;
  adjust_load_options(&cursor, &options_bytes);
  // Options without text name no file, whatever size the firmware gives them.
  int32_t remaining = cursor == nullptr ? 0 : static_cast<int32_t>(options_bytes >> 1);
  const int32_t option_units = option_bytes / 2;

  alignas(8) uint8_t file_info_buffer[file_info_buffer_size];
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(file_info_buffer);
  CHAR16 *name = info->FileName;
  file_pages pages = {0, 0};
  open_files open = {nullptr, nullptr};
  EFI_BOOT_SERVICES *bs = boot_services();

  for (;;) {
    int32_t k = 0;
    while (option_units + k < remaining &&
           qv::memcmp(cursor + k, option, static_cast<size_t>(option_bytes)) != 0) {
      k++;
    }
    if (option_units + k >= remaining) break;
    const int32_t consumed = take_file_name(cursor, k + option_units, remaining, name);
    cursor += consumed;
    remaining -= consumed;

    if (open.volume == nullptr) {
      void *interface = nullptr;
      EFI_STATUS status = bs->HandleProtocol(loaded_image->DeviceHandle,
                                             &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
      if (status != EFI_SUCCESS) {
        console_message(LEVEL_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
      }
      auto *file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
      status = file_system->OpenVolume(file_system, &open.volume);
      if (status != EFI_SUCCESS) {
        console_message(LEVEL_ERROR "ERROR: Failed to open volume\n");
        return status;
      }
    }

    EFI_STATUS status = open.volume->Open(open.volume, &open.file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
      open.file = nullptr;
      console_message(LEVEL_ERROR "ERROR: Failed to open file: %ls\n",
                      reinterpret_cast<const wchar_t *>(name));
      return give_up(open, pages, pages.total, status);
    }
    UINTN info_size = file_info_buffer_size;
    status = open.file->GetInfo(open.file, &EFI_FILE_INFO_ID, &info_size, file_info_buffer);
    if (status != EFI_SUCCESS) {
      console_message(LEVEL_ERROR "ERROR: Failed to get file info\n");
      return give_up(open, pages, pages.total, status);
    }
    // A description without its fixed part leaves FileSize and Attribute as
    // the previous file left them; a directory's bytes are no file's. An
    // empty directory (the volume's root for an empty name) holds nothing to
    // read, like an empty file.
    if (info_size < offsetof(EFI_FILE_INFO, FileName) ||
        ((info->Attribute & EFI_FILE_DIRECTORY) != 0 && info->FileSize != 0)) {
      console_message(LEVEL_ERROR "ERROR: Failed to read file\n");
      return give_up(open, pages, pages.total, EFI_LOAD_ERROR);
    }
    const uint64_t file_size = info->FileSize;
    if (file_size >= 0x100000000ull || file_size > files_total_limit - pages.total) {
      console_message(LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
      return give_up(open, pages, pages.total, EFI_OUT_OF_RESOURCES);
    }
    const uint32_t file_bytes = static_cast<uint32_t>(file_size);
    const uint32_t new_total = pages.total + file_bytes;
    status = grow_pages(pages, new_total, soft_limit, hard_limit);
    if (status != EFI_SUCCESS) {
      console_message(LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
      return give_up(open, pages, pages.total, status);
    }
    status = read_whole_file(open.file, reinterpret_cast<uint8_t *>(pages.address) + pages.total,
                             file_bytes);
    if (status != EFI_SUCCESS) {
      console_message(LEVEL_ERROR "ERROR: Failed to read file\n");
      return give_up(open, pages, new_total, status);
    }
    open.file->Close(open.file);
    open.file = nullptr;
    pages.total = new_total;
  }

  *address = pages.address;
  *size = pages.total;
  if (open.volume != nullptr) open.volume->Close(open.volume);
  return EFI_SUCCESS;
}

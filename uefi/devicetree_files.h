// Files named in the load options after an option text ("dtb=" in the boot
// flow), read from the root directory of the image's own volume into one run
// of pages.
#pragma once

#include "uefi/efi/efi_loaded_image.h"

constexpr uint32_t file_info_buffer_size = 0x250;  // EFI_FILE_INFO and a 256-unit name
constexpr uint32_t file_name_units = 255;
// Largest total of loaded bytes: its pages still end below 4 GiB arithmetic.
constexpr uint32_t files_total_limit = 0xFFFFF000;

// Searches the UTF-16 load options (LoadOptionsSize bytes, no terminator
// needed) for option (option_bytes bytes, no terminator) anywhere in the
// text; each occurrence followed by at least one unit names one file: after
// leading '/' or '\\', up to 255 units ending at NUL, line feed or space
// ('/' read as '\\'). Every file is read from the root of the image's volume
// and appended to one run of EfiLoaderData pages, taken below soft_limit when
// it is below hard_limit (retried once below hard_limit on
// EFI_OUT_OF_RESOURCES), else below hard_limit; the run grows by a new
// allocation, a copy and a release.
//
// On EFI_SUCCESS stores the pages' address (0 when no byte was loaded) and the
// total size; the caller owns the pages. On failure stores nothing, holds
// nothing, and prints a level 3 message naming the failing step:
//   HandleProtocol "ERROR: Failed to handle fs_proto", OpenVolume "ERROR:
//   Failed to open volume", Open "ERROR: Failed to open file: NAME", GetInfo
//   "ERROR: Failed to get file info", allocation "ERROR: Failed to allocate
//   memory for files", Read "ERROR: Failed to read file".
// A file of 4 GiB or more, or one that would take the total past
// files_total_limit, fails like a failed allocation (EFI_OUT_OF_RESOURCES)
// before anything is read. A GetInfo that returns less than EFI_FILE_INFO's
// fixed part, a directory whose FileSize is not 0, or a Read that reports
// success with 0 bytes while bytes remain or with more bytes than asked,
// fails like a failed Read (EFI_LOAD_ERROR); a directory of FileSize 0 loads
// nothing, like an empty file. Other failures return the firmware's status.
// The load options may lie at any address; null ones name no file, whatever
// LoadOptionsSize says.
// A null output pointer: EFI_INVALID_PARAMETER, nothing done.
EFI_STATUS load_files_named_on_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                       const CHAR16 *option, int32_t option_bytes,
                                       uint32_t soft_limit, uint32_t hard_limit, uint32_t *address,
                                       uint32_t *size);

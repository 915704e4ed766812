// The command line: the image's UTF-16 load options turned into the 8-bit
// (UTF-8) text that the option parser reads and the kernel receives as
// "bootargs".
#pragma once

#include "uefi/efi/efi_loaded_image.h"
#include "uefi/efi/efi_types.h"

// Room the command line may take, its NUL included: at most 1023 bytes of text.
constexpr uint32_t command_line_limit = 1024;

// Converts LoadOptions (LoadOptionsSize / 2 UTF-16 units, an odd last byte
// ignored, no terminating zero unit needed) into a NUL-terminated UTF-8 line.
// - The line ends at a zero unit or a line feed (0x000A), neither included.
// - Characters take the bytes of their UTF-8 form; a high surrogate followed
//   by a low one is one 4-byte character, every other surrogate U+FFFD
//   (3 bytes), and a high surrogate that is the last unit is dropped.
// - A line that would reach 1024 bytes is cut just before its last blank
//   (0x09, 0x0B, 0x0C, 0x0D, 0x20) outside double quotes, or to nothing when
//   there is none after the first byte; level 3 "ERROR: Command line is too
//   long: truncated to %d bytes\n" reports the kept length.
// - No unit beyond the measured characters is read: options that end right
//   before inaccessible memory are safe.
// A null LoadOptions, or fewer than 2 bytes, gives the empty line.
// - LoadOptions may lie at any address.
// Returns the line in pool memory (EfiLoaderData), owned by the caller (the
// entry flow keeps it for the kernel and frees it only when the boot fails),
// and stores its length plus 1 (never 0) in *size. Returns null, leaving
// *size alone, when AllocatePool fails; the line is measured before the
// allocation, so the too-long message may have been printed already then.
// A high surrogate without its partner as the last measured character counts
// 3 bytes in *size but is not written: the text may end up to 3 bytes before
// *size - 1 (readers measure the text itself).
char *load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size);

// Hook for the "dtb=" file loader, called with its own copies of LoadOptions
// and LoadOptionsSize before it searches them: this system changes neither.
void adjust_load_options(const CHAR16 **options, uint32_t *size);

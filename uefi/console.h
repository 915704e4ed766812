// Console output with message levels.
//
// A message may begin with a level prefix: the byte 0x01 and a digit '0' to
// '7' (its level), or 0x01 and 'c' (a continuation: no lead-in, no filtering).
// A levelled message is printed, after the lead-in "EFI stub: ", only when
// its level is below message_threshold; text without a prefix is printed
// whenever the threshold is not negative. Any other byte after 0x01 (also
// '8', '9' and the NUL) is no prefix: the text is printed whole, the 0x01
// byte included.
//
// Nothing here allocates: the formatting buffer and the output chunk are on
// the stack.
#pragma once

#include "uefi/efi/efi_console.h"
#include "uefi/efi/efi_types.h"

// clang-format off
#define LEVEL_ERROR "\x01" "3"
#define LEVEL_WARNING "\x01" "4"
#define LEVEL_INFO "\x01" "6"
#define LEVEL_DEBUG "\x01" "7"
// clang-format on

// 7 at load; parse_boot_options stores 4 ("quiet") or 10 ("efi=debug").
extern int32_t message_threshold;

// What level_prefix returns besides the levels 0 to 7.
constexpr int level_unlevelled = -1;    // no prefix
constexpr int level_continuation = -2;  // 0x01 'c'

// The level given by the first two bytes of a message text: 0 to 7,
// level_continuation or level_unlevelled. Reads the second byte only when
// the first is 0x01.
int level_prefix(const char *text);

// Filters, formats (vsnprintf into 256 bytes) and prints one message; the
// lead-in is written first, as a write of its own, and is not part of the 256
// bytes. Returns the formatted length (0 to 255) when printed, 0 when filtered
// out, -1 when the text was longer than 255 bytes and was cut to its first 255
// (then "[Message truncated]\n" follows it).
//
// No format attribute: the compiler's checker would take %ls for wchar_t
// text, while the stub passes UTF-16 (see common/format.h).
int console_message(const char *format, ...);

// UTF-8 text to the console as UTF-16, "\n" as "\r\n", in chunks of at most
// 127 units; invalid, overlong, surrogate and out-of-range sequences are shown
// byte by byte as Latin-1. An empty text makes no OutputString call. Failing
// writes are not reported.
void console_write_utf8(const char *text);

// ConOut's OutputString on a NUL-terminated UTF-16 text; its status. Prints
// nothing (and returns EFI_UNSUPPORTED) when the system table has no ConOut.
EFI_STATUS console_write_utf16(const CHAR16 *text);

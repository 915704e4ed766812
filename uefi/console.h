// Console output with message levels, and the key wait of the mode listing.
//
// A message may begin with a level prefix: the byte 0x01 and a digit '0' to
// '7' (its level), or 0x01 and 'c' (a continuation: no lead-in, no filtering).
// A levelled message is printed, after the lead-in "EFI stub: ", only when
// its level is below message_threshold; text without a prefix is printed
// whenever the threshold is not negative. Any other byte after 0x01 (also
// '8', '9' and the NUL) is no prefix: the text is printed whole.
#pragma once

#include "uefi/efi_console.h"
#include "uefi/efi_types.h"

#define LEVEL_ERROR "\x01" "3"
#define LEVEL_WARNING "\x01" "4"
#define LEVEL_INFO "\x01" "6"
#define LEVEL_DEBUG "\x01" "7"

// 7 at load; parse_boot_options stores 4 ("quiet") or 10 ("efi=debug").
extern int32_t message_threshold;

// Filters, formats (vsnprintf into 256 bytes) and prints one message.
// Returns the formatted length (0 to 255) when printed, 0 when filtered out,
// -1 when the text was longer than 255 bytes and was cut (then
// "[Message truncated]\n" follows it).
int console_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// UTF-8 text to the console as UTF-16, "\n" as "\r\n", in chunks of at most
// 127 units; invalid sequences are shown byte by byte as Latin-1.
void console_write_utf8(const char *text);

// ConOut's OutputString on a NUL-terminated UTF-16 text; its status. Prints
// nothing (and returns EFI_UNSUPPORTED) when the system table has no ConOut.
EFI_STATUS console_write_utf16(const CHAR16 *text);

// Waits for one key stroke on ConIn for at most microseconds: EFI_SUCCESS with
// the key stored, EFI_TIMEOUT when the time ran out (key untouched),
// EFI_UNSUPPORTED without ConIn, or the failing firmware call's status.
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);

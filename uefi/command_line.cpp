#include "uefi/command_line.h"

#include "common/ctype.h"
#include "common/format.h"
#include "common/unaligned.h"
#include "uefi/console.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/system_table.h"

namespace {

constexpr uint16_t quote_unit = 0x22;
constexpr uint16_t line_feed_unit = 0x0A;

bool is_high_surrogate(uint16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Byte length of the UTF-8 line that the first count units make, with the
// same per-character byte counts as the formatter's %ls, cut as the header
// says when it reaches command_line_limit. The firmware promises no alignment
// of the options, so units are read byte by byte.
uint32_t measure_load_options(const CHAR16 *options, uint32_t count) {
  uint32_t length = 0;
  uint32_t cut = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < count; i++) {
    const uint16_t unit = qv::load_le16(options + i);
    if (unit == 0 || unit == line_feed_unit) break;
    if (unit < 0x80) {
      if (unit == quote_unit) {
        quoted = !quoted;
      } else if (!quoted && qv::isspace(unit)) {
        cut = length;
      }
      length += 1;
    } else if (unit < 0x800) {
      length += 2;
    } else if (is_high_surrogate(unit)) {
      if (i + 1 == count) break;
      if (is_low_surrogate(qv::load_le16(options + i + 1))) {
        length += 4;
        i++;
      } else {
        length += 3;
      }
    } else {
      length += 3;
    }
    if (length >= command_line_limit) {
      // Options are not parsed yet, so this prints at the load-time threshold.
      console_message(LEVEL_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                      static_cast<int>(cut));
      return cut;
    }
  }
  return length;
}

}  // namespace

char *load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size) {
  const auto *options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
  const uint32_t count = loaded_image->LoadOptionsSize / 2;
  const uint32_t length = options == nullptr ? 0 : measure_load_options(options, count);

  void *buffer = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, length + 1, &buffer) != EFI_SUCCESS) {
    return nullptr;
  }
  // The precision is the measured length: the formatter reads no unit beyond
  // it and writes no part of a character, and with 0 it reads none at all.
  char *line = static_cast<char *>(buffer);
  qv::snprintf(line, length + 1, "%.*ls", static_cast<int>(length), options);
  *size = length + 1;
  return line;
}

void adjust_load_options(const CHAR16 **options, uint32_t *size) {
  (void)options;
  (void)size;
}

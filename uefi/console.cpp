#include "uefi/console.h"

#include <stdarg.h>

#include "common/format.h"
#include "uefi/system_table.h"

int32_t message_threshold = 7;

namespace {

constexpr char level_prefix_mark = '\x01';
constexpr size_t level_prefix_size = 2;
constexpr size_t message_buffer_size = 256;
// A character adds at most two units, so flushing once the position is above
// 125 keeps at most 127 units of text and the zero unit in the chunk.
constexpr size_t output_chunk_units = 130;
constexpr size_t chunk_flush_position = 125;

int leading_ones(uint8_t byte) {
  int count = 0;
  while (count < 8 && (byte & (0x80 >> count)) != 0) count++;
  return count;
}

// Decodes the sequence of length bytes that starts at text (length 2 to 4,
// from its lead byte). Returns false when a continuation byte is missing (the
// NUL stops it, so the end of the text is never passed), or when the value is
// above U+10FFFF, a surrogate or not in its shortest form.
bool decode_utf8_sequence(const uint8_t *text, int length, uint32_t *value) {
  uint32_t v = text[0] & ((1u << (7 - length)) - 1);
  for (int i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80) return false;
    v = (v << 6) | (text[i] & 0x3F);
  }
  if (v >= 0x110000 || (v >= 0xD800 && v <= 0xDFFF)) return false;
  const int needed = (v > 0x7F) + (v >= 0x800) + (v >= 0x10000);
  if (length - 1 != needed) return false;
  *value = v;
  return true;
}

}  // namespace

int level_prefix(const char *text) {
  if (text[0] != level_prefix_mark) return level_unlevelled;
  if (text[1] >= '0' && text[1] <= '7') return text[1] - '0';
  if (text[1] == 'c') return level_continuation;
  return level_unlevelled;
}

int console_message(const char *format, ...) {
  const int32_t threshold = message_threshold;
  const int level = level_prefix(format);
  const char *text = format;
  if (level == level_unlevelled || level == level_continuation) {
    if (threshold < 0) return 0;
  } else {
    if (threshold <= level) return 0;
    console_write_utf8("EFI stub: ");
  }
  if (level != level_unlevelled) text += level_prefix_size;

  char buffer[message_buffer_size];
  va_list args;
  va_start(args, format);
  const int length = qv::vsnprintf(buffer, sizeof(buffer), text, args);
  va_end(args);
  console_write_utf8(buffer);
  // A negative result means a text beyond INT_MAX bytes: cut as well.
  if (length < 0 || length > static_cast<int>(message_buffer_size - 1)) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}

void console_write_utf8(const char *text) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  CHAR16 chunk[output_chunk_units];
  size_t position = 0;
  while (*p != 0) {
    const uint8_t c = *p;
    if (c == '\n') chunk[position++] = '\r';
    const int length = leading_ones(c);
    uint32_t value;
    if (length >= 2 && length <= 4 && decode_utf8_sequence(p, length, &value)) {
      if (value < 0x10000) {
        chunk[position++] = static_cast<CHAR16>(value);
      } else {
        chunk[position++] = static_cast<CHAR16>(0xD800 + ((value - 0x10000) >> 10));
        chunk[position++] = static_cast<CHAR16>(0xDC00 + (value & 0x3FF));
      }
      p += length;
    } else {
      chunk[position++] = c;
      p++;
    }
    if (position > chunk_flush_position || *p == 0) {
      chunk[position] = 0;
      console_write_utf16(chunk);
      position = 0;
    }
  }
}

EFI_STATUS console_write_utf16(const CHAR16 *text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = firmware_system_table->ConOut;
  if (out == nullptr) return EFI_UNSUPPORTED;
  return out->OutputString(out, text);
}

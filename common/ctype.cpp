// The character-class table, computed at compile time from the class ranges
// of common/ctype.h; constant-initialised, so it lies in read-only data.
#include "common/ctype.h"

namespace qv {
namespace {

constexpr uint8_t classes_of(unsigned c) {
  uint8_t k = 0;
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) k |= ctype_upper;
  if ((c >= 'a' && c <= 'z') || (c >= 0xDF && c != 0xF7)) k |= ctype_lower;
  if (c >= '0' && c <= '9') k |= ctype_digit;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) k |= ctype_hex;
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) k |= ctype_control;
  const bool ascii_graphic = c > 0x20 && c < 0x7F;
  if ((ascii_graphic && (k & (ctype_upper | ctype_lower | ctype_digit)) == 0) ||
      (c >= 0xA1 && c <= 0xBF) || c == 0xD7 || c == 0xF7)
    k |= ctype_punct;
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0) k |= ctype_blank;
  if (c == 0xA0) k |= ctype_hard_space;
  return k;
}

constexpr character_table make_table() {
  character_table t{};
  for (unsigned c = 0; c < 256; ++c) t.entry[c] = classes_of(c);
  return t;
}

}  // namespace

extern constexpr character_table ctype_table = make_table();

}  // namespace qv

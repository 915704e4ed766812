// Character classes over Latin-1 (ISO 8859-1), one table of 256 entries
// shared by the string-to-integer conversion and the command-line routines.
//
// Classes: upper case (A-Z, 0xC0-0xDE but 0xD7), lower case (a-z, 0xDF-0xFF
// but 0xF7), digit, control (0x00-0x1F, 0x7F, 0x80-0x9F), punctuation (the
// printable ASCII non-alphanumerics, 0xA1-0xBF, 0xD7, 0xF7), blank (0x09-0x0D,
// 0x20, 0xA0), hex digit (0-9, A-F, a-f) and hard space (0xA0).
#pragma once

#include "common/freestanding.h"

namespace qv {

enum character_class : uint8_t {
  ctype_upper = 0x01,
  ctype_lower = 0x02,
  ctype_digit = 0x04,
  ctype_control = 0x08,
  ctype_punct = 0x10,
  ctype_blank = 0x20,
  ctype_hex = 0x40,
  ctype_hard_space = 0x80,
};

// Entry c: the classes of byte c. Hidden, so that code reaches the table
// relative to itself and never through the global offset table: the UEFI stub
// and the code before the GOT fix-up use it too.
struct character_table {
  uint8_t entry[256];
};
extern const character_table ctype_table __attribute__((visibility("hidden")));

inline uint8_t character_classes(int c) { return ctype_table.entry[static_cast<unsigned char>(c)]; }

inline bool isupper(int c) { return (character_classes(c) & ctype_upper) != 0; }
inline bool islower(int c) { return (character_classes(c) & ctype_lower) != 0; }
inline bool isalpha(int c) { return (character_classes(c) & (ctype_upper | ctype_lower)) != 0; }
inline bool isdigit(int c) { return (character_classes(c) & ctype_digit) != 0; }
inline bool isalnum(int c) {
  return (character_classes(c) & (ctype_upper | ctype_lower | ctype_digit)) != 0;
}
inline bool isxdigit(int c) { return (character_classes(c) & ctype_hex) != 0; }
inline bool ispunct(int c) { return (character_classes(c) & ctype_punct) != 0; }
inline bool iscntrl(int c) { return (character_classes(c) & ctype_control) != 0; }
inline bool isspace(int c) { return (character_classes(c) & ctype_blank) != 0; }

// Case mapping within Latin-1: the upper and lower case letters pair up 0x20
// apart (0xDF and 0xFF have no upper case partner in Latin-1).
inline int tolower(int c) { return isupper(c) ? static_cast<unsigned char>(c) + 0x20 : c; }
inline int toupper(int c) {
  const auto u = static_cast<unsigned char>(c);
  return islower(c) && u != 0xDF && u != 0xFF ? u - 0x20 : c;
}

}  // namespace qv

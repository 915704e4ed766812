// Every byte of the character-class table against the classes as Latin-1
// defines them, stated here as lists rather than as the table's own ranges.
#include "common/ctype.h"

#include <ctype.h>
#include <gtest/gtest.h>

#include <set>

namespace {

struct latin1 {
  std::set<int> upper, lower, punct;
};

latin1 latin1_classes() {
  latin1 l;
  // Latin-1 letters: À-Ö, Ø-Þ upper; ß-ö, ø-ÿ lower; × and ÷ are signs.
  for (int c = 0xC0; c <= 0xD6; ++c) l.upper.insert(c);
  for (int c = 0xD8; c <= 0xDE; ++c) l.upper.insert(c);
  for (int c = 0xDF; c <= 0xF6; ++c) l.lower.insert(c);
  for (int c = 0xF8; c <= 0xFF; ++c) l.lower.insert(c);
  for (int c = 0xA1; c <= 0xBF; ++c) l.punct.insert(c);
  l.punct.insert(0xD7);
  l.punct.insert(0xF7);
  return l;
}

TEST(CharacterClasses, EveryByte) {
  const latin1 l = latin1_classes();
  const std::set<int> blanks = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0};
  for (int c = 0; c < 256; ++c) {
    const bool ascii = c < 0x80;
    // The host C library in the "C" locale states the ASCII half.
    const bool upper = ascii ? ::isupper(c) != 0 : l.upper.count(c) != 0;
    const bool lower = ascii ? ::islower(c) != 0 : l.lower.count(c) != 0;
    const bool digit = ascii && ::isdigit(c) != 0;
    const bool xdigit = ascii && ::isxdigit(c) != 0;
    const bool cntrl = ascii ? ::iscntrl(c) != 0 : c <= 0x9F;
    const bool punct = ascii ? ::ispunct(c) != 0 : l.punct.count(c) != 0;
    const bool blank = blanks.count(c) != 0;
    const bool hard_space = c == 0xA0;

    EXPECT_EQ(upper, qv::isupper(c)) << std::hex << c;
    EXPECT_EQ(lower, qv::islower(c)) << std::hex << c;
    EXPECT_EQ(upper || lower, qv::isalpha(c)) << std::hex << c;
    EXPECT_EQ(digit, qv::isdigit(c)) << std::hex << c;
    EXPECT_EQ(upper || lower || digit, qv::isalnum(c)) << std::hex << c;
    EXPECT_EQ(xdigit, qv::isxdigit(c)) << std::hex << c;
    EXPECT_EQ(cntrl, qv::iscntrl(c)) << std::hex << c;
    EXPECT_EQ(punct, qv::ispunct(c)) << std::hex << c;
    EXPECT_EQ(blank, qv::isspace(c)) << std::hex << c;
    EXPECT_EQ(hard_space, (qv::character_classes(c) & qv::ctype_hard_space) != 0) << std::hex << c;
    // A char argument with the top bit set names the same byte.
    EXPECT_EQ(qv::character_classes(c), qv::character_classes(static_cast<char>(c)));
  }
}

TEST(CharacterClasses, CaseMapping) {
  const latin1 l = latin1_classes();
  for (int c = 0; c < 256; ++c) {
    int lower = c, upper = c;
    if (c < 0x80) {
      lower = ::tolower(c);
      upper = ::toupper(c);
    } else if (l.upper.count(c)) {
      lower = c + 0x20;
    } else if (l.lower.count(c) && c != 0xDF && c != 0xFF) {
      upper = c - 0x20;
    }
    EXPECT_EQ(lower, qv::tolower(c)) << std::hex << c;
    EXPECT_EQ(upper, qv::toupper(c)) << std::hex << c;
  }
}

}  // namespace

// String to integer: the host's strtoul as the oracle for the full width of
// unsigned long, and a table for the 32-bit width of the image.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/freestanding.h"

namespace {

struct conversion {
  const char *text;
  int base;
};

// Under base 0 a prefix picks the base: "018" is octal and stops at the 8, giving 1 with end
// offset 2. "0xg" has no digit after its prefix, so just the "0" converts and the end offset is 1.
const conversion conversions[] = {
    {"0", 0},
    {"123", 0},
    {"0x1F", 0},
    {"0X1f", 0},
    {"017", 0},
    {"018", 0},
    {"09", 0},
    {"0x", 0},
    {"0xg", 0},
    {"0x", 16},
    {"0x10", 16},
    {"0x10", 10},
    {"0x10", 8},
    {"10", 16},
    {"ff", 16},
    {"FF", 16},
    {"zz", 36},
    {"ZZ", 36},
    {"101", 2},
    {"102", 2},
    {"777", 8},
    {"8", 8},
    {"  42", 0},
    {"\t\n\v\f\r 7", 10},
    {"+5", 0},
    {"-5", 0},
    {"-0x10", 0},
    {"+-5", 0},
    {"- 5", 0},
    {"", 0},
    {"   ", 0},
    {"abc", 10},
    {"12abc", 10},
    {"1,024", 0},
    {"18446744073709551615", 10},
    {"18446744073709551616", 10},
    {"99999999999999999999999", 0},
    {"-99999999999999999999999", 0},
    {"0xFFFFFFFFFFFFFFFF", 0},
    {"0x10000000000000000", 0},
    {"-1", 10},
    {"-18446744073709551615", 10},
    {"4294967296", 10},
    {"mode=1", 0},
    {"1024x768", 10},
};

TEST(StringToInteger, MatchesHostStrtoul) {
  for (const conversion &c : conversions) {
    char *want_end = nullptr;
    char *got_end = nullptr;
    const unsigned long want = ::strtoul(c.text, &want_end, c.base);
    const unsigned long got = qv::strtoul(c.text, &got_end, c.base);
    EXPECT_EQ(want, got) << '"' << c.text << "\" base " << c.base;
    // Offsets make a failure readable; a text with nothing to convert, such as "+-5", must give 0
    // here.
    EXPECT_EQ(want_end - c.text, got_end - c.text) << '"' << c.text << "\" base " << c.base;
    // Also covers a null end pointer. The comparison needs a host whose unsigned long has 64 bits,
    // or the saturated rows would differ.
    EXPECT_EQ(want, qv::strtoull(c.text, nullptr, c.base));
  }
}

TEST(StringToInteger, HardSpaceIsBlank) {
  char *end = nullptr;
  // Kept out of the table above because the host does not take 0xA0 for a blank in the C locale.
  // The space after \xa0 also ends the escape, which would otherwise swallow the digits.
  EXPECT_EQ(12u, qv::strtoul("\xa0 12", &end, 0));
  EXPECT_EQ('\0', *end);
}

// The width of unsigned long in the image.
TEST(StringToInteger, ThirtyTwoBitSaturation) {
  struct row {
    const char *text;
    uint32_t value;
    ptrdiff_t end;
  };
  // The range check comes before the sign: 4294967295 fits and negates modulo 2^32 to 1, while
  // 4294967296 saturates and stays 0xFFFFFFFF despite its minus. On overflow the end still moves
  // past all the digits.
  const row rows[] = {
      {"4294967295", 0xFFFFFFFFu, 10},
      {"4294967296", 0xFFFFFFFFu, 10},
      {"0xFFFFFFFF", 0xFFFFFFFFu, 10},
      {"0x100000000", 0xFFFFFFFFu, 11},
      {"037777777777", 0xFFFFFFFFu, 12},
      {"040000000000", 0xFFFFFFFFu, 12},
      {"-1", 0xFFFFFFFFu, 2},
      {"-4294967295", 1u, 11},
      {"-4294967296", 0xFFFFFFFFu, 11},
      {"99999999999999999999x", 0xFFFFFFFFu, 20},
      {"429496729", 429496729u, 9},
      {"0x", 0u, 1},
  };
  for (const row &r : rows) {
    char *end = nullptr;
    EXPECT_EQ(r.value, qv::string_to_unsigned<uint32_t>(r.text, &end, 0)) << r.text;
    EXPECT_EQ(r.end, end - r.text) << r.text;
  }
}

TEST(StringToInteger, NoDigitsLeavesEndAtStart) {
  // Blanks or a sign that were skipped must be given back when no digit follows, so end returns to
  // text itself.
  for (const char *text : {"", "  ", "+", " -", "x", "0x"}) {
    char *end = nullptr;
    const uint64_t v = qv::string_to_unsigned<uint64_t>(text, &end, 16);
    EXPECT_EQ(0u, v);
    // "0x" converts its "0".
    EXPECT_EQ(text[0] == '0' ? text + 1 : text, end) << '"' << text << '"';
  }
}

}  // namespace

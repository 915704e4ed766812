// What the formatter does beyond C: UTF-16 strings and units written as UTF-8,
// null strings, conversions that end the output, over-long texts, and the
// guarantee that a bounded %ls reads no unit past those it writes.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/format.h"

namespace {

const uint16_t *units(const std::u16string &s) {
  return reinterpret_cast<const uint16_t *>(s.c_str());
}

struct utf16_case {
  const char *fmt;
  std::u16string text;
  std::string want;  // its length is the result
};

const utf16_case utf16_cases[] = {
    {"%ls", u"abc", "abc"},
    {"%ls", u"", ""},
    {"%ls", {0x80, 0xE9, 0x7FF}, "\xC2\x80\xC3\xA9\xDF\xBF"},
    {"%ls", {0x800, 0x20AC, 0xFFFF}, "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
    {"%ls", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
    {"%ls", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    // Unpaired surrogates: high before a non-low unit or the end, low alone,
    // low before high, a high before a pair.
    {"%ls", {0xD800, 'a'}, "\xEF\xBF\xBD\x61"},
    {"%ls", {'a', 0xDBFF}, "a\xEF\xBF\xBD"},
    {"%ls", {0xDC00}, "\xEF\xBF\xBD"},
    {"%ls", {0xDFFF, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"%ls", {0xD800, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    // The precision counts bytes and never cuts a character.
    {"%.0ls", u"abc", ""},
    {"%.2ls", u"abc", "ab"},
    {"%.2ls", {'a', 0xE9}, "a"},
    {"%.3ls", {'a', 0xE9, 'b'}, "a\xC3\xA9"},
    {"%.3ls", {'a', 0x20AC}, "a"},
    {"%.4ls", {'a', 0x20AC, 'b'}, "a\xE2\x82\xAC"},
    // A high surrogate is looked at only with the 4 bytes of a pair left.
    {"%.3ls", {0xD83D, 0xDE00, 'x'}, ""},
    {"%.5ls", {'a', 'b', 0xD83D, 0xDE00, 'z'}, "ab"},
    {"%.4ls", {'a', 0xD800, 'b'}, "a"},
    {"%.5ls", {'a', 0xD800, 'b'}, "a\xEF\xBF\xBD\x62"},
    {"%.2ls", {0xD83D, 0xDE00}, ""},
    {"%.4ls", {0xD83D, 0xDE00, 'x'}, "\xF0\x9F\x98\x80"},
    {"%.6ls", {0xD83D, 0xDE00, 0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
    {"%.*ls", u"abc", "abc"},  // precision -1 from '*': none
    // The width counts bytes of UTF-8.
    {"[%5ls]", {0xE9}, "[   \xC3\xA9]"},
    {"[%-5ls]", {0x20AC}, "[\xE2\x82\xAC  ]"},
    {"[%6.4ls]", {'a', 0x20AC, 'b'}, "[  a\xE2\x82\xAC]"},
    {"[%1ls]", {0xD83D, 0xDE00}, "[\xF0\x9F\x98\x80]"},
};

TEST(FormatUtf16, Strings) {
  for (const utf16_case &c : utf16_cases) {
    char buf[64];
    const int n = std::string(c.fmt).find('*') == std::string::npos
                      ? qv::snprintf(buf, sizeof buf, c.fmt, units(c.text))
                      : qv::snprintf(buf, sizeof buf, c.fmt, -1, units(c.text));
    EXPECT_EQ(static_cast<int>(c.want.size()), n) << c.fmt << " " << c.want;
    EXPECT_EQ(c.want, std::string(buf)) << c.fmt;
  }
}

struct unit_case {
  const char *fmt;
  int unit;
  std::string want;
};

const unit_case unit_cases[] = {
    {"%lc", 'A', "A"},
    {"%lc", 0xE9, "\xC3\xA9"},
    {"%lc", 0x20AC, "\xE2\x82\xAC"},
    {"%lc", 0xD800, "\xEF\xBF\xBD"},
    {"%lc", 0xDFFF, "\xEF\xBF\xBD"},
    {"%lc", 0x1F600, "\xEF\x98\x80"},  // the low 16 bits: U+F600
    {"[%4lc]", 0xE9, "[  \xC3\xA9]"},
    {"[%-4.1lc]", 0x20AC, "[\xE2\x82\xAC ]"},
    {"%lc", 0, std::string(1, '\0')},
};

TEST(FormatUtf16, Units) {
  for (const unit_case &c : unit_cases) {
    char buf[16];
    const int n = qv::snprintf(buf, sizeof buf, c.fmt, c.unit);
    ASSERT_EQ(static_cast<int>(c.want.size()), n) << c.fmt;
    EXPECT_EQ(c.want, std::string(buf, c.want.size())) << c.fmt;
    EXPECT_EQ('\0', buf[n]);
  }
}

// The output ends at any conversion character outside the list, and at the end
// of the format inside a conversion.
struct text_case {
  const char *fmt;
  std::string want;
};

TEST(FormatExtensions, NullStringsAndUnknownConversions) {
  const text_case cases[] = {
      {"%s", "(null)"},
      {"[%.5s]", "[]"},
      {"[%.6s]", "[(null)]"},
      {"[%8s]", "[  (null)]"},
      {"[%-8.3s]", "[        ]"},
      {"%ls", "(null)"},
      {"[%.5ls]", "[]"},
      {"[%7.6ls]", "[ (null)]"},
      {"ab%zd", "ab"},
      {"ab%q", "ab"},
      {"ab%", "ab"},
      {"ab%-05", "ab"},
      {"ab%ll", "ab"},
      {"ab%lllx", "ab"},
      {"ab%n", "ab"},
      {"ab%jd", "ab"},
      {"ab%Lf", "ab"},
      {"ab%5.2hhk%s", "ab"},
      {"%s%q%s", "(null)"},
  };
  for (const text_case &c : cases) {
    char buf[32];
    ::memset(buf, '@', sizeof buf);
    const int n = qv::snprintf(buf, sizeof buf, c.fmt, nullptr, nullptr);
    EXPECT_EQ(static_cast<int>(c.want.size()), n) << c.fmt;
    EXPECT_EQ(c.want, std::string(buf)) << c.fmt;
  }
}

// A text longer than INT_MAX bytes cannot be counted in the result: -1, with
// what fits stored. Nothing is written past the buffer's room, so these are
// quick.
TEST(FormatExtensions, TextsLongerThanIntMax) {
  char buf[8];
  EXPECT_EQ(INT_MAX, qv::snprintf(buf, sizeof buf, "%2147483647d", 1));
  EXPECT_EQ(std::string(7, ' '), buf);
  EXPECT_EQ(-1, qv::snprintf(buf, sizeof buf, "%2147483647d%d", 1, 2));
  EXPECT_EQ(-1, qv::snprintf(buf, sizeof buf, "ab%2147483648d", 1));
  EXPECT_EQ("ab", std::string(buf));
  EXPECT_EQ(-1, qv::snprintf(buf, sizeof buf, "ab%.2147483648d", 1));
  EXPECT_EQ(-1, qv::snprintf(buf, sizeof buf, "ab%*d", INT_MIN, 1));
  EXPECT_EQ(-1, qv::snprintf(nullptr, 0, "%*d%*d", INT_MAX, 1, 1, 2));
}

// UTF-16 text that ends at a page with no access: "%.*ls" with its exact
// UTF-8 length must write it all without touching the page behind it (a read
// there kills the test).
TEST(FormatUtf16, BoundedStringReadsNoUnitPastItsEnd) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, map);
  char *const guard = static_cast<char *>(map) + page;
  ASSERT_EQ(0, mprotect(guard, page, PROT_NONE));

  struct bounded_case {
    std::u16string text;
    int precision;
    std::string want;
  };
  const bounded_case cases[] = {
      {u"abc", 3, "abc"},
      {{'a', 0xE9}, 3, "a\xC3\xA9"},
      {{'a', 0x20AC}, 4, "a\xE2\x82\xAC"},
      {{'a', 0xD83D, 0xDE00}, 5, "a\xF0\x9F\x98\x80"},
      {{'a', 0xDC00}, 4, "a\xEF\xBF\xBD"},
      {{0xD800, 'b'}, 4, "\xEF\xBF\xBD\x62"},
      // A high surrogate last, with 3 bytes left: the walk stops before it
      // and does not look for a pair.
      {{'a', 0xD800}, 4, "a"},
      // Precision 0 with the text pointer on the guard page: nothing is read.
      {u"", 0, ""},
  };
  // The text ends at the guard page, or one byte before it at an odd address:
  // firmware text need not be aligned.
  for (const size_t odd : {0, 1}) {
    for (const bounded_case &c : cases) {
      SCOPED_TRACE(odd);
      char *const bytes = guard - c.text.size() * sizeof(uint16_t) - odd;
      ::memcpy(bytes, c.text.data(), c.text.size() * sizeof(uint16_t));
      char buf[16];
      ::memset(buf, '@', sizeof buf);
      const int n = static_cast<int>(c.want.size());
      EXPECT_EQ(
          n, qv::snprintf(buf, static_cast<size_t>(c.precision) + 1, "%.*ls", c.precision, bytes));
      EXPECT_EQ(c.want, std::string(buf, n + 1).c_str());
      EXPECT_EQ('\0', buf[n]);
    }
  }
  munmap(map, 2 * page);
}

}  // namespace

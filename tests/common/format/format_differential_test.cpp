// The C subset of the formatter against the host C library's snprintf: every
// combination of flags, widths, precisions and length modifiers of each integer
// conversion over edge values, then characters, strings and pointers; the text
// and the result at full size and at sizes that cut the text.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "common/format.h"

namespace {

// Both formatters at one buffer size. The buffer is pre-filled so that bytes
// written beyond the NUL show up too.
template <typename... A>
void compare_at(size_t size, const std::string &fmt, A... args) {
  char want[160], got[160];
  ::memset(want, '@', sizeof want);
  ::memset(got, '@', sizeof got);
  const int want_n = ::snprintf(size == 0 ? nullptr : want, size, fmt.c_str(), args...);
  const int got_n = qv::snprintf(size == 0 ? nullptr : got, size, fmt.c_str(), args...);
  ASSERT_EQ(want_n, got_n) << '"' << fmt << "\" size " << size;
  ASSERT_EQ(0, ::memcmp(want, got, sizeof want))
      << '"' << fmt << "\" size " << size << ": \"" << want << "\" != \"" << got << '"';
}

// Full size, then sizes that cut the text: nothing, only the NUL, half, all
// but the last byte.
template <typename... A>
void compare(const std::string &fmt, A... args) {
  char probe[160];
  const int n = ::snprintf(probe, sizeof probe, fmt.c_str(), args...);
  ASSERT_GE(n, 0);
  ASSERT_LT(n, 150) << fmt;
  const size_t len = static_cast<size_t>(n);
  for (size_t size : {sizeof probe, size_t{0}, size_t{1}, len / 2 + 1, len, len + 1}) {
    compare_at(size, fmt, args...);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A '*' in the width or precision takes one of these values first.
struct star_value {
  const char *text;
  int width, precision;  // INT_MIN: no '*' argument
};

constexpr star_value widths[] = {{"", INT_MIN, 0},   {"1", INT_MIN, 0}, {"6", INT_MIN, 0},
                                 {"23", INT_MIN, 0}, {"*", 9, 0},       {"*", -9, 0}};
constexpr star_value precisions[] = {{"", 0, INT_MIN},   {".", 0, INT_MIN},  {".0", 0, INT_MIN},
                                     {".1", 0, INT_MIN}, {".5", 0, INT_MIN}, {".21", 0, INT_MIN},
                                     {".*", 0, 3},       {".*", 0, -1},      {".*", 0, 0}};

// Calls compare with the '*' arguments that the format asks for, then v.
template <typename T>
void compare_with_stars(const std::string &fmt, int w, int p, T v) {
  if (w != INT_MIN && p != INT_MIN)
    compare(fmt, w, p, v);
  else if (w != INT_MIN)
    compare(fmt, w, v);
  else if (p != INT_MIN)
    compare(fmt, p, v);
  else
    compare(fmt, v);
}

constexpr unsigned long long edge_values[] = {
    0,
    1,
    7,
    8,
    9,
    10,
    127,
    128,
    255,
    256,
    32767,
    32768,
    65535,
    65536,
    static_cast<unsigned long long>(-1LL),
    static_cast<unsigned long long>(-128LL),
    INT_MAX,
    static_cast<unsigned long long>(static_cast<long long>(INT_MIN)),
    UINT_MAX,
    4294967296ULL,
    9999999999ULL,
    10000000000ULL,
    1234567890123456789ULL,
    0x0123456789ABCDEFULL,
    static_cast<unsigned long long>(LLONG_MAX),
    static_cast<unsigned long long>(LLONG_MIN),
    10000000000000000000ULL,
    ULLONG_MAX,
};

// The value as the argument type that the length modifier and conversion name.
template <bool is_signed>
void compare_integer(const std::string &fmt, const char *length, int w, int p,
                     unsigned long long v) {
  const std::string l = length;
  if (is_signed) {
    if (l == "l")
      compare_with_stars(fmt, w, p, static_cast<long>(v));
    else if (l == "ll")
      compare_with_stars(fmt, w, p, static_cast<long long>(v));
    else
      compare_with_stars(fmt, w, p, static_cast<int>(v));
  } else {
    if (l == "l")
      compare_with_stars(fmt, w, p, static_cast<unsigned long>(v));
    else if (l == "ll")
      compare_with_stars(fmt, w, p, v);
    else
      compare_with_stars(fmt, w, p, static_cast<unsigned>(v));
  }
}

// Every subset of the five flags, in the order given.
std::string flag_subset(unsigned bits) {
  std::string s;
  for (unsigned i = 0; i < 5; ++i)
    if (bits & (1u << i)) s += "-+ #0"[i];
  return s;
}

TEST(FormatDifferential, IntegerConversions) {
  for (char conversion : {'d', 'i', 'o', 'u', 'x', 'X'})
    for (const char *length : {"hh", "h", "", "l", "ll"})
      for (unsigned flags = 0; flags < 32; ++flags)
        for (const star_value &w : widths)
          for (const star_value &p : precisions) {
            const std::string fmt =
                "<%" + flag_subset(flags) + w.text + p.text + length + conversion + ">";
            for (unsigned long long v : edge_values) {
              if (conversion == 'd' || conversion == 'i')
                compare_integer<true>(fmt, length, w.width, p.precision, v);
              else
                compare_integer<false>(fmt, length, w.width, p.precision, v);
              if (HasFatalFailure()) return;
            }
          }
}

TEST(FormatDifferential, CharactersAndStrings) {
  const char *const strings[] = {"", "a", "hello", "exactly_12ch", "(null)", nullptr};
  for (const char *flags : {"", "-", "0", "-0", "#", "+ "})
    for (const star_value &w : widths) {
      for (int c : {int{'a'}, int{' '}, 0x7F, 0xE9, 0, 0x141})
        compare_with_stars(std::string("[%") + flags + w.text + "c]", w.width, INT_MIN, c);
      for (const star_value &p : precisions)
        for (const char *s : strings) {
          const std::string fmt = std::string("[%") + flags + w.text + p.text + "s]";
          compare_with_stars(fmt, w.width, p.precision, s);
          if (HasFatalFailure()) return;
        }
    }
}

// Our %p writes "0x" and the address as "%#x" does; the host library agrees for
// a non-null pointer without the '+' and ' ' flags.
TEST(FormatDifferential, Pointers) {
  int object;
  const void *const pointers[] = {&object, reinterpret_cast<void *>(uintptr_t{1}),
                                  reinterpret_cast<void *>(~uintptr_t{0})};
  for (const char *flags : {"", "-", "0", "-0", "#"})
    for (const star_value &w : widths)
      for (const star_value &p : precisions)
        for (const void *ptr : pointers)
          compare_with_stars(std::string("[%") + flags + w.text + p.text + "p]", w.width,
                             p.precision, ptr);
}

TEST(FormatDifferential, MixedFormats) {
  compare("plain text, no conversion");
  compare("");
  compare("100%% and %%%c%%", 'x');
  compare("%d-%s-%5.2x-%-4c|%#o", -42, "mid", 0xABu, 'q', 8u);
  compare("%lld %llu %llx %hhd %hu", LLONG_MIN, ULLONG_MAX, 0xFEDCBA9876543210ULL, 200, 70000);
  compare("%*.*d|%-*.*s|", 12, 7, -5, -10, 3, "truncated");
  compare("%+d % d %+ d % +i", 0, 0, 5, -5);
}

}  // namespace

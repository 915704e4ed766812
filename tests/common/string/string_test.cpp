// The string and memory routines against the host C library.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/freestanding.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, because the C standard fixes only the sign of what
// memcmp and strcmp return. Two correct routines may answer 5 and 1 for the same input; both
// become 1 - 0 = 1 here.
int sign(int v) { return (v > 0) - (v < 0); }

// A buffer with a recognisable pattern, its address aligned to 8 so that an
// offset fixes the alignment of a pointer into it.
struct pattern_buffer {
  alignas(8) unsigned char bytes[256];
  explicit pattern_buffer(unsigned seed) {
    // 7 is odd, so the 256 values are all different and a byte taken from a wrong index shows up.
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + seed);
  }
};

// Lengths sit around powers of two, such as 31, 32 and 33, where a routine that works in larger
// units has to change to its tail.
constexpr size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 150};

TEST(StringRoutines, MemcpyEveryAlignmentAndLength) {
  for (size_t so = 0; so < 8; ++so)
    for (size_t d_o = 0; d_o < 8; ++d_o)
      for (size_t n : lengths) {
        // dst and want share a seed, so they are identical before the two copies run.
        pattern_buffer src(1), dst(2), want(2);
        ::memcpy(want.bytes + d_o, src.bytes + so, n);
        void *r = qv::memcpy(dst.bytes + d_o, src.bytes + so, n);
        ASSERT_EQ(r, dst.bytes + d_o);
        // Compares the whole buffer, not just n bytes, so that a write before or after the
        // requested range fails too.
        ASSERT_EQ(0, ::memcmp(dst.bytes, want.bytes, sizeof dst.bytes))
            << "src offset " << so << " dst offset " << d_o << " length " << n;
      }
}

TEST(StringRoutines, MemsetEveryAlignmentAndLength) {
  for (size_t off = 0; off < 8; ++off)
    for (size_t n : lengths)
      for (int c : {0, 0xA5, 0x1FF, -1}) {
        // Only the low byte of c may count: 0x1FF and -1 must both fill with 0xFF.
        pattern_buffer dst(3), want(3);
        ::memset(want.bytes + off, c, n);
        void *r = qv::memset(dst.bytes + off, c, n);
        ASSERT_EQ(r, dst.bytes + off);
        ASSERT_EQ(0, ::memcmp(dst.bytes, want.bytes, sizeof dst.bytes))
            << "offset " << off << " length " << n << " value " << c;
      }
}

// Source and destination in one buffer: every distance in both directions,
// every alignment, overlapping and not.
TEST(StringRoutines, MemmoveOverlapBothDirections) {
  for (size_t so = 0; so < 8; ++so)
    for (int dist = -40; dist <= 40; ++dist)
      for (size_t n : lengths) {
        // s lies in 64..71, so even a distance of -40 leaves d at 24 or more, and the cast back to
        // size_t never sees a negative value.
        const size_t s = 64 + so;
        const size_t d = static_cast<size_t>(static_cast<ptrdiff_t>(s) + dist);
        // Drops the few cases that leave the buffer: s = 71, distance 40 and length 150 would end
        // at 261.
        if (d + n > 256 || s + n > 256) continue;
        pattern_buffer buf(4), want(4);
        ::memmove(want.bytes + d, want.bytes + s, n);
        void *r = qv::memmove(buf.bytes + d, buf.bytes + s, n);
        ASSERT_EQ(r, buf.bytes + d);
        ASSERT_EQ(0, ::memcmp(buf.bytes, want.bytes, sizeof buf.bytes))
            << "src " << s << " distance " << dist << " length " << n;
      }
}

TEST(StringRoutines, MemcmpAndMemchr) {
  // Index 3 decides the order and needs unsigned bytes: 0x80 is above 0x7F, but as a signed char
  // it would be -128 and below. The later difference at index 5 must not matter.
  const unsigned char a[] = {1, 2, 3, 0x80, 0, 5};
  const unsigned char b[] = {1, 2, 3, 0x7F, 0, 6};
  for (size_t n = 0; n <= sizeof a; ++n) {
    EXPECT_EQ(sign(::memcmp(a, b, n)), sign(qv::memcmp(a, b, n))) << n;
    EXPECT_EQ(sign(::memcmp(b, a, n)), sign(qv::memcmp(b, a, n))) << n;
    EXPECT_EQ(0, qv::memcmp(a, a, n));
  }
  // 0x180 and -128 both convert to the byte 0x80 and must find index 3, once n is at least 4; 9 is
  // absent.
  for (int c : {1, 3, 0x80, 0, 5, 9, 0x180, -128})
    for (size_t n = 0; n <= sizeof a; ++n)
      EXPECT_EQ(::memchr(a, c, n), qv::memchr(a, c, n)) << c << " " << n;
}

// Holds prefixes of one another, and a pair that differs only in 0x80 against 0x7f, again to force
// unsigned order.
const char *const texts[] = {"", "a", "ab", "abc", "abd", "abcd", "ab\x80", "ab\x7f", "xyz", "aab"};

TEST(StringRoutines, LengthsAndComparisons) {
  for (const char *a : texts) {
    EXPECT_EQ(::strlen(a), qv::strlen(a));
    for (size_t max = 0; max < 6; ++max) EXPECT_EQ(::strnlen(a, max), qv::strnlen(a, max)) << a;
    for (const char *b : texts) {
      EXPECT_EQ(sign(::strcmp(a, b)), sign(qv::strcmp(a, b))) << a << " " << b;
      for (size_t n = 0; n < 6; ++n)
        EXPECT_EQ(sign(::strncmp(a, b, n)), sign(qv::strncmp(a, b, n)))
            << a << " " << b << " " << n;
    }
  }
}

TEST(StringRoutines, StrnlenReadsNoFurtherThanMax) {
  // No terminator follows, so max alone has to end the scan.
  const char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_EQ(3u, qv::strnlen(unterminated, 3));
  EXPECT_EQ(2u, qv::strnlen(unterminated, 2));
}

TEST(StringRoutines, StrrchrAndStrstr) {
  const char *s = "a/b/c\xe9/";
  // 0 must find the terminator, and 0xE9 and -23 are the same byte.
  for (int c : {int{'/'}, int{'a'}, int{'c'}, int{'z'}, 0, 0xE9, -23})
    EXPECT_EQ(::strrchr(s, c), qv::strrchr(s, c)) << c;
  const char *hay = "dtb=a dtb=b ddtb";
  // "dtb=b" must get past the near match at index 0 to reach index 6, and "ddtbx" runs into the
  // end of hay.
  for (const char *needle : {"", "d", "dtb=", "dtb=b", "ddtb", "ddtbx", "x", "b d", hay})
    EXPECT_EQ(::strstr(hay, needle), qv::strstr(hay, needle)) << needle;
  EXPECT_EQ(nullptr, qv::strstr("", "a"));
}

TEST(StringRoutines, HasPrefix) {
  const struct {
    const char *text;
    const char *prefix;
    bool result;
  } cases[] = {
      {"efifb:list", "efifb:", true},
      {"efifb", "efifb:", false},
      {"efifb:", "efifb:", true},
      {"abc", "", true},
      {"", "", true},
      {"Abc", "abc", false},
      {"", "a", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.prefix);
    EXPECT_EQ(qv::has_prefix(c.text, c.prefix), c.result);
  }
}

}  // namespace

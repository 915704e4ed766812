// String and memory routines with C semantics.
//
// The copy and fill routines move 32-bit words when both pointers can be
// brought to a word boundary together, and bytes otherwise: the oldest
// processors of the image (ARMv4) have no unaligned word access.
#include "common/freestanding.h"

namespace qv {
namespace {

// Word access to memory of any type.
using word = uint32_t __attribute__((may_alias));

// Value 3: an address is on a word boundary when its low two bits are zero.
constexpr uintptr_t word_mask = sizeof(word) - 1;

bool word_aligned(uintptr_t a) { return (a & word_mask) == 0; }

// Works upwards from the lowest address, so an overlapping copy is correct when d is below s;
// memmove relies on this.
void copy_forward(unsigned char *d, const unsigned char *s, size_t n) {
  // Equal low two bits mean both pointers reach a word boundary after the same number of bytes:
  // 0x1003 and 0x2007 both need one. The minimum of 16 bytes guarantees that the alignment loop,
  // which takes at most 3, cannot run n below zero.
  if (n >= 4 * sizeof(word) &&
      ((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & word_mask) == 0) {
    while (!word_aligned(reinterpret_cast<uintptr_t>(d))) {
      *d++ = *s++;
      --n;
    }
    word *dw = reinterpret_cast<word *>(d);
    const word *sw = reinterpret_cast<const word *>(s);
    for (; n >= 4 * sizeof(word); n -= 4 * sizeof(word)) {
      word a = sw[0], b = sw[1], c = sw[2], e = sw[3];
      dw[0] = a;
      dw[1] = b;
      dw[2] = c;
      dw[3] = e;
      dw += 4;
      sw += 4;
    }
    // At most three words remain here; the final byte loop then takes the last 0 to 3 bytes.
    for (; n >= sizeof(word); n -= sizeof(word)) *dw++ = *sw++;
    d = reinterpret_cast<unsigned char *>(dw);
    s = reinterpret_cast<const unsigned char *>(sw);
  }
  while (n-- != 0) *d++ = *s++;
}

// Copies from the top down, for a destination above an overlapping source.
void copy_backward(unsigned char *d, const unsigned char *s, size_t n) {
  // Both pointers start one past the end, hence the decrement before each access below. The
  // alignment test therefore looks at the end addresses, not the starts.
  d += n;
  s += n;
  if (n >= 4 * sizeof(word) &&
      ((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & word_mask) == 0) {
    while (!word_aligned(reinterpret_cast<uintptr_t>(d))) {
      *--d = *--s;
      --n;
    }
    word *dw = reinterpret_cast<word *>(d);
    const word *sw = reinterpret_cast<const word *>(s);
    for (; n >= 4 * sizeof(word); n -= 4 * sizeof(word)) {
      dw -= 4;
      sw -= 4;
      word a = sw[0], b = sw[1], c = sw[2], e = sw[3];
      dw[3] = e;
      dw[2] = c;
      dw[1] = b;
      dw[0] = a;
    }
    for (; n >= sizeof(word); n -= sizeof(word)) *--dw = *--sw;
    d = reinterpret_cast<unsigned char *>(dw);
    s = reinterpret_cast<const unsigned char *>(sw);
  }
  while (n-- != 0) *--d = *--s;
}

}  // namespace

// Copies upwards only, so a dest inside the source range would overwrite bytes not yet read; such
// overlaps need memmove.
void *memcpy(void *dest, const void *src, size_t n) {
  copy_forward(static_cast<unsigned char *>(dest), static_cast<const unsigned char *>(src), n);
  return dest;
}

// With s = 0x1000 and n = 0x20, d = 0x1008 gives distance 8 and copies backward, while d = 0x0FF8
// wraps to a huge distance and copies forward. When n is 0 the forward branch is taken and nothing
// is touched.
void *memmove(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  const auto *s = static_cast<const unsigned char *>(src);
  // Unsigned distance: a forward copy is safe unless d lies inside [s, s + n).
  if (static_cast<size_t>(reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)) >= n)
    copy_forward(d, s, n);
  else
    copy_backward(d, s, n);
  return dest;
}

void *memset(void *dest, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  const auto byte = static_cast<unsigned char>(c);
  if (n >= 4 * sizeof(word)) {
    while (!word_aligned(reinterpret_cast<uintptr_t>(d))) {
      *d++ = byte;
      --n;
    }
    // Spreads the byte over the word: 0xAB becomes 0xABAB, then 0xABABABAB.
    word pattern = byte;
    pattern |= pattern << 8;
    pattern |= pattern << 16;
    word *dw = reinterpret_cast<word *>(d);
    for (; n >= 4 * sizeof(word); n -= 4 * sizeof(word)) {
      dw[0] = pattern;
      dw[1] = pattern;
      dw[2] = pattern;
      dw[3] = pattern;
      dw += 4;
    }
    for (; n >= sizeof(word); n -= sizeof(word)) *dw++ = pattern;
    d = reinterpret_cast<unsigned char *>(dw);
  }
  while (n-- != 0) *d++ = byte;
  return dest;
}

// Bytes compare as unsigned, so 0x80 ranks above 0x7F; zero length compares equal.
int memcmp(const void *a, const void *b, size_t n) {
  const auto *p = static_cast<const unsigned char *>(a);
  const auto *q = static_cast<const unsigned char *>(b);
  for (; n != 0; --n, ++p, ++q)
    if (*p != *q) return *p < *q ? -1 : 1;
  return 0;
}

void *memchr(const void *s, int c, size_t n) {
  const auto *p = static_cast<const unsigned char *>(s);
  const auto byte = static_cast<unsigned char>(c);
  for (; n != 0; --n, ++p)
    if (*p == byte) return const_cast<unsigned char *>(p);
  return nullptr;
}

size_t strlen(const char *s) {
  const char *p = s;
  while (*p != '\0') ++p;
  return static_cast<size_t>(p - s);
}

// The bound is tested before the byte is read, so s needs no terminator within max bytes.
// vsnprintf depends on this for %s with a precision.
size_t strnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

int strcmp(const char *a, const char *b) {
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  // Testing only a for its end is enough: if b ends first, the bytes differ. "ab" against "abc"
  // stops at 0 against 'c' and gives -1.
  while (*p != '\0' && *p == *q) {
    ++p;
    ++q;
  }
  return *p == *q ? 0 : (*p < *q ? -1 : 1);
}

int strncmp(const char *a, const char *b, size_t n) {
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  for (; n != 0; --n, ++p, ++q) {
    if (*p != *q) return *p < *q ? -1 : 1;
    // Both strings end here, so nothing after the terminators is read even if n is larger.
    if (*p == '\0') break;
  }
  return 0;
}

char *strrchr(const char *s, int c) {
  const char ch = static_cast<char>(c);
  const char *last = nullptr;
  for (;; ++s) {
    // Matching comes before the end test, so searching for 0 returns the terminator's address.
    if (*s == ch) last = s;
    if (*s == '\0') return const_cast<char *>(last);
  }
}

char *strstr(const char *haystack, const char *needle) {
  if (*needle == '\0') return const_cast<char *>(haystack);
  for (; *haystack != '\0'; ++haystack) {
    const char *h = haystack;
    const char *n = needle;
    // Cannot run past the haystack: its terminator never equals a non-zero needle character.
    while (*n != '\0' && *h == *n) {
      ++h;
      ++n;
    }
    if (*n == '\0') return const_cast<char *>(haystack);
  }
  return nullptr;
}

bool has_prefix(const char *text, const char *prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

}  // namespace qv

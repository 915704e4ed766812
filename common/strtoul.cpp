// String to unsigned integer with C semantics: leading blanks, an optional
// sign (a minus negates the result modulo the type's width), base detection
// when base is 0, saturation on overflow.
#include "common/ctype.h"
#include "common/freestanding.h"

namespace qv {
namespace {

// The value of c as a digit of bases up to 36, or 36 when it is none.
unsigned digit_value(unsigned char c) {
  if (isdigit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

}  // namespace

template <typename T>
T string_to_unsigned(const char *s, char **end, int base) {
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  while (isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  const bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16;
  if ((base == 0 || base == 16) && hex_prefix) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = *p == '0' ? 8 : 10;
  }

  T value = 0;
  bool any = false;
  bool overflow = false;
  if (base >= 2 && base <= 36) {
    for (unsigned d; (d = digit_value(*p)) < static_cast<unsigned>(base); ++p) {
      any = true;
      overflow |= __builtin_mul_overflow(value, static_cast<T>(base), &value) ||
                  __builtin_add_overflow(value, static_cast<T>(d), &value);
    }
  }
  if (end != nullptr) *end = const_cast<char *>(any ? reinterpret_cast<const char *>(p) : s);
  if (overflow) return static_cast<T>(~static_cast<T>(0));
  return negative ? static_cast<T>(0 - value) : value;
}

template uint32_t string_to_unsigned<uint32_t>(const char *, char **, int);
template uint64_t string_to_unsigned<uint64_t>(const char *, char **, int);

unsigned long strtoul(const char *s, char **end, int base) {
  static_assert(sizeof(unsigned long) == sizeof(uint32_t) ||
                sizeof(unsigned long) == sizeof(uint64_t));
  if constexpr (sizeof(unsigned long) == sizeof(uint32_t))
    return string_to_unsigned<uint32_t>(s, end, base);
  else
    return string_to_unsigned<uint64_t>(s, end, base);
}

unsigned long long strtoull(const char *s, char **end, int base) {
  return string_to_unsigned<uint64_t>(s, end, base);
}

}  // namespace qv

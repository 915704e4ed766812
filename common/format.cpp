// Formatted output. The image has no run-time library: 64-bit values are
// turned into digits with shifts and 32-bit divisions by the constant 10 only,
// and nothing here uses a table of addresses, so the code runs before any
// relocation is applied.
#include "common/format.h"

#include "common/unaligned.h"

namespace qv {
namespace {

constexpr size_t int_max = 0x7FFFFFFF;

// The buffer and the length of the text produced so far, stored or not.
struct output {
  char *buf;
  size_t size;
  size_t length;  // at most int_max
  size_t stored;  // bytes in buf, at most size - 1
  bool too_long;
};

size_t room(const output &out) { return out.size == 0 ? 0 : out.size - 1 - out.stored; }

void count(output &out, size_t n) {
  if (n > int_max - out.length)
    out.too_long = true;
  else
    out.length += n;
}

void put_bytes(output &out, const char *s, size_t n) {
  const size_t fit = n < room(out) ? n : room(out);
  if (fit != 0) memcpy(out.buf + out.stored, s, fit);
  out.stored += fit;
  count(out, n);
}

void put_repeat(output &out, char c, size_t n) {
  const size_t fit = n < room(out) ? n : room(out);
  for (size_t i = 0; i < fit; ++i) out.buf[out.stored + i] = c;
  out.stored += fit;
  count(out, n);
}

enum class length_modifier { none, hh, h, l, ll };

struct conversion_spec {
  bool left, plus, space, alternative, zero;
  size_t width;
  int precision;  // -1: none
  length_modifier length;
};

// Spaces before (right-justified) or after (left-justified) a body of n bytes.
size_t padding(const conversion_spec &spec, size_t n) {
  return spec.width > n ? spec.width - n : 0;
}

// v / 10, with its remainder as result, in three 32-bit divisions of 16-bit
// chunks: each dividend is below 10 << 16, so each quotient fits its chunk.
uint32_t divide_by_10(uint64_t &v) {
  const uint32_t high = static_cast<uint32_t>(v >> 32);
  const uint32_t low = static_cast<uint32_t>(v);
  const uint32_t q2 = high / 10;
  uint32_t part = (high % 10) << 16 | low >> 16;
  const uint32_t q1 = part / 10;
  part = (part % 10) << 16 | (low & 0xFFFF);
  const uint32_t q0 = part / 10;
  v = static_cast<uint64_t>(q2) << 32 | q1 << 16 | q0;
  return part % 10;
}

char digit_char(uint32_t d, bool upper) {
  return static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
}

// The digits of v in base 8, 10 or 16, written backwards ending at end;
// returns how many (at least one).
size_t to_digits(uint64_t v, uint32_t base, bool upper, char *end) {
  char *p = end;
  if (base == 10) {
    while (v > 0xFFFFFFFF) *--p = digit_char(divide_by_10(v), false);
    for (uint32_t w = static_cast<uint32_t>(v); p == end || w != 0; w /= 10)
      *--p = digit_char(w % 10, false);
  } else {
    const uint32_t shift = base == 8 ? 3 : 4;
    do {
      *--p = digit_char(static_cast<uint32_t>(v) & (base - 1), upper);
      v >>= shift;
    } while (v != 0);
  }
  return static_cast<size_t>(end - p);
}

// sign: '-', '+', ' ' or 0. prefix: "0x"/"0X" written before the digits.
void put_integer(output &out, const conversion_spec &spec, uint64_t magnitude, char sign,
                 uint32_t base, bool upper, bool prefix) {
  char digits[24];  // 64 bits in octal: 22
  char *const end = digits + sizeof digits;
  size_t n = 0;
  if (spec.precision != 0 || magnitude != 0) n = to_digits(magnitude, base, upper, end);
  size_t zeros = spec.precision > 0 && static_cast<size_t>(spec.precision) > n
                     ? static_cast<size_t>(spec.precision) - n
                     : 0;
  if (base == 8 && spec.alternative && zeros == 0 && (n == 0 || magnitude != 0)) zeros = 1;
  const size_t body = (sign != 0) + (prefix ? 2 : 0) + zeros + n;
  size_t pad = padding(spec, body);
  if (spec.zero && !spec.left && spec.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!spec.left) put_repeat(out, ' ', pad);
  if (sign != 0) put_bytes(out, &sign, 1);
  if (prefix) {
    const char x[2] = {'0', upper ? 'X' : 'x'};
    put_bytes(out, x, 2);
  }
  put_repeat(out, '0', zeros);
  put_bytes(out, end - n, n);
  if (spec.left) put_repeat(out, ' ', pad);
}

void put_padded(output &out, const conversion_spec &spec, const char *s, size_t n) {
  const size_t pad = padding(spec, n);
  if (!spec.left) put_repeat(out, ' ', pad);
  put_bytes(out, s, n);
  if (spec.left) put_repeat(out, ' ', pad);
}

constexpr uint32_t replacement_character = 0xFFFD;

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u < 0xDC00; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u < 0xE000; }

size_t utf8_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void put_utf8(output &out, uint32_t c) {
  char b[4];
  const size_t n = utf8_length(c);
  if (n == 1) {
    b[0] = static_cast<char>(c);
  } else {
    for (size_t i = n - 1; i > 0; --i, c >>= 6) b[i] = static_cast<char>(0x80 | (c & 0x3F));
    b[0] = static_cast<char>(((0xFF00 >> n) & 0xFF) | c);  // n leading 1 bits, then the top bits
  }
  put_bytes(out, b, n);
}

// Walks UTF-16 text for at most limit bytes of UTF-8, writing it to out unless
// out is null; returns the bytes it takes. A unit is read only while limit has
// room for it, so the walk never looks past the last unit it writes: a high
// surrogate is read with its partner only when the 4 bytes of a pair fit, and
// with fewer left the walk stops before it. The text may lie at any address.
size_t walk_utf16(const uint16_t *s, size_t limit, output *out) {
  size_t n = 0;
  while (n < limit) {
    const size_t left = limit - n;
    uint32_t c = qv::load_le16(s);
    if (c == 0) break;
    size_t units = 1;
    if (is_high_surrogate(c)) {
      if (left < 4) break;
      const uint32_t low = qv::load_le16(s + 1);
      if (is_low_surrogate(low)) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        units = 2;
      } else {
        c = replacement_character;
      }
    } else if (is_low_surrogate(c)) {
      c = replacement_character;
    }
    const size_t bytes = utf8_length(c);
    if (bytes > left) break;
    if (out != nullptr) put_utf8(*out, c);
    n += bytes;
    s += units;
  }
  return n;
}

void put_utf16_string(output &out, const conversion_spec &spec, const uint16_t *s) {
  const size_t limit = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : ~size_t{0};
  const size_t n = walk_utf16(s, limit, nullptr);
  const size_t pad = padding(spec, n);
  if (!spec.left) put_repeat(out, ' ', pad);
  // The same limit, not n: at n a final unpaired high surrogate would have
  // fewer than 4 bytes left and be dropped.
  walk_utf16(s, limit, &out);
  if (spec.left) put_repeat(out, ' ', pad);
}

void put_utf16_char(output &out, const conversion_spec &spec, uint16_t unit) {
  const uint32_t c =
      is_high_surrogate(unit) || is_low_surrogate(unit) ? replacement_character : unit;
  const size_t pad = padding(spec, utf8_length(c));
  if (!spec.left) put_repeat(out, ' ', pad);
  put_utf8(out, c);
  if (spec.left) put_repeat(out, ' ', pad);
}

// Decimal digits at *p, up to INT_MAX; -1 when the number is larger.
int read_number(const char *&p) {
  uint32_t v = 0;
  bool too_large = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > int_max) {
      too_large = true;
      v = int_max;
    }
  }
  return too_large ? -1 : static_cast<int>(v);
}

}  // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
  output out{buf, size, 0, 0, false};
  const char *p = fmt;
  bool ended = false;
  while (!ended && !out.too_long && *p != '\0') {
    if (*p != '%') {
      const char *run = p;
      while (*p != '\0' && *p != '%') ++p;
      put_bytes(out, run, static_cast<size_t>(p - run));
      continue;
    }
    ++p;
    conversion_spec spec{false, false, false, false, false, 0, -1, length_modifier::none};
    for (;; ++p) {
      if (*p == '-')
        spec.left = true;
      else if (*p == '+')
        spec.plus = true;
      else if (*p == ' ')
        spec.space = true;
      else if (*p == '#')
        spec.alternative = true;
      else if (*p == '0')
        spec.zero = true;
      else
        break;
    }
    if (*p == '*') {
      ++p;
      const int w = va_arg(ap, int);
      if (w < 0) spec.left = true;
      // Unsigned negation: INT_MIN gives INT_MAX + 1, a width too large.
      spec.width = w < 0 ? 0u - static_cast<unsigned>(w) : static_cast<unsigned>(w);
      if (spec.width > int_max) out.too_long = true;
    } else {
      const int w = read_number(p);
      if (w < 0) out.too_long = true;
      spec.width = static_cast<size_t>(w < 0 ? 0 : w);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        const int v = va_arg(ap, int);
        spec.precision = v < 0 ? -1 : v;
      } else {
        spec.precision = read_number(p);
        if (spec.precision < 0) out.too_long = true;
      }
    }
    if (out.too_long) break;
    if (*p == 'h') {
      ++p;
      spec.length = length_modifier::h;
      if (*p == 'h') {
        ++p;
        spec.length = length_modifier::hh;
      }
    } else if (*p == 'l') {
      ++p;
      spec.length = length_modifier::l;
      if (*p == 'l') {
        ++p;
        spec.length = length_modifier::ll;
      }
    }
    const char conversion = *p;
    switch (conversion) {
      case '%':
        put_bytes(out, "%", 1);
        break;
      case 'c':
        if (spec.length == length_modifier::l) {
          put_utf16_char(out, spec, static_cast<uint16_t>(va_arg(ap, int)));
        } else {
          const char c = static_cast<char>(va_arg(ap, int));
          put_padded(out, spec, &c, 1);
        }
        break;
      case 's': {
        const void *s = va_arg(ap, const void *);
        if (s == nullptr) {
          put_padded(out, spec, "(null)", spec.precision >= 0 && spec.precision < 6 ? 0 : 6);
        } else if (spec.length == length_modifier::l) {
          put_utf16_string(out, spec, static_cast<const uint16_t *>(s));
        } else {
          const char *t = static_cast<const char *>(s);
          put_padded(out, spec, t, spec.precision >= 0 ? strnlen(t, spec.precision) : strlen(t));
        }
        break;
      }
      case 'd':
      case 'i': {
        int64_t v;
        switch (spec.length) {
          case length_modifier::hh:
            v = static_cast<signed char>(va_arg(ap, int));
            break;
          case length_modifier::h:
            v = static_cast<short>(va_arg(ap, int));
            break;
          case length_modifier::l:
            v = va_arg(ap, long);
            break;
          case length_modifier::ll:
            v = va_arg(ap, long long);
            break;
          default:
            v = va_arg(ap, int);
            break;
        }
        const char sign = v < 0 ? '-' : spec.plus ? '+' : spec.space ? ' ' : 0;
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        put_integer(out, spec, magnitude, sign, 10, false, false);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        uint64_t v;
        switch (spec.length) {
          case length_modifier::hh:
            v = static_cast<unsigned char>(va_arg(ap, unsigned));
            break;
          case length_modifier::h:
            v = static_cast<unsigned short>(va_arg(ap, unsigned));
            break;
          case length_modifier::l:
            v = va_arg(ap, unsigned long);
            break;
          case length_modifier::ll:
            v = va_arg(ap, unsigned long long);
            break;
          default:
            v = va_arg(ap, unsigned);
            break;
        }
        const uint32_t base = conversion == 'o' ? 8 : conversion == 'u' ? 10 : 16;
        const bool prefix = base == 16 && spec.alternative && v != 0;
        put_integer(out, spec, v, 0, base, conversion == 'X', prefix);
        break;
      }
      case 'p': {
        const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(ap, const void *));
        put_integer(out, spec, v, 0, 16, false, true);
        break;
      }
      default:
        // Unknown, or the format ended inside the conversion.
        ended = true;
        break;
    }
    ++p;
  }
  if (size != 0) buf[out.stored] = '\0';
  return out.too_long ? -1 : static_cast<int>(out.length);
}

int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace qv

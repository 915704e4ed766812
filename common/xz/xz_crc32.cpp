// CRC-32 of the XZ format, from the table that the embedding program fills.
//
// Long runs (block checks over a whole kernel) go through four lanes at once:
// each lane folds one aligned word per round into its own register, which
// takes three instructions a byte and keeps four independent table lookups in
// flight. The lanes' registers are joined at the end by multiplying with
// x^(8 * lane length) modulo the polynomial.
#include "common/xz/xz.h"

namespace qv {
namespace {

// Little-endian words: the first byte is in the low bits, as the reflected CRC
// wants it. may_alias: the words are read from a byte buffer.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
typedef uint32_t __attribute__((may_alias)) crc32_word_t;

constexpr size_t crc32_lanes = 4;
constexpr size_t crc32_lanes_min = 1024;  // below this, joining costs more than it saves

inline uint32_t crc32_byte(uint32_t crc, uint8_t byte) {
  return crc32_table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

inline uint32_t crc32_word(uint32_t crc, uint32_t word) {
  crc ^= word;
  crc = crc32_table[crc & 0xFF] ^ (crc >> 8);
  crc = crc32_table[crc & 0xFF] ^ (crc >> 8);
  crc = crc32_table[crc & 0xFF] ^ (crc >> 8);
  return crc32_table[crc & 0xFF] ^ (crc >> 8);
}

// Product of two polynomials modulo the CRC polynomial, bit-reflected (bit 31
// is the coefficient of x^0).
uint32_t gf2_multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 0x80000000; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b >> 1) ^ (crc32_polynomial & (0u - (b & 1)));
  }
  return product;
}

// x^(8 * bytes): what a CRC register is multiplied by when that many bytes
// follow.
uint32_t x_power_bytes(size_t bytes) {
  uint32_t result = 0x80000000;  // x^0
  uint32_t square = 0x00800000;  // x^8
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1) result = gf2_multiply(result, square);
    square = gf2_multiply(square, square);
  }
  return result;
}

}  // namespace

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc) {
  crc = ~crc;
  if (size >= crc32_lanes_min) {
    for (; reinterpret_cast<uintptr_t>(buf) & 3; --size) crc = crc32_byte(crc, *buf++);
    const size_t lane = (size / crc32_lanes) & ~size_t{3};
    const crc32_word_t *w0 = reinterpret_cast<const crc32_word_t *>(buf);
    const crc32_word_t *w1 = reinterpret_cast<const crc32_word_t *>(buf + lane);
    const crc32_word_t *w2 = reinterpret_cast<const crc32_word_t *>(buf + 2 * lane);
    const crc32_word_t *w3 = reinterpret_cast<const crc32_word_t *>(buf + 3 * lane);
    const crc32_word_t *const end = w1;
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    do {
      crc = crc32_word(crc, *w0++);
      c1 = crc32_word(c1, *w1++);
      c2 = crc32_word(c2, *w2++);
      c3 = crc32_word(c3, *w3++);
    } while (w0 != end);
    const uint32_t shift = x_power_bytes(lane);
    crc = gf2_multiply(crc, shift) ^ c1;
    crc = gf2_multiply(crc, shift) ^ c2;
    crc = gf2_multiply(crc, shift) ^ c3;
    buf += crc32_lanes * lane;
    size -= crc32_lanes * lane;
  }
  for (; size != 0; --size) crc = crc32_byte(crc, *buf++);
  return ~crc;
}

}  // namespace qv

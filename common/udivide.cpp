// Shift-and-subtract division: ARMv4 has neither a divide instruction nor
// clz, so the divisor is shifted up one bit at a time until it reaches the
// dividend, then the quotient is built one bit per step on the way down.
#include "common/udivide.h"

namespace {

qv::udivide_result divide(uint32_t n, uint32_t d) {
  if (d == 0) __aeabi_idiv0(0);
  uint32_t bit = 1;
  while (d < n && (d & 0x80000000u) == 0) {
    d <<= 1;
    bit <<= 1;
  }
  uint32_t q = 0;
  for (; bit != 0; bit >>= 1, d >>= 1) {
    if (n >= d) {
      n -= d;
      q |= bit;
    }
  }
  return {q, n};
}

}  // namespace

namespace qv {

udivide_result udivide(uint32_t n, uint32_t d) { return divide(n, d); }

}  // namespace qv

extern "C" {

uint32_t __aeabi_uidiv(uint32_t n, uint32_t d) { return divide(n, d).quotient; }

uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d) {
  const qv::udivide_result r = divide(n, d);
  return static_cast<uint64_t>(r.remainder) << 32 | r.quotient;
}

int __aeabi_idiv0(int) { report_division_by_zero(); }

}  // extern "C"

// The one unsigned 32-bit division routine of the image, exported under the
// ARM EABI run-time names that the compiler calls for / and % on processors
// without a divide instruction. A zero divisor calls the EABI zero-divisor
// hook, which hands it to report_division_by_zero and never returns.
#pragma once

#include "common/freestanding.h"

extern "C" {
// n / d.
uint32_t __aeabi_uidiv(uint32_t n, uint32_t d);
// Quotient in the low word (r0), remainder in the high word (r1).
uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d);
// Called with the would-be result (0) when the divisor is 0; never returns.
[[noreturn]] int __aeabi_idiv0(int result);
// Defined by the embedding program (boot/halt.cpp: the halt); never returns.
[[noreturn]] void report_division_by_zero();
}

namespace qv {

struct udivide_result {
  uint32_t quotient;
  uint32_t remainder;
};

// The same routine under a name that host code can call.
udivide_result udivide(uint32_t n, uint32_t d);

}  // namespace qv

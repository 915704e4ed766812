// The division routine against the host's / and %, and its zero divisor
// reaching its hook.
#include "common/udivide.h"

#include <gtest/gtest.h>
#include <setjmp.h>

#include <random>

namespace {

jmp_buf division_by_zero_return;
int division_by_zero_reports;

}  // namespace

// Stands in for the halt: counts the report and returns to the test.
extern "C" void report_division_by_zero() {
  ++division_by_zero_reports;
  longjmp(division_by_zero_return, 1);
}

namespace {

void expect_division(uint32_t n, uint32_t d) {
  const qv::udivide_result r = qv::udivide(n, d);
  EXPECT_EQ(n / d, r.quotient) << n << " / " << d;
  EXPECT_EQ(n % d, r.remainder) << n << " % " << d;
  EXPECT_EQ(n / d, __aeabi_uidiv(n, d));
  const uint64_t qr = __aeabi_uidivmod(n, d);
  EXPECT_EQ(n / d, static_cast<uint32_t>(qr));
  EXPECT_EQ(n % d, static_cast<uint32_t>(qr >> 32));
}

TEST(UnsignedDivision, EdgeValues) {
  const uint32_t values[] = {0,          1,          2,          3,          7,
                             0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF,
                             0x10000,    0xFFFF,     1000,       4096};
  for (uint32_t n : values)
    for (uint32_t d : values)
      if (d != 0) expect_division(n, d);
}

TEST(UnsignedDivision, RandomPairs) {
  std::mt19937 rng(20240607);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t n = rng();
    // Divisors of every magnitude, not only large ones.
    const uint32_t d = rng() >> (rng() % 32);
    if (d != 0) expect_division(n, d);
  }
}

// Divides n by 0; true when the division returned to its caller.
bool division_by_zero_returns(uint64_t (*divide)(uint32_t, uint32_t), uint32_t n) {
  if (setjmp(division_by_zero_return) != 0) return false;
  divide(n, 0);
  return true;
}

TEST(UnsignedDivision, ZeroDivisorReportsAndNeverReturns) {
  uint64_t (*const quotient_only)(uint32_t, uint32_t) = [](uint32_t n, uint32_t d) -> uint64_t {
    return __aeabi_uidiv(n, d);
  };
  for (auto divide : {quotient_only, &__aeabi_uidivmod})
    for (uint32_t n : {0u, 1u, 0xFFFFFFFFu}) {
      division_by_zero_reports = 0;
      EXPECT_FALSE(division_by_zero_returns(divide, n));
      EXPECT_EQ(1, division_by_zero_reports);
    }
}

}  // namespace

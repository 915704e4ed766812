// The fatal halt: its texts in order, the reports, and put_text reading no
// further than the NUL.
#include "boot/halt.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/udivide.h"
#include "support.h"

namespace {

const std::string halted = "\n\n -- System halted";

TEST(Halt, MessageBetweenItsFrames) {
  test::output.clear();
  EXPECT_TRUE(test::stops([] { halt_with_message("it broke"); }));
  EXPECT_EQ("\n\nit broke" + halted, test::output);
}

TEST(Halt, Reports) {
  struct row {
    void (*report)();
    const char *text;
  };
  const row rows[] = {
      {report_division_by_zero, "Attempting division by 0!"},
      {report_stack_corruption, "stack-protector: Kernel stack is corrupted\n"},
      {[] { report_buffer_overflow("strnlen"); }, "detected buffer overflow"},
      {[] { report_buffer_overflow(""); }, "detected buffer overflow"},
  };
  for (const row &r : rows) {
    test::output.clear();
    EXPECT_TRUE(test::stops(r.report));
    EXPECT_EQ("\n\n" + std::string(r.text) + halted, test::output);
  }
}

TEST(Halt, DivisionByZeroEndsInTheHalt) {
  test::output.clear();
  volatile uint32_t zero = 0;
  EXPECT_TRUE(test::stops([&] { __aeabi_uidiv(7, zero); }));
  EXPECT_EQ("\n\nAttempting division by 0!" + halted, test::output);
}

TEST(PutText, ReadsUpToTheNulAndNoFurther) {
  // The NUL is the last readable byte: a read past it faults.
  test::guarded_bytes text(6);
  memcpy(text.data, "abc\0d", 6);
  text.data[5] = '\0';
  test::output.clear();
  put_text(reinterpret_cast<const char *>(text.data + 4));
  put_text(reinterpret_cast<const char *>(text.data));
  put_text("");
  EXPECT_EQ("dabc", test::output);
}

}  // namespace

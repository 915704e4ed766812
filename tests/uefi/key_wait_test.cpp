// The key wait with a time limit, on the simulated firmware: one timer event,
// closed on every path after its creation.
#include "uefi/key_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/console.h"
#include "uefi/system_table.h"

namespace {

// Tests of wait_for_key_or_timeout, which creates a timer event, arms it, waits for either the key
// or the timer, reads the key if there is one and closes the timer. The tests compare the
// firmware's call log with that sequence.
class KeyWaitTest : public sim::firmware_test {};

constexpr EFI_INPUT_KEY untouched = {0xAAAA, 0xBBBB};

// Lists the logged calls in order. Comparing the whole list also rules out extra calls, such as a
// second CloseEvent.
std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const sim::call &c : sim::calls()) names.push_back(c.name);
  return names;
}

void expect_key(const EFI_INPUT_KEY &key, const EFI_INPUT_KEY &expected) {
  EXPECT_EQ(key.ScanCode, expected.ScanCode);
  EXPECT_EQ(key.UnicodeChar, expected.UnicodeChar);
}

TEST_F(KeyWaitTest, NoConInCreatesNoEvent) {
  sim::setup s = sim::default_setup();
  s.console_in = false;
  // The changed setup takes effect only through this reset. With no console input the function
  // must return before creating anything that would need closing.
  sim::reset(s);
  EFI_INPUT_KEY key = untouched;
  EXPECT_EQ(wait_for_key_or_timeout(10000000, &key), EFI_UNSUPPORTED);
  EXPECT_TRUE(sim::calls().empty());
  expect_key(key, untouched);
}

TEST_F(KeyWaitTest, KeyStrokeIsRead) {
  sim::queue_key({0x0017, u'q'});
  EFI_INPUT_KEY key = untouched;
  EXPECT_EQ(wait_for_key_or_timeout(10000000, &key), EFI_SUCCESS);
  expect_key(key, {0x0017, u'q'});
  EXPECT_EQ(call_names(), (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent",
                                                    "ReadKeyStroke", "CloseEvent"}));
}

// No key is queued, so the timer ends the wait and ReadKeyStroke must not be called.
TEST_F(KeyWaitTest, TimeoutLeavesTheKeyUntouched) {
  EFI_INPUT_KEY key = untouched;
  EXPECT_EQ(wait_for_key_or_timeout(10000000, &key), EFI_TIMEOUT);
  expect_key(key, untouched);
  EXPECT_EQ(call_names(),
            (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}));
}

TEST_F(KeyWaitTest, TimerIsRelativeIn100NanosecondUnits) {
  // The largest value needs a 64-bit product: 0xFFFFFFFF x 10 is 42,949,672,950, which would wrap
  // to 4,294,967,286 in 32 bits. A limit of 0 still goes through the same timer calls.
  for (uint32_t microseconds : {0u, 10000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(microseconds);
    // Each pass expects exactly one call of each kind, so the log has to start empty.
    sim::clear_calls();
    EFI_INPUT_KEY key = untouched;
    wait_for_key_or_timeout(microseconds, &key);

    const std::vector<sim::call> create = sim::calls_named("CreateEvent");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].args[0], EVT_TIMER);
    EXPECT_EQ(create[0].args[1], 0u);  // notify priority
    EXPECT_EQ(create[0].args[2], 0u);  // no notification function
    EXPECT_EQ(create[0].args[3], 0u);  // no context

    const std::vector<sim::call> timer = sim::calls_named("SetTimer");
    ASSERT_EQ(timer.size(), 1u);
    EXPECT_EQ(timer[0].args[1], TimerRelative);
    EXPECT_EQ(timer[0].args[2], uint64_t{microseconds} * 10);

    const std::vector<sim::call> wait = sim::calls_named("WaitForEvent");
    ASSERT_EQ(wait.size(), 1u);
    EXPECT_EQ(wait[0].args[0], 2u);
    // The key event first, so that index 0 means a key.
    EXPECT_EQ(
        wait[0].inputs,
        (std::vector<uint64_t>{reinterpret_cast<uintptr_t>(sim::system_table()->ConIn->WaitForKey),
                               timer[0].args[0]}));

    const std::vector<sim::call> close = sim::calls_named("CloseEvent");
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].args[0], timer[0].args[0]);  // the timer event
  }
}

TEST_F(KeyWaitTest, FailingCallsAreReportedAndTheTimerClosed) {
  struct Case {
    const char *failing;
    EFI_STATUS status;
    std::vector<std::string> calls;
  };
  // If CreateEvent fails there is no event to close. Each later failure must still end in
  // CloseEvent, and the failing call's status is the one returned.
  const Case cases[] = {
      {"CreateEvent", EFI_OUT_OF_RESOURCES, {"CreateEvent"}},
      {"SetTimer", EFI_INVALID_PARAMETER, {"CreateEvent", "SetTimer", "CloseEvent"}},
      {"WaitForEvent", EFI_UNSUPPORTED, {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}},
      {"ReadKeyStroke",
       EFI_DEVICE_ERROR,
       {"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failing);
    sim::reset();
    // The queued key is what lets the last case reach ReadKeyStroke; a timeout would skip it.
    sim::queue_key({0, u'k'});
    sim::fail_call(c.failing, 1, c.status);
    EFI_INPUT_KEY key = untouched;
    EXPECT_EQ(wait_for_key_or_timeout(1000, &key), c.status);
    EXPECT_EQ(call_names(), c.calls);
  }
}

}  // namespace

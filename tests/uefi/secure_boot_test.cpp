// The Secure Boot state from the firmware's variables.
#include "uefi/secure_boot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/system_table.h"

namespace {

// Sets up to three firmware variables, asks query_secure_boot_state() for its verdict, and checks
// the verdict, the printed line and how far the reading went. SecureBoot and SetupMode settle most
// cases; MokSBStateRT is read only when these two leave Secure Boot on, and can then turn the
// verdict to disabled. Each table row is one combination, run by a single parameterised test.
struct variable {
  std::vector<uint8_t> data;
  uint32_t attributes = 0x6;  // boot-service and runtime access, volatile
};

struct state_case {
  const char *name;
  // An empty optional means that the variable does not exist, which is different from one that
  // holds zero.
  std::optional<variable> secure_boot, setup_mode, mok_state;
  secure_boot_state expected;
  const char *printed;
  // Whether the decision is expected to get as far as reading MokSBStateRT.
  bool mok_read;
};

constexpr const char *enabled_line = "EFI stub: UEFI Secure Boot is enabled.\r\n";

class secure_boot_test : public sim::firmware_test,
                         public ::testing::WithParamInterface<state_case> {};

TEST_P(secure_boot_test, Decides) {
  const state_case &c = GetParam();
  // Only the data is passed on for SecureBoot and SetupMode; attributes given in a row matter for
  // MokSBStateRT alone.
  if (c.secure_boot) sim::set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->data);
  if (c.setup_mode) sim::set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->data);
  if (c.mok_state) {
    sim::set_variable(u"MokSBStateRT", mok_state_vendor_guid, c.mok_state->data,
                      c.mok_state->attributes);
  }
  EXPECT_EQ(query_secure_boot_state(), c.expected);
  EXPECT_EQ(sim::console_text(), c.printed);
  bool mok_read = false;
  for (const sim::call &call : sim::calls_named("GetVariable")) {
    // The size passed in with each read is one byte, so a two-byte variable does not fit and the
    // read fails. For SecureBoot that makes the state unknown; for MokSBStateRT it leaves Secure
    // Boot enabled.
    EXPECT_EQ(call.inputs.at(0), 1u) << "every read asks for one byte";
    if (call.text == u"MokSBStateRT") mok_read = true;
  }
  EXPECT_EQ(mok_read, c.mok_read);
}

const variable on{{1}};
// Present with one zero byte, not absent.
const variable off{{0}};

// The variables are not judged alike. SecureBoot counts as on for 2 as well as 1, while SetupMode
// disables only at exactly 1. MokSBStateRT disables only as a single byte of 1 without the
// non-volatile attribute: 0x7 is the default 0x6 plus that bit 0x1, and the verdict stays enabled.
INSTANTIATE_TEST_SUITE_P(
    secure_boot, secure_boot_test,
    ::testing::Values(
        state_case{"NoVariable", {}, {}, {}, secure_boot_state::secure_boot_disabled, "", false},
        state_case{"Off", off, {}, {}, secure_boot_state::secure_boot_disabled, "", false},
        state_case{"SetupMode", on, on, {}, secure_boot_state::secure_boot_disabled, "", false},
        state_case{"SetupModeTwo",
                   on,
                   variable{{2}},
                   {},
                   secure_boot_state::secure_boot_enabled,
                   enabled_line,
                   true},
        state_case{"OnWithoutMok",
                   on,
                   off,
                   {},
                   secure_boot_state::secure_boot_enabled,
                   enabled_line,
                   true},
        state_case{"NoSetupModeVariable",
                   on,
                   {},
                   {},
                   secure_boot_state::secure_boot_enabled,
                   enabled_line,
                   true},
        state_case{"ValueTwoIsOn",
                   variable{{2}},
                   off,
                   {},
                   secure_boot_state::secure_boot_enabled,
                   enabled_line,
                   true},
        state_case{"VolatileMokOne", on, off, on, secure_boot_state::secure_boot_disabled, "",
                   true},
        state_case{"NonVolatileMokOne", on, off, variable{{1}, 0x7},
                   secure_boot_state::secure_boot_enabled, enabled_line, true},
        state_case{"VolatileMokZero", on, off, off, secure_boot_state::secure_boot_enabled,
                   enabled_line, true},
        state_case{"VolatileMokTwo", on, off, variable{{2}}, secure_boot_state::secure_boot_enabled,
                   enabled_line, true},
        state_case{"MokTooLong", on, off, variable{{1, 0}}, secure_boot_state::secure_boot_enabled,
                   enabled_line, true},
        state_case{"TwoBytes",
                   variable{{1, 0}},
                   {},
                   {},
                   secure_boot_state::secure_boot_unknown,
                   "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n",
                   false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// The stub's globals that tests change, set back to their load-time values
// before each test (sim::firmware_test does it).
#pragma once

void reset_stub_state();

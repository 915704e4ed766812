/*
 * Overwrites globals from several stub headers by plain assignment, so one test's values do not
 * leak into the next.
 */
#include "tests/uefi/sim/stub_state.h"

#include "uefi/boot_options.h"
#include "uefi/console.h"
#include "uefi/cpu_mode_record.h"
#include "uefi/firmware_properties.h"
#include "uefi/framebuffer_request.h"
#include "uefi/kernel_placement.h"
#include "uefi/runtime_virtual_base.h"
#include "uefi/system_table.h"

// Nulls firmware_system_table too, so set that pointer after this call, not before. The literals
// must be kept equal to the globals' own initializers by hand.
void reset_stub_state() {
  firmware_system_table = nullptr;
  runtime_data_nx_flag = 0;
  runtime_virtual_base = default_runtime_virtual_base;
  boot_option_flags = {1, 0, 0, 0};
  framebuffer_request = {};
  message_threshold = 7;
  cpu_mode_record_address = nullptr;
  fixed_kernel_placement = 0;
}

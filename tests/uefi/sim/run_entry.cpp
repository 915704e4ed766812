// run_entry() on its own, so that tests of single steps link without the
// stub's entry point.
#include "tests/uefi/sim/firmware.h"

namespace sim {

EFI_STATUS run_entry() {
  try {
    return uefi_image_entry(image_handle(), system_table());
  } catch (const handed_over &) {
    return EFI_SUCCESS;
  }
}

}  // namespace sim

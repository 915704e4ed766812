// The host stand-in for the boot image's re-entry point: it records what the
// stub hands over and leaves the stub by throwing sim::handed_over.
#include "boot/handover.h"

#include "tests/uefi/sim/firmware_internal.h"

namespace sim {
namespace {

handover &record() {
  static handover last;
  return last;
}

}  // namespace

namespace detail {

void clear_handover() { record() = handover{}; }

}  // namespace detail

const handover &last_handover() { return record(); }

}  // namespace sim

extern "C" void stub_handover_entry(uint32_t kernel_destination, uint32_t devicetree_address,
                                    uint32_t devicetree_size) {
  sim::handover &h = sim::record();
  h.entered = true;
  h.r0 = kernel_destination;
  h.r1 = devicetree_address;
  h.r2 = devicetree_size;
  throw sim::handed_over{};
}

// The boot image's re-entry point (boot/entry.S), where the UEFI stub
// continues on the boot-loader road once boot services are gone: r0 the
// kernel destination, r1 the devicetree, r2 its size in bytes. It does not
// return.
#pragma once

#include "common/freestanding.h"

extern "C" [[noreturn]] void stub_handover_entry(uint32_t kernel_destination,
                                                 uint32_t devicetree_address,
                                                 uint32_t devicetree_size);

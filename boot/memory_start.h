// The start of RAM on the boot-loader road, from the devicetree that the boot
// loader passes in r2. Both functions are called from the entry code before
// the GOT fix-up and the BSS clear: they use only their arguments, the stack
// and read-only data reached relative to the code.
#pragma once

#include "common/freestanding.h"

// The guess (the image's running address rounded down to 128 MiB) when a
// memory bank of the devicetree holds it; else the lowest bank start rounded
// up to 2 MiB; the guess when devicetree is 0, not 4-byte aligned, not a
// devicetree with a consistent header, its root cell counts are not 1 or 2,
// it names no usable bank, or rounding up would pass 4 GiB.
extern "C" uint32_t find_memory_start(uint32_t guess, uint32_t devicetree);

// The first cell of the root's property name ("#address-cells" or
// "#size-cells"); 1 when the root or the property is missing or the value is
// shorter than one cell.
extern "C" uint32_t root_cell_count(const void *devicetree, const char *name);

// The devicetree that the kernel receives on the UEFI road. It is built in
// the last boot step that runs while boot services are available
// (prepare_devicetree_and_leave_services, exit_boot_services.h).
#pragma once

#include "uefi/efi/efi_types.h"

// Pages of the new tree (EfiLoaderData, below 4 GiB), whatever its packed size.
constexpr uint32_t devicetree_buffer_size = 0x200000;

// Builds the kernel's devicetree in the devicetree_buffer_size bytes at fdt:
// a copy of the tree at source (fdt_open_into), or, when source is null, an
// empty tree whose root gets "#address-cells" and "#size-cells" of 2. Its
// memory-reservation block is emptied; every other node and property of the
// source stays as it was, except in /chosen (added when missing), where these
// are set, in this order, big-endian:
//   "bootargs"                   cmdline with its NUL; only for a non-empty cmdline
//   "quorvel,initrd-start"       8 bytes, initrd_address; only when initrd_size != 0
//   "quorvel,initrd-end"         8 bytes, initrd_address + initrd_size; likewise
//   "quorvel,uefi-system-table"  8 bytes, firmware_system_table
//   "quorvel,uefi-mmap-start"    8 bytes  } placeholders of 0xFF bytes, filled
//   "quorvel,uefi-mmap-size"     4 bytes  } in place with the final memory
//   "quorvel,uefi-mmap-desc-size" 4 bytes } map's address and geometry
//   "quorvel,uefi-mmap-desc-ver" 4 bytes  }
// The tree is then packed: its totalsize is what the kernel is handed.
//
// A source_size of 0 skips the truncation test; otherwise a source_size below
// the header's 40 bytes is an invalid header (no byte past the source is
// read) and one below the source's totalsize a truncated tree. The source is
// neither changed nor released. Returns false when the tree cannot be built,
// after level 3 "ERROR: Device Tree header not valid!" or "ERROR: Truncated
// device tree! foo!" for a bad source (nothing for a copy, empty tree, /chosen
// or property that failed); the caller reports the failure itself.
bool build_kernel_devicetree(void *fdt, uint64_t initrd_address, uint64_t initrd_size,
                             const char *cmdline, const void *source, uint32_t source_size);

// The devicetree that the kernel receives on the UEFI road, and the last boot
// step that runs while boot services are available.
#pragma once

#include "uefi/efi_types.h"

// Pages of the new tree (EfiLoaderData, below 4 GiB), whatever its packed size.
constexpr uint32_t devicetree_buffer_size = 0x200000;

// Builds the kernel's devicetree, leaves boot services and installs the
// runtime virtual map (exit_boot_services.h).
//
// The tree: a copy of the tree at source_tree (fdt_open_into), or, when
// source_tree is 0, an empty tree whose root gets "#address-cells" and
// "#size-cells" of 2. Its memory-reservation block is emptied; every other
// node and property of the source stays as it was, except in /chosen (added
// when missing), where these are set, in this order, big-endian:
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
// devicetree_out receives the new tree's address as soon as its pages are
// allocated; after a failure it names released pages. A source_size of 0
// skips the truncation test (a source_size below the source's totalsize
// fails); a source_size below the header's 40 bytes is an invalid header,
// since no byte past the source is read. The source tree is neither changed
// nor released.
//
// Memory: the first memory-map snapshot's pool buffer becomes the runtime
// map given to SetVirtualAddressMap; the final snapshot's buffer is the
// kernel's memory map. On success both, and the tree's 2 MiB of pages, stay
// allocated for the kernel.
//
// Results, with the level-3 messages printed before them:
// - EFI_SUCCESS: tree complete, boot services left, virtual map dealt with.
// - the first snapshot's status: "ERROR: Unable to retrieve UEFI memory map."
// - EFI_LOAD_ERROR, with the first map buffer freed:
//   "ERROR: Unable to allocate memory for new device tree." (no pages held);
//   "ERROR: Device Tree header not valid!" or "ERROR: Truncated device tree!
//   foo!", then "ERROR: Unable to construct new device tree." (also alone,
//   for a failed copy, empty tree, /chosen or property), with the tree's pages
//   released; "ERROR: Exit boot services failed." when the exit failed before
//   ExitBootServices was called, with the tree's pages released.
// - *exit_attempted is true once ExitBootServices has been called. A failure
//   after that call returns EFI_LOAD_ERROR too, but prints nothing and
//   releases nothing: boot services may already be gone, so the caller must
//   return to the firmware at once, without printing or freeing.
EFI_STATUS prepare_devicetree_and_leave_services(EFI_HANDLE image_handle, uint32_t *devicetree_out,
                                                 uint64_t initrd_address, uint64_t initrd_size,
                                                 const char *cmdline, uint32_t source_tree,
                                                 uint32_t source_size, bool *exit_attempted);

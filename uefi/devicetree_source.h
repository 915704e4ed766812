// Where the kernel's devicetree comes from: the "dtb=" files, else the
// firmware's own devicetree configuration table, else none.
#pragma once

#include "uefi/efi/efi_dtb_table.h"
#include "uefi/efi/efi_types.h"

// The address of the firmware's devicetree (the EFI_DTB_TABLE_GUID table), or
// 0 when there is none (silently) or its header fails fdt_check_header (level
// 3 "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ..."). Only
// when an address is returned is its totalsize stored in *size. The tree
// belongs to the firmware: it is neither copied nor freed.
uint32_t devicetree_from_config_table(uint32_t *size);

// The tree the kernel's devicetree is made from, into *fdt_addr and
// *fdt_size: the "dtb=" files' pages when files_addr is not 0 (level 6 "Using
// DTB from command line"), else the firmware's table (level 6 "Using DTB from
// configuration table"), else 0, for an empty tree (level 6 "Generating empty
// DTB"). *fdt_size is written only when a tree is found.
void choose_devicetree_source(uint32_t files_addr, uint32_t files_size, uint32_t *fdt_addr,
                              uint32_t *fdt_size);

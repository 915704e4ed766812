// The memory-reservation table: the empty list published for the kernel, in
// which it chains the memory it reserves for itself. The last step before the
// devicetree is built.
#pragma once

#include "uefi/efi/efi_types.h"

// 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2
constexpr EFI_GUID memreserve_table_guid = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// The memory-reservation table: the head of a list in which the kernel
// chains the memory it reserves for itself. What the fields come to hold is
// the kernel's business; the stub publishes them zero.
struct memreserve_list_head {
  uint32_t size;
  uint32_t count;
  efi_uint64 next;
};
static_assert(offsetof(memreserve_list_head, size) == 0);
static_assert(offsetof(memreserve_list_head, count) == 4);
static_assert(offsetof(memreserve_list_head, next) == 8);
static_assert(sizeof(memreserve_list_head) == 16);

// Allocates a memreserve_list_head from EfiLoaderData pool, zeroes it and
// installs it under memreserve_table_guid; once installed it stays, also when
// the boot fails later. A failed AllocatePool prints level 3 "ERROR: Failed to
// allocate memreserve entry!"; a failed InstallConfigurationTable prints level
// 3 "ERROR: Failed to install memreserve config table!" and frees the head,
// which nothing refers to then. Neither stops the boot.
void install_memreserve_table();

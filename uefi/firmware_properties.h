// Three short steps of the boot flow that prepare what the exit of boot
// services and the kernel need from the firmware's description of itself,
// run in this order after the random seed and before the devicetree:
// - read_firmware_properties: the properties tables' word on runtime data
//   protection and on SetVirtualAddressMap;
// - choose_runtime_virtual_base: where the virtual window of the runtime
//   regions starts, drawn at random only when the option flags allow it;
// - install_memreserve_table: the empty memory-reservation list published for
//   the kernel.
#pragma once

#include "uefi/efi_types.h"

// 1 when bit 0 of MemoryProtectionAttribute in the firmware's
// EFI_PROPERTIES_TABLE is set, else 0: the firmware keeps the data of its
// runtime images in regions of their own, not executable. While 1 runtime
// regions keep virtual = physical addresses in the runtime map and the
// runtime virtual base is not drawn at random. 0 at load; final after
// read_firmware_properties.
extern uint8_t runtime_data_nx_flag;

// Sets runtime_data_nx_flag from EFI_PROPERTIES_TABLE (0 without the table;
// written in both cases), then sets boot_option_flags.no_virtual_map to 1 when
// EFI_RT_PROPERTIES_TABLE's RuntimeServicesSupported lacks
// EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP. Without that table every runtime
// service counts as supported; no_virtual_map is never cleared here. Calls no
// boot service and prints nothing.
void read_firmware_properties();

// Start of the runtime regions' virtual window when it is not drawn.
constexpr uint64_t default_runtime_virtual_base = 0x20000000;

// A drawn start lies below default_runtime_virtual_base +
// runtime_virtual_base_slots x 2 MiB.
constexpr uint32_t runtime_virtual_base_slots = 1016;

// First virtual address given to runtime regions; every build of the runtime
// map during the exit of boot services starts from it.
// default_runtime_virtual_base at load; final after
// choose_runtime_virtual_base.
extern uint64_t runtime_virtual_base;

// size random bytes into buffer from the firmware's EFI_RNG_PROTOCOL, by its
// default algorithm. Returns LocateProtocol's status when it fails (buffer
// untouched), else GetRNG's status: EFI_SUCCESS when the bytes were written.
// Prints nothing.
EFI_STATUS read_rng_bytes(UINTN size, void *buffer);

// Leaves runtime_virtual_base unchanged while
// boot_option_flags.no_random_placement or runtime_data_nx_flag is set (then
// no random bytes are asked for), and when read_rng_bytes fails. Otherwise
// takes 4 random bytes as a little-endian r and sets runtime_virtual_base to
// default_runtime_virtual_base + ((r x runtime_virtual_base_slots) >> 11):
// the fraction r / 2^32 of runtime_virtual_base_slots x 2 MiB. Prints nothing.
void choose_runtime_virtual_base();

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

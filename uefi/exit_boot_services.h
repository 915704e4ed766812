// The end of the stub's use of boot services: the final memory map, the
// virtual addresses of the runtime regions, the memory-map properties of the
// kernel's devicetree, ExitBootServices with one retry, and afterwards the
// runtime services' virtual map.
//
// Three stages, each with its own rules:
// - boot services available: until the first ExitBootServices call;
// - after an ExitBootServices that failed: boot services may be shut down in
//   part, so only GetMemoryMap and ExitBootServices are called, nothing is
//   printed, allocated or freed, and a failure goes straight back to the
//   firmware;
// - after a successful ExitBootServices: only SetVirtualAddressMap
//   (install_runtime_virtual_map).
#pragma once

#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_types.h"
#include "uefi/memory_map.h"

// The last boot step under boot services: builds the kernel's devicetree
// (build_kernel_devicetree, devicetree_for_kernel.h) in 2 MiB of EfiLoaderData
// pages below 4 GiB, leaves boot services (exit_boot_services_with_retry with
// exit_services_map_callback) and installs the runtime virtual map
// (install_runtime_virtual_map).
//
// devicetree_out receives the new tree's address as soon as its pages are
// allocated; after a failure it names released pages. source_tree is the
// chosen devicetree (0: an empty tree), source_size the size that came with it
// (0: unknown).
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
//   build_kernel_devicetree's message if any, then "ERROR: Unable to
//   construct new device tree.", with the tree's pages released; "ERROR: Exit
//   boot services failed." when the exit failed before ExitBootServices was
//   called, with the tree's pages released.
// - *exit_attempted is true once ExitBootServices has been called. A failure
//   after that call returns EFI_LOAD_ERROR too, but prints nothing and
//   releases nothing: boot services may already be gone, so the caller must
//   return to the firmware at once, without printing or freeing.
EFI_STATUS prepare_devicetree_and_leave_services(EFI_HANDLE image_handle, uint32_t *devicetree_out,
                                                 uint64_t initrd_address, uint64_t initrd_size,
                                                 const char *cmdline, uint32_t source_tree,
                                                 uint32_t source_size, bool *exit_attempted);

// What exit_services_map_callback works on, built by the devicetree step
// before the final snapshot.
struct exit_services_context {
  // Copies of the final map's runtime descriptors, for SetVirtualAddressMap:
  // the first snapshot's pool buffer, which exists before the final snapshot
  // so that nothing is allocated between a snapshot and ExitBootServices.
  EFI_MEMORY_DESCRIPTOR *runtime_map;
  uint32_t *runtime_count;  // descriptors in runtime_map
  void *new_fdt;            // the packed kernel devicetree with its placeholders
  // Bytes of runtime_map: the first snapshot's buffer size, saved before the
  // final snapshot overwrites the request's buff_size.
  uint32_t runtime_capacity;
};

// Run after each snapshot of the final map, before ExitBootServices; a
// non-zero status stops the exit. It must allocate nothing and call no boot
// service: it also runs after an ExitBootServices call that failed.
typedef EFI_STATUS (*exit_services_callback)(const memory_map_request *request, void *context);

// Takes the final memory map and leaves boot services. request has all six
// fields non-null; context is handed to callback unchanged.
//  1. With boot_option_flags.stop_pci_dma set, stop_pci_bus_mastering first.
//  2. snapshot_memory_map(request) into a new pool buffer (*request->map);
//     its failure is returned.
//  3. callback; on failure the final map buffer is freed and the status
//     returned.
//  4. ExitBootServices with *request->map_key. *exit_attempted is set to
//     true just before this call and never cleared. Any status but
//     EFI_INVALID_PARAMETER (a stale map key) is returned.
//  5. One retry into the same buffer, without allocating: *map_size is set to
//     *buff_size and GetMemoryMap fills the request's variables again; then
//     the callback, then ExitBootServices once more, whose status is
//     returned. Failures of the retry are returned as they are and free
//     nothing.
// Prints nothing itself (stop_pci_bus_mastering prints its own errors).
// After a failure with *exit_attempted true the caller may use no boot
// service but GetMemoryMap and ExitBootServices: the final map buffer stays
// allocated then.
EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, const memory_map_request *request,
                                         void *context, exit_services_callback callback,
                                         bool *exit_attempted);

// The callback of the devicetree step; context is an exit_services_context.
// Rebuilds the runtime map from the final map (build_runtime_virtual_map),
// then writes in place into the tree's /chosen, big-endian:
//   "quorvel,uefi-mmap-start"      8 bytes  address of the final map buffer
//   "quorvel,uefi-mmap-size"       4 bytes  *map_size (bytes of descriptors)
//   "quorvel,uefi-mmap-desc-size"  4 bytes  *desc_size
//   "quorvel,uefi-mmap-desc-ver"   4 bytes  *desc_ver
// EFI_LOAD_ERROR when map_walkable refuses the map (against *buff_size), when
// its runtime descriptors do not fit runtime_capacity, when
// /chosen is missing or a placeholder has another length (the properties
// before it are written then); else EFI_SUCCESS. Allocates nothing, calls no
// firmware service, prints nothing.
EFI_STATUS exit_services_map_callback(const memory_map_request *request, void *context);

// Gives every runtime descriptor (EFI_MEMORY_RUNTIME set; no other attribute
// nor the type is looked at) of the map_size bytes at map, in map order, its
// VirtualStart, and copies each whole (desc_size bytes) to runtime_map:
// - no_virtual_map set: VirtualStart = PhysicalStart, nothing copied;
// - runtime_data_nx_flag set: VirtualStart = PhysicalStart, copied;
// - otherwise from a base that starts at runtime_virtual_base on every call:
//   the region from its start rounded down to 64 KiB to its end is placed at
//   the base rounded up to 2 MiB (regions of 2 MiB or more that start on a
//   2 MiB boundary) or 64 KiB (all others), keeping the start's offset in its
//   64 KiB; the base then moves past the region.
// *runtime_count starts at 0 and counts the copies. Returns false, with the
// descriptor that did not fit neither changed nor copied, when a copy would
// pass runtime_capacity bytes; true otherwise. The map must be one that
// map_walkable accepts.
bool build_runtime_virtual_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN desc_size,
                               EFI_MEMORY_DESCRIPTOR *runtime_map, uint32_t *runtime_count,
                               uint32_t runtime_capacity);

// Runs after a successful ExitBootServices and calls nothing but
// SetVirtualAddressMap. With no_virtual_map set it calls nothing. Otherwise
// SetVirtualAddressMap(*runtime_count x *desc_size, *desc_size, *desc_ver,
// runtime_map) with the geometry of the last snapshot; when that fails, every
// runtime descriptor of the final map gets VirtualStart 0, so that the kernel
// does not use addresses the firmware never took. Prints nothing.
void install_runtime_virtual_map(const memory_map_request *request,
                                 const exit_services_context *context);

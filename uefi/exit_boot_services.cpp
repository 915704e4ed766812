/*
 * Moves the machine from firmware control to the state the kernel starts in. The outer step
 * obtains every buffer first, builds the devicetree with placeholders, and then runs the exit with
 * a callback that completes both the runtime map and the placeholders from the final memory map.
 * The request's pointed-to variables carry the map's geometry and key from each snapshot to the
 * callback, the exit call and the virtual-map call. Because the exit may need a second snapshot,
 * the callback can run twice and overwrites its earlier results.
 */
#include "uefi/exit_boot_services.h"

#include "common/fdt/fdt.h"
#include "uefi/boot_options.h"
#include "uefi/console.h"
#include "uefi/devicetree_for_kernel.h"
#include "uefi/firmware_properties.h"
#include "uefi/pages.h"
#include "uefi/pci_bus_master.h"
#include "uefi/runtime_virtual_base.h"
#include "uefi/system_table.h"

namespace {

// Both alignments must be powers of two: the rounding in build_runtime_virtual_map uses alignment
// - 1 as a bit mask.
constexpr uint64_t region_alignment_small = 0x10000;   // 64 KiB
constexpr uint64_t region_alignment_large = 0x200000;  // 2 MiB

bool is_runtime(const EFI_MEMORY_DESCRIPTOR &d) { return (d.Attribute & EFI_MEMORY_RUNTIME) != 0; }

// Devicetree numbers are big-endian, hence the conversion. The property must already exist with 4
// bytes; returns 0 on success.
int set_inplace_be32(void *fdt, int node, const char *name, uint32_t value) {
  uint8_t bytes[4];
  qv::fdt32_st(bytes, value);
  return qv::fdt_setprop_inplace(fdt, node, name, bytes, sizeof(bytes));
}

}  // namespace

EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, const memory_map_request *request,
                                         void *context, exit_services_callback callback,
                                         bool *exit_attempted) {
  EFI_BOOT_SERVICES *bs = boot_services();

  // Boot services fully available.
  if (boot_option_flags.stop_pci_dma) stop_pci_bus_mastering();
  // Taken after the PCI step, since a change to the memory map made there would leave an earlier
  // key stale.
  EFI_STATUS status = snapshot_memory_map(request);
  if (status != EFI_SUCCESS) return status;
  status = callback(request, context);
  if (status != EFI_SUCCESS) {
    // Freeing is still allowed here because ExitBootServices has not been called yet.
    bs->FreePool(*request->map);
    return status;
  }
  *exit_attempted = true;
  status = bs->ExitBootServices(image_handle, *request->map_key);
  // Success leaves here too; only a stale key goes on to the retry.
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map key was stale. Boot services may already be partly shut down:
  // nothing but GetMemoryMap and ExitBootServices from here, into the buffer
  // already held, whose spare slots leave room for a map that has grown.
  *request->map_size = *request->buff_size;
  status = bs->GetMemoryMap(request->map_size, *request->map, request->map_key, request->desc_size,
                            request->desc_ver);
  if (status != EFI_SUCCESS) return status;
  // The new map may differ in size and content, so the runtime map and the tree's properties from
  // the first pass must be replaced.
  status = callback(request, context);
  if (status != EFI_SUCCESS) return status;
  return bs->ExitBootServices(image_handle, *request->map_key);
}

EFI_STATUS exit_services_map_callback(const memory_map_request *request, void *context) {
  const auto *exit = static_cast<const exit_services_context *>(context);
  EFI_MEMORY_DESCRIPTOR *map = *request->map;
  const UINTN map_size = *request->map_size;
  const UINTN desc_size = *request->desc_size;
  // Checked before any descriptor is read, because the walk trusts map_size and desc_size for its
  // bounds and stride.
  if (!map_walkable(map_size, desc_size, *request->buff_size)) return EFI_LOAD_ERROR;
  if (!build_runtime_virtual_map(map, map_size, desc_size, exit->runtime_map, exit->runtime_count,
                                 exit->runtime_capacity)) {
    return EFI_LOAD_ERROR;
  }

  void *fdt = exit->new_fdt;
  // One lookup serves all four writes: replacing values in place moves nothing in the tree, so the
  // node offset stays valid.
  const int node = qv::fdt_path_offset(fdt, "/chosen");
  if (node < 0) return EFI_LOAD_ERROR;
  uint8_t start[8];
  qv::fdt32_st(start, 0);
  // The address fills the low half of the 64-bit value: 0x9E5F1018 is stored as 00 00 00 00 9E 5F
  // 10 18.
  qv::fdt32_st(start + 4, reinterpret_cast<uintptr_t>(map));
  if (qv::fdt_setprop_inplace(fdt, node, "quorvel,uefi-mmap-start", start, sizeof(start)) != 0 ||
      set_inplace_be32(fdt, node, "quorvel,uefi-mmap-size", map_size) != 0 ||
      set_inplace_be32(fdt, node, "quorvel,uefi-mmap-desc-size", desc_size) != 0 ||
      set_inplace_be32(fdt, node, "quorvel,uefi-mmap-desc-ver", *request->desc_ver) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

bool build_runtime_virtual_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN desc_size,
                               EFI_MEMORY_DESCRIPTOR *runtime_map, uint32_t *runtime_count,
                               uint32_t runtime_capacity) {
  // Every build starts from the same base, so a rebuild after the retry
  // gives the same addresses for the same map.
  uint64_t base = runtime_virtual_base;
  // Counts bytes, while *runtime_count counts descriptors.
  uint32_t used = 0;
  *runtime_count = 0;
  for (UINTN offset = 0; offset < map_size; offset += desc_size) {
    // Addressed by byte offset, since desc_size may be larger than the structure and array
    // indexing would then miss the next descriptor.
    const EFI_MEMORY_DESCRIPTOR d = read_descriptor(map, offset);
    if (!is_runtime(d)) continue;
    if (boot_option_flags.no_virtual_map) {
      write_virtual_start(map, offset, d.PhysicalStart);
      continue;
    }
    // used never exceeds runtime_capacity, so the subtraction cannot wrap. With 96 bytes and
    // 48-byte descriptors, two fit and a third is refused at 96 - 96 = 0.
    if (runtime_capacity - used < desc_size) return false;

    if (runtime_data_nx_flag) {
      // Firmware that splits its runtime images into separately protected
      // regions relies on their relative placement: keep them 1:1.
      write_virtual_start(map, offset, d.PhysicalStart);
    } else {
      const uint64_t start = d.PhysicalStart;
      // Includes the gap below the start down to 64 KiB. Five 4 KiB pages at 0x9F7F3000 give
      // 0x9F7F8000 - 0x9F7F0000 = 0x8000: an offset of 0x3000 plus 0x5000 bytes.
      const uint64_t size = start + d.NumberOfPages * EFI_PAGE_SIZE - (start & ~0xFFFFull);
      const uint64_t alignment =
          size >= region_alignment_large && start % region_alignment_large == 0
              ? region_alignment_large
              : region_alignment_small;
      // Rounds up and leaves an aligned base alone. For 2 MiB, 0x20010000 becomes 0x20200000, and
      // 0x20200000 stays as it is.
      base = ((base - 1) | (alignment - 1)) + 1;
      write_virtual_start(map, offset, base + (start & 0xFFFF));
      base += size;
    }
    // Copied after VirtualStart is written, so the firmware's copy and the kernel's map agree.
    qv::memcpy(reinterpret_cast<uint8_t *>(runtime_map) + used,
               reinterpret_cast<const uint8_t *>(map) + offset, desc_size);
    used += desc_size;
    *runtime_count += 1;
  }
  return true;
}

EFI_STATUS prepare_devicetree_and_leave_services(EFI_HANDLE image_handle, uint32_t *devicetree_out,
                                                 uint64_t initrd_address, uint64_t initrd_size,
                                                 const char *cmdline, uint32_t source_tree,
                                                 uint32_t source_size, bool *exit_attempted) {
  *exit_attempted = false;
  EFI_MEMORY_DESCRIPTOR *runtime_map = nullptr;
  EFI_MEMORY_DESCRIPTOR *final_map = nullptr;
  UINTN map_size = 0;
  UINTN desc_size = 0;
  uint32_t desc_ver = 0;
  UINTN map_key = 0;
  UINTN buff_size = 0;
  // The request holds pointers to these locals, so each snapshot updates them and the later steps
  // see the new values.
  memory_map_request request = {&runtime_map, &map_size, &desc_size,
                                &desc_ver,    &map_key,  &buff_size};

  // Taken only for its buffer, which holds the runtime map later: the final
  // snapshot and ExitBootServices must have no allocation between them.
  EFI_STATUS status = snapshot_memory_map(&request);
  if (status != EFI_SUCCESS) {
    console_message(LEVEL_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  const uint32_t runtime_capacity = buff_size;
  console_message(LEVEL_INFO "Exiting boot services...\n");
  // Redirects the next snapshot to final_map, so the pointer to the first buffer is kept for the
  // runtime map.
  request.map = &final_map;

  EFI_BOOT_SERVICES *bs = boot_services();
  status = alloc_pages_below(devicetree_buffer_size, devicetree_out, 0xFFFFFFFF);
  if (status != EFI_SUCCESS) {
    console_message(LEVEL_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    bs->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }
  const uint32_t tree_address = *devicetree_out;
  void *fdt = reinterpret_cast<void *>(static_cast<uintptr_t>(tree_address));

  // Must come before the final snapshot: the callback only fills in placeholders that already
  // exist in the tree.
  if (!build_kernel_devicetree(fdt, initrd_address, initrd_size, cmdline,
                               reinterpret_cast<const void *>(static_cast<uintptr_t>(source_tree)),
                               source_size)) {
    console_message(LEVEL_ERROR "ERROR: Unable to construct new device tree.\n");
    release_pages(devicetree_buffer_size, tree_address);
    bs->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }

  uint32_t runtime_count = 0;
  // Shared by the callback, which fills the runtime map and its count, and by
  // install_runtime_virtual_map, which passes them to the firmware.
  exit_services_context context = {runtime_map, &runtime_count, fdt, runtime_capacity};
  status = exit_boot_services_with_retry(image_handle, &request, &context,
                                         exit_services_map_callback, exit_attempted);
  if (status != EFI_SUCCESS) {
    // After a failed ExitBootServices the console and the memory services
    // may be gone; what is held stays held.
    if (*exit_attempted) return EFI_LOAD_ERROR;
    console_message(LEVEL_ERROR "ERROR: Exit boot services failed.\n");
    release_pages(devicetree_buffer_size, tree_address);
    bs->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }

  // Boot services are gone.
  install_runtime_virtual_map(&request, &context);
  return EFI_SUCCESS;
}

// Boot services are gone when this runs: only the runtime services remain.
void install_runtime_virtual_map(const memory_map_request *request,
                                 const exit_services_context *context) {
  if (boot_option_flags.no_virtual_map) return;
  const UINTN desc_size = *request->desc_size;
  // The size is given in bytes: three descriptors of 48 bytes make 144.
  const EFI_STATUS status = firmware_system_table->RuntimeServices->SetVirtualAddressMap(
      *context->runtime_count * desc_size, desc_size, *request->desc_ver, context->runtime_map);
  if (status == EFI_SUCCESS) return;

  // The map was found walkable by the callback of the exit that succeeded.
  EFI_MEMORY_DESCRIPTOR *map = *request->map;
  // Clears the final map, the one whose address the tree gives the kernel; the copies in
  // runtime_map are left as they are.
  for (UINTN offset = 0; offset < *request->map_size; offset += desc_size) {
    if (is_runtime(read_descriptor(map, offset))) write_virtual_start(map, offset, 0);
  }
}

#include "uefi/memory_map.h"

#include "uefi/system_table.h"

namespace {

constexpr UINTN first_descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
constexpr UINTN first_descriptor_count = 32;

}  // namespace

// A descriptor size of 0 would be divided by, one below the record or off word
// alignment would read across descriptors or misaligned, a partial last
// descriptor would be read past the map, and a map above the buffer was
// written past it.
bool map_walkable(UINTN map_size, UINTN desc_size, UINTN buff_size) {
  return desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && desc_size % 4 == 0 &&
         map_size % desc_size == 0 && map_size <= buff_size;
}

EFI_MEMORY_DESCRIPTOR read_descriptor(const EFI_MEMORY_DESCRIPTOR *map, UINTN offset) {
  EFI_MEMORY_DESCRIPTOR d;
  qv::memcpy(&d, reinterpret_cast<const uint8_t *>(map) + offset, sizeof(d));
  return d;
}

void write_virtual_start(EFI_MEMORY_DESCRIPTOR *map, UINTN offset, uint64_t virtual_start) {
  qv::memcpy(
      reinterpret_cast<uint8_t *>(map) + offset + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart),
      &virtual_start, sizeof(virtual_start));
}

EFI_STATUS snapshot_memory_map(const memory_map_request *request) {
  EFI_BOOT_SERVICES *bs = boot_services();
  *request->desc_size = first_descriptor_size;
  *request->map_size = first_descriptor_count * first_descriptor_size;
  *request->buff_size = *request->map_size;
  for (;;) {
    void *buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, *request->map_size, &buffer);
    if (status != EFI_SUCCESS) return status;

    *request->desc_size = 0;
    UINTN key = 0;
    uint32_t version = 0;
    status = bs->GetMemoryMap(request->map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key,
                              request->desc_size, &version);
    if (status == EFI_SUCCESS) {
      if (!map_walkable(*request->map_size, *request->desc_size, *request->buff_size)) {
        bs->FreePool(buffer);
        return EFI_UNSUPPORTED;
      }
      if ((*request->buff_size - *request->map_size) / *request->desc_size >= map_spare_slots) {
        if (request->map_key) *request->map_key = key;
        if (request->desc_ver) *request->desc_ver = version;
        *request->map = static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer);
        return EFI_SUCCESS;
      }
    } else if (status != EFI_BUFFER_TOO_SMALL) {
      bs->FreePool(buffer);
      return status;
    }
    // Too small, or no room to spare: the pool buffer itself can split a free
    // region and add descriptors, so the next one has room beyond the map. A
    // size that would wrap could never be had, and would loop for ever.
    bs->FreePool(buffer);
    const uint64_t grown =
        uint64_t{*request->map_size} + uint64_t{map_spare_slots} * *request->desc_size;
    if (grown > UINT32_MAX) return EFI_UNSUPPORTED;
    *request->map_size = static_cast<UINTN>(grown);
    *request->buff_size = *request->map_size;
  }
}

#include "uefi/pages.h"

#include "uefi/console.h"
#include "uefi/memory_map.h"
#include "uefi/system_table.h"

namespace {

constexpr uint64_t four_gib = 0x100000000ull;

// The first place of the given size and alignment at or above minimum inside
// the descriptor that ends at or below 4 GiB, or false. The stub's addresses
// are 32-bit, so a place above 4 GiB could only be handed on truncated.
bool place_in_descriptor(const EFI_MEMORY_DESCRIPTOR &d, uint64_t size, uint64_t alignment,
                         uint32_t minimum, uint64_t *place) {
  if (d.Type != EfiConventionalMemory) return false;
  if (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
  if (d.NumberOfPages < size / EFI_PAGE_SIZE) return false;
  if (d.PhysicalStart >= four_gib) return false;
  uint64_t start = d.PhysicalStart > minimum ? d.PhysicalStart : minimum;
  start = ((start - 1) | (alignment - 1)) + 1;
  const uint64_t end = start + size;
  if (end > four_gib) return false;
  // Pages needed from PhysicalStart to the place's end, compared as a count so
  // that a huge NumberOfPages cannot overflow; a place that ends exactly at
  // the descriptor's end fits.
  const uint64_t needed = end - d.PhysicalStart;
  if (d.NumberOfPages < needed / EFI_PAGE_SIZE + (needed % EFI_PAGE_SIZE != 0 ? 1 : 0)) {
    return false;
  }
  *place = start;
  return true;
}

}  // namespace

UINTN pages_covering(uint32_t bytes) {
  return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0 ? 1 : 0);
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t limit) {
  // Below the first page's last byte no page fits, and the highest address
  // would wrap to the top of the space.
  if (limit < EFI_PAGE_SIZE - 1) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS memory = ((limit + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
  const EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                                           pages_covering(size), &memory);
  if (status == EFI_SUCCESS) *address = static_cast<uint32_t>(memory);
  return status;
}

void release_pages(uint32_t size, uint32_t address) {
  if (size == 0) return;
  boot_services()->FreePages(address, pages_covering(size));
}

EFI_STATUS allocate_pages_above(uint32_t size, uint32_t alignment, uint32_t *address,
                                uint32_t minimum) {
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  UINTN map_size = 0;
  UINTN desc_size = 0;
  UINTN buff_size = 0;
  const memory_map_request request = {&map, &map_size, &desc_size, nullptr, nullptr, &buff_size};
  EFI_STATUS status = snapshot_memory_map(&request);
  if (status != EFI_SUCCESS) return status;

  const uint64_t rounded_size = static_cast<uint64_t>(pages_covering(size)) * EFI_PAGE_SIZE;
  const uint64_t place_alignment = alignment > EFI_PAGE_SIZE ? alignment : EFI_PAGE_SIZE;
  EFI_BOOT_SERVICES *bs = boot_services();
  status = EFI_NOT_FOUND;
  for (UINTN offset = 0; offset < map_size; offset += desc_size) {
    uint64_t place = 0;
    if (!place_in_descriptor(read_descriptor(map, offset), rounded_size, place_alignment, minimum,
                             &place)) {
      continue;
    }
    // The map may be stale already (the snapshot's own buffer splits free
    // memory), so a refused place only means trying the next descriptor.
    EFI_PHYSICAL_ADDRESS memory = place;
    if (bs->AllocatePages(AllocateAddress, EfiLoaderData, rounded_size / EFI_PAGE_SIZE, &memory) ==
        EFI_SUCCESS) {
      *address = static_cast<uint32_t>(place);
      status = EFI_SUCCESS;
      break;
    }
  }
  bs->FreePool(map);
  return status;
}

EFI_STATUS relocate_image(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred, uint32_t alignment, uint32_t minimum) {
  if (!image_address || image_size == 0 || allocation_size == 0 || image_size > allocation_size) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t new_address = preferred;
  EFI_PHYSICAL_ADDRESS memory = preferred;
  EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                                     pages_covering(allocation_size), &memory);
  if (status != EFI_SUCCESS) {
    status = allocate_pages_above(allocation_size, alignment, &new_address, minimum);
    if (status != EFI_SUCCESS) {
      console_message(LEVEL_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  qv::memcpy(reinterpret_cast<void *>(new_address), reinterpret_cast<const void *>(*image_address),
             image_size);
  *image_address = new_address;
  return EFI_SUCCESS;
}

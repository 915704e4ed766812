#include "uefi/kernel_placement.h"

#include "uefi/console.h"
#include "uefi/pages.h"
#include "uefi/system_table.h"

uint8_t fixed_kernel_placement = 0;

EFI_STATUS place_kernel_image(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                              uint32_t *reserve_size, EFI_LOADED_IMAGE_PROTOCOL *) {
  uint32_t start = 0;
  const EFI_STATUS status = allocate_pages_above(kernel_request_size, EFI_PAGE_SIZE, &start, 0);
  if (status != EFI_SUCCESS) {
    console_message(LEVEL_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  uint32_t kernel_base = start & ~(kernel_alignment - 1);
  // With start 0x40003000 the base stays at 0x40000000 and the reserve begins exactly at start;
  // with 0x40004000 it would begin below start, so the base moves up to 0x40200000.
  if (start - kernel_base > kernel_base_slack) {
    kernel_base += kernel_alignment;
    console_message(LEVEL_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                    static_cast<unsigned long>(start), static_cast<unsigned long>(kernel_base));
  }
  const uint32_t reserve = kernel_base + kernel_reserve_offset;
  const uint32_t reserve_end = reserve + kernel_reserve_size;

  // reserve is never below start and reserve_end never above the
  // allocation's end: the 2 MiB beyond the reserve cover the alignment.
  EFI_BOOT_SERVICES *bs = boot_services();
  if (reserve > start) bs->FreePages(start, (reserve - start) / EFI_PAGE_SIZE);
  // A block ending at 4 GiB wraps the sum to 0, but the 32-bit subtraction still yields the right
  // tail.
  bs->FreePages(reserve_end, (start + kernel_request_size - reserve_end) / EFI_PAGE_SIZE);

  *image_addr = kernel_base + kernel_load_offset;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = kernel_reserve_size;
  console_message(LEVEL_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                  static_cast<unsigned long>(*image_addr), static_cast<unsigned long>(reserve));
  return EFI_SUCCESS;
}

uint8_t kernel_placement_movable() { return fixed_kernel_placement ^ 1; }

uint32_t initrd_limit(uint32_t image_addr) {
  const uint64_t limit = uint64_t{image_addr & ~(initrd_window_alignment - 1)} + initrd_window;
  return limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit);
}

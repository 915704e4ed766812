// Page allocation while boot services run. Pages are 4096 bytes and of type
// EfiLoaderData; sizes are in bytes and cover whole pages (rounded up).
// Addresses the stub keeps are 32-bit; the firmware gets them widened.
#pragma once

#include "uefi/efi/efi_types.h"

// Whole pages covering bytes, without the overflow of bytes + 4095.
UINTN pages_covering(uint32_t bytes);

// Pages covering size bytes, all at or below limit: the highest address asked
// for is the last byte of the page below limit + 1 (a limit that ends in 0xFFF
// is itself that byte; 0xFFFFFFFF allows all of the 32-bit space).
// EFI_SUCCESS with the start in *address; otherwise AllocatePages' status
// unchanged (EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, ...) and *address untouched.
// A limit below 0xFFF, where no page ends, is EFI_NOT_FOUND without a call.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t limit);

// Gives back the pages covering size bytes from address. Size 0 calls nothing;
// FreePages' result is not reported.
void release_pages(uint32_t size, uint32_t address);

// Pages covering size bytes at the first place in firmware order that fits in
// free conventional memory at or above minimum, aligned to alignment (a power
// of two, raised to 4096), and ending at or below 4 GiB: free memory above
// 4 GiB is skipped, as are descriptors marked EFI_MEMORY_HOT_PLUGGABLE. A
// place the firmware refuses is passed over for the next descriptor.
// EFI_SUCCESS with the start in *address; EFI_NOT_FOUND when no place fits;
// or a failed snapshot's status. *address is untouched on failure; the map
// taken for the search is freed in every case.
EFI_STATUS allocate_pages_above(uint32_t size, uint32_t alignment, uint32_t *address,
                                uint32_t minimum);

// Not called by the boot flow, which never moves the image.
// Moves an image to pages of its own: allocation_size bytes of pages at
// preferred, else through allocate_pages_above(alignment, minimum); copies
// image_size bytes from *image_address there and stores the new address in
// *image_address. The caller owns the new pages; the old image is not freed.
// EFI_INVALID_PARAMETER for a null image_address, a size of 0 or an image
// larger than the allocation; when no pages can be had, the message
// "ERROR: Failed to allocate usable memory for kernel." and
// allocate_pages_above's status, with *image_address untouched.
EFI_STATUS relocate_image(uint32_t *image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred, uint32_t alignment, uint32_t minimum);

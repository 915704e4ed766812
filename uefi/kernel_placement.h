// Where in firmware memory the kernel is decompressed and entered.
#pragma once

#include "boot/kernel_offset.h"
#include "uefi/efi/efi_loaded_image.h"
#include "uefi/efi/efi_types.h"

// Distances from kernel_base, the 2 MiB aligned base of the kernel's memory.
constexpr uint32_t kernel_request_size = 0x2200000;  // 34 MiB taken, the rest given back
constexpr uint32_t kernel_alignment = 0x200000;
constexpr uint32_t kernel_base_slack = 0x3000;  // most kernel_base may lie below the allocation
constexpr uint32_t kernel_reserve_offset = 0x3000;
constexpr uint32_t kernel_reserve_size = 0x2000000;
constexpr uint32_t kernel_load_offset = KERNEL_LOAD_OFFSET;

// Takes 34 MiB of free memory at the first place that fits, derives
// kernel_base from its start a (rounded down to 2 MiB when at most 12 KiB
// above a boundary, else up), keeps 32 MiB from kernel_base + 0x3000 as the
// reserve and gives the rest of the 34 MiB back. The stub copies nothing.
//
// EFI_SUCCESS: *image_addr = kernel_base + 0x8000 (the kernel destination),
// *image_size = 0 (the kernel lies inside the reserve), *reserve_addr and
// *reserve_size the EfiLoaderData pages the caller now owns and releases on a
// later failure. Failure: "ERROR: Unable to allocate memory for uncompressed
// kernel." and allocate_pages_above's status; the four results untouched.
// The loaded image is not consulted.
EFI_STATUS place_kernel_image(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                              uint32_t *reserve_size, EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// The initrd must end within initrd_window bytes of the kernel's start rounded
// down to initrd_window_alignment, so that the kernel finds it early.
constexpr uint32_t initrd_window_alignment = 0x400000;  // 4 MiB
constexpr uint32_t initrd_window = 0x20000000;          // 512 MiB

// The highest address the initrd's pages may reach for a kernel placed at
// image_addr; the sum saturates at 0xFFFFFFFF instead of wrapping below the
// kernel.
uint32_t initrd_limit(uint32_t image_addr);

// Boot-option byte: the kernel is to stay at a fixed address instead of being
// placed in free memory. 0 at load, and no option sets it.
extern uint8_t fixed_kernel_placement;

// fixed_kernel_placement XOR 1: 1 while the kernel may be placed anywhere.
// Not called by the boot flow, which always places the kernel in free memory.
uint8_t kernel_placement_movable();

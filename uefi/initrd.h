// The initial RAM disk, from the component that offers EFI_LOAD_FILE2_PROTOCOL
// on the fixed vendor media path initrd_media_path.
#pragma once

#include "uefi/efi/efi_load_file2.h"
#include "uefi/efi/efi_loaded_image.h"

// 5568e427-68fc-4f3d-ac74-ca555231cc68
constexpr EFI_GUID QUORVEL_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

extern const vendor_media_device_path initrd_media_path;

// Loads the initrd into EfiLoaderData pages at or below hard_limit (as
// alloc_pages_below reads a limit) and stores their start and the byte count
// of the transfer; the pages stay for the kernel. When the transfer reports
// fewer bytes than the size query, the pages past them are given back, so
// release_pages(*initrd_size, *initrd_addr) always releases all that is held
// (with 0 bytes none is, and the address stored is 0). loaded_image and
// soft_limit are not consulted.
// - a null result pointer: EFI_INVALID_PARAMETER, no firmware call;
// - no handle on the path, no LoadFile2 on it, or no pages below the limit
//   (EFI_NOT_FOUND from any of them): EFI_SUCCESS with 0 and 0: no initrd;
// - other failures of those calls: their status, results untouched;
// - a size query that does not answer EFI_BUFFER_TOO_SMALL, a failed
//   transfer, or one that reports more bytes than the query did (more than
//   the pages hold): EFI_LOAD_ERROR, pages given back, results untouched.
// On success prints level 6 "Loaded initrd from QUORVEL_EFI_INITRD_MEDIA_GUID
// device path".
EFI_STATUS load_initrd_from_media_path(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                       uint32_t *initrd_addr, uint32_t *initrd_size,
                                       uint32_t soft_limit, uint32_t hard_limit);

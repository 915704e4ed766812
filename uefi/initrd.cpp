#include "uefi/initrd.h"

#include "uefi/console.h"
#include "uefi/pages.h"
#include "uefi/system_table.h"

// Node lengths are little-endian byte pairs: 4 + 16 = 20 for the vendor node, 4 for the end node.
// Path walking relies on them.
const vendor_media_device_path initrd_media_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID), 0}},
    QUORVEL_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

namespace {

// EFI_NOT_FOUND on the way means that nobody offers an initrd.
EFI_STATUS no_initrd_unless_error(EFI_STATUS status, uint32_t *initrd_addr, uint32_t *initrd_size) {
  if (status != EFI_NOT_FOUND) return status;
  *initrd_addr = 0;
  *initrd_size = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_initrd_from_media_path(const EFI_LOADED_IMAGE_PROTOCOL *, uint32_t *initrd_addr,
                                       uint32_t *initrd_size, uint32_t, uint32_t hard_limit) {
  if (initrd_addr == nullptr || initrd_size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = boot_services();

  // LocateDevicePath moves the pointer past the part of the path that the
  // handle's own path matched; the rest is the file path for LoadFile.
  EFI_DEVICE_PATH_PROTOCOL *path =
      const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_path.vendor);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (status != EFI_SUCCESS) return no_initrd_unless_error(status, initrd_addr, initrd_size);

  void *interface = nullptr;
  status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) return no_initrd_unless_error(status, initrd_addr, initrd_size);
  EFI_LOAD_FILE2_PROTOCOL *load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(interface);

  UINTN size = 0;
  if (load_file->LoadFile(load_file, path, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  const uint32_t allocated = size;
  uint32_t buffer = 0;
  status = alloc_pages_below(allocated, &buffer, hard_limit);
  if (status != EFI_SUCCESS) return no_initrd_unless_error(status, initrd_addr, initrd_size);

  status = load_file->LoadFile(load_file, path, 0, &size, reinterpret_cast<void *>(buffer));
  if (status != EFI_SUCCESS || size > allocated) {
    release_pages(allocated, buffer);
    return EFI_LOAD_ERROR;
  }
  // The pages past the transferred bytes are given back, so that the pages
  // held are exactly those that the reported size covers: what a later
  // failure of the boot releases by that size.
  const uint32_t kept_pages = pages_covering(size);
  const uint32_t held_pages = pages_covering(allocated);
  if (held_pages > kept_pages) {
    release_pages((held_pages - kept_pages) * EFI_PAGE_SIZE, buffer + kept_pages * EFI_PAGE_SIZE);
  }
  *initrd_addr = kept_pages == 0 ? 0 : buffer;
  *initrd_size = size;
  console_message(LEVEL_INFO "Loaded initrd from QUORVEL_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}

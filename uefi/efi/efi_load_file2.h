// The load-file protocol (version 2, not for boot options) and the device
// path nodes the stub builds to find one.
#pragma once

#include "uefi/efi/efi_types.h"

// 4006c0c1-fcb3-403e-996d-4a6c8724e06d
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

struct EFI_LOAD_FILE2_PROTOCOL {
  // With a null buffer, or one smaller than *buffer_size, answers
  // EFI_BUFFER_TOO_SMALL with the size needed.
  EFI_STATUS(*LoadFile)
  (EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path, BOOLEAN boot_policy,
   UINTN *buffer_size, void *buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7F;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// A vendor-defined media node without vendor data, and the end node.
struct vendor_media_device_path {
  EFI_DEVICE_PATH_PROTOCOL vendor;
  EFI_GUID vendor_guid;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(vendor_media_device_path) == 24);
static_assert(offsetof(vendor_media_device_path, vendor_guid) == 4);
static_assert(offsetof(vendor_media_device_path, end) == 20);

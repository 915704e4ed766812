// The simple file system protocol and the file protocol: how the stub reads
// files from the volume it was loaded from.
#pragma once

#include "uefi/efi/efi_types.h"

// 964e5b22-6459-11d2-8e39-00a0c969723b
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// 09576e92-6d3f-11d2-8e39-00a0c969723b
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;

struct EFI_FILE_PROTOCOL {
  efi_uint64 Revision;
  EFI_STATUS(*Open)
  (EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *file_name,
   efi_uint64 open_mode, efi_uint64 attributes);
  EFI_STATUS (*Close)(EFI_FILE_PROTOCOL *self);
  void *Delete;
  // Reads at most *buffer_size bytes; *buffer_size receives the bytes read.
  EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer);
  void *Write;
  void *GetPosition;
  void *SetPosition;
  EFI_STATUS(*GetInfo)
  (EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, UINTN *buffer_size, void *buffer);
  void *SetInfo;
  void *Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 48);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  efi_uint64 Revision;
  EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

struct EFI_TIME {
  uint16_t Year;
  uint8_t Month, Day, Hour, Minute, Second, Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone;
  uint8_t Daylight, Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// The fixed part of the file information record; the name follows it.
struct EFI_FILE_INFO {
  efi_uint64 Size;
  efi_uint64 FileSize;
  efi_uint64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  efi_uint64 Attribute;
  CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

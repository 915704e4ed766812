// Firmware media that the tests install beside the simulated firmware: a
// volume of named files behind EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, and an initrd
// behind EFI_LOAD_FILE2_PROTOCOL on the initrd media path. Both answer from
// scripts and count what was left open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/efi/efi_file.h"
#include "uefi/efi/efi_load_file2.h"
#include "uefi/initrd.h"

struct fake_file {
  EFI_FILE_PROTOCOL protocol;  // first: the protocol pointer is the record's
  std::u16string name;
  std::vector<uint8_t> data;
  uint64_t reported_size = UINT64_MAX;  // FileSize in GetInfo; default: data.size()
  bool directory = false;
  size_t position = 0;
  bool read_inflates = false;  // a Read claims one byte more than asked
  EFI_STATUS info_status = EFI_SUCCESS;
  UINTN info_bytes = 0;  // bytes of the record GetInfo writes and reports; 0: all of it
  EFI_STATUS read_status = EFI_SUCCESS;
};

struct fake_volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system;
  EFI_FILE_PROTOCOL root;
  std::map<std::u16string, fake_file> files;
  EFI_STATUS open_volume_status = EFI_SUCCESS;
  std::vector<std::u16string> opened;  // names given to Open, in order
  int open_handles = 0;                // the root and the files open now
  int volumes_opened = 0;
};

// A volume on a new handle that becomes the loaded image's DeviceHandle. One
// volume is served at a time: the last one installed.
std::unique_ptr<fake_volume> install_fake_volume();

struct fake_initrd {
  EFI_LOAD_FILE2_PROTOCOL protocol;
  vendor_media_device_path path = initrd_media_path;
  std::vector<uint8_t> file;
  EFI_STATUS query_status = EFI_BUFFER_TOO_SMALL;
  EFI_STATUS transfer_status = EFI_SUCCESS;
  std::optional<UINTN> transfer_reports;  // bytes the transfer claims; none: the file's size
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> paths;  // file paths LoadFile was given
};

// An initrd on a new handle carrying the initrd media path. One at a time.
std::unique_ptr<fake_initrd> install_fake_initrd(std::vector<uint8_t> file);

// n bytes of a pattern that differs for each seed.
std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed);

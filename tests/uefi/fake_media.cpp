/*
 * Serves a scripted volume of files and a scripted initrd to code that calls the EFI file and
 * load-file protocols. The install functions build a fake, keep a raw pointer to it in a
 * file-level variable and publish its protocol on a new simulated handle; the callbacks find their
 * state through that pointer, or by casting a file's protocol pointer back to its record. A caller
 * goes through open_volume and open to get_info, read and close, and open_handles rises with each
 * successful open and falls with each close. The object returned by an install function must
 * outlive the calls made through its protocol.
 */
#include "tests/uefi/fake_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/uefi/sim/firmware.h"

namespace {

fake_volume *volume = nullptr;
fake_initrd *initrd = nullptr;

// Valid just for pointers that open handed out; the volume's root is a bare protocol with no
// record around it.
fake_file *file_of(EFI_FILE_PROTOCOL *p) { return reinterpret_cast<fake_file *>(p); }

EFI_STATUS close(EFI_FILE_PROTOCOL *) {
  volume->open_handles--;
  return EFI_SUCCESS;
}

EFI_STATUS read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
  fake_file *f = file_of(self);
  if (f->read_status != EFI_SUCCESS) return f->read_status;
  // A read at the end is short, not an error: with 10 bytes of data, position 8 and 4 asked, n is
  // 2, and the next read gives 0 with EFI_SUCCESS. With read_inflates the reported size would be
  // 5, since *size still holds the asked count.
  const UINTN n = std::min<UINTN>(*size, f->data.size() - f->position);
  std::copy_n(f->data.begin() + f->position, n, static_cast<uint8_t *>(buffer));
  f->position += n;
  *size = f->read_inflates ? *size + 1 : n;
  return EFI_SUCCESS;
}

EFI_STATUS get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
  fake_file *f = file_of(self);
  EXPECT_TRUE(guid_equal(*type, EFI_FILE_INFO_ID));
  if (f->info_status != EFI_SUCCESS) return f->info_status;
  // The name counts in two-byte units with its terminator, so "ab" adds 6 bytes. A caller with too
  // small a buffer learns this size and can ask again.
  const UINTN needed = sizeof(EFI_FILE_INFO) + 2 * (f->name.size() + 1);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::vector<uint8_t> record(needed);
  auto *info = reinterpret_cast<EFI_FILE_INFO *>(record.data());
  info->Size = needed;
  info->FileSize = f->reported_size != UINT64_MAX ? f->reported_size : f->data.size();
  info->Attribute = f->directory ? EFI_FILE_DIRECTORY : 0;
  std::copy(f->name.begin(), f->name.end(), info->FileName);
  info->FileName[f->name.size()] = 0;
  // A firmware that describes a file by less than the fixed part leaves the
  // rest of the caller's buffer as it was.
  const UINTN written = f->info_bytes != 0 ? f->info_bytes : needed;
  std::memcpy(buffer, record.data(), written);
  *size = written;
  return EFI_SUCCESS;
}

EFI_STATUS open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **handle, const CHAR16 *name,
                efi_uint64 mode, efi_uint64 attributes) {
  EXPECT_EQ(mode, EFI_FILE_MODE_READ);
  EXPECT_EQ(attributes, 0u);
  std::u16string n;
  for (const CHAR16 *c = name; *c != 0; c++) n.push_back(static_cast<char16_t>(*c));
  // Recorded before the lookup, so names that are not found appear in opened as well.
  volume->opened.push_back(n);
  auto it = volume->files.find(n);
  if (it == volume->files.end()) return EFI_NOT_FOUND;
  fake_file &f = it->second;
  f.protocol.Close = close;
  f.protocol.Read = read;
  f.protocol.GetInfo = get_info;
  f.name = n;
  // Opening the same name twice yields the same record, so this also rewinds an earlier handle to
  // that file.
  f.position = 0;
  *handle = &f.protocol;
  volume->open_handles++;
  return EFI_SUCCESS;
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
  if (volume->open_volume_status != EFI_SUCCESS) return volume->open_volume_status;
  volume->root.Open = open;
  volume->root.Close = close;
  *root = &volume->root;
  volume->open_handles++;
  volume->volumes_opened++;
  return EFI_SUCCESS;
}

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN policy,
                     UINTN *size, void *buffer) {
  EXPECT_EQ(policy, 0);
  initrd->paths.push_back(path);
  // A null buffer is the size query; its default status is EFI_BUFFER_TOO_SMALL, which here
  // accompanies a valid size.
  if (buffer == nullptr) {
    *size = initrd->file.size();
    return initrd->query_status;
  }
  if (initrd->transfer_status != EFI_SUCCESS) return initrd->transfer_status;
  EXPECT_GE(*size, initrd->file.size());
  std::copy(initrd->file.begin(), initrd->file.end(), static_cast<uint8_t *>(buffer));
  *size = initrd->transfer_reports.value_or(initrd->file.size());
  return EFI_SUCCESS;
}

}  // namespace

std::unique_ptr<fake_volume> install_fake_volume() {
  auto v = std::make_unique<fake_volume>();
  volume = v.get();
  v->file_system.Revision = 0x10000;
  v->file_system.OpenVolume = open_volume;
  EFI_HANDLE device = sim::new_handle();
  sim::install_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v->file_system);
  sim::loaded_image()->DeviceHandle = device;
  return v;
}

std::unique_ptr<fake_initrd> install_fake_initrd(std::vector<uint8_t> file) {
  auto r = std::make_unique<fake_initrd>();
  initrd = r.get();
  r->protocol.LoadFile = load_file;
  r->file = std::move(file);
  EFI_HANDLE handle = sim::new_handle();
  sim::install_protocol(handle, sim::device_path_protocol_guid, &r->path);
  sim::install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &r->protocol);
  return r;
}

std::vector<uint8_t> pattern_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The cast wraps modulo 256: seed 250 gives 250, then 263 - 256 = 7.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// libFuzzer target: memory maps from the input through every walk of the
// stub: snapshots, page placement and the kernel's place, the exit
// callback's runtime map and devicetree properties, the exit with its retry
// and the runtime virtual map.
//
// Input: a 36-byte header, then the descriptor bytes.
//   0      bits 0-1 GetMemoryMap: 0 the map as it is, 1 a size moved by the
//          delta (EFI_BUFFER_TOO_SMALL below it), 2 success with that size
//          even past the buffer, 3 EFI_DEVICE_ERROR; 4 no_virtual_map,
//          8 runtime_data_nx_flag, 16 a tree without /chosen, 32 a
//          descriptor-version placeholder of 8 bytes, 64 SetVirtualAddressMap
//          fails
//   1      ExitBootServices: 0 by the map key, 1 a stale key once, 2 always,
//          3 EFI_DEVICE_ERROR
//   2, 3   the nth AllocatePool / AllocatePages fails (0 never)
//   4-7    bit n: the nth AllocateAddress is refused
//   8-11   descriptor size
//   12-13  size delta, signed
//   14-15  runtime_capacity of the callback's own map
//   16-19  allocate_pages_above: size, 20 log2 of the alignment, 21-23 unused,
//          24-27 minimum
//   28-31  descriptor version
//   32-33  the callback's own map: bytes of buffer past the map, signed
//   34-35  unused
// The descriptors are the bytes after the header, as many whole ones as fit
// (with zero bytes past them where a size asks for more).
#include <stdlib.h>
#include <string.h>

#include "common/fdt/fdt.h"
#include "tests/uefi/fuzz/fuzz_firmware.h"
#include "uefi/boot_options.h"
#include "uefi/exit_boot_services.h"
#include "uefi/firmware_properties.h"
#include "uefi/kernel_placement.h"
#include "uefi/memory_map.h"
#include "uefi/pages.h"

namespace {

constexpr size_t header_size = 36;
constexpr int64_t map_size_limit = 1 << 20;
// Rounds a snapshot that answers consistently needs are few: the firmware
// states the size it needs, and the next buffer adds the spare slots to it.
constexpr uint32_t snapshot_call_limit = 64;
constexpr int tree_size = 4096;

struct map_setup {
  uint8_t flags;
  uint8_t exit_mode;
  uint32_t desc_size;
  int16_t delta;
  uint32_t desc_ver;
  const uint8_t *descriptors;
  size_t descriptor_bytes;
};

map_setup setup;
uint32_t map_calls;
uint32_t exit_calls;
bool exited;
EFI_MEMORY_DESCRIPTOR *runtime_map_given;

UINTN honest_size() {
  if (setup.desc_size == 0) return static_cast<UINTN>(setup.descriptor_bytes);
  return static_cast<UINTN>(setup.descriptor_bytes / setup.desc_size * setup.desc_size);
}

UINTN reported_size() {
  if ((setup.flags & 3) == 0) return honest_size();
  int64_t size = int64_t{honest_size()} + setup.delta;
  if (size < 0) size = 0;
  return static_cast<UINTN>(size > map_size_limit ? map_size_limit : size);
}

// Copies map_size bytes of descriptors to out, zero past the input's.
void write_map(uint8_t *out, size_t bytes) {
  const size_t from_input = bytes < setup.descriptor_bytes ? bytes : setup.descriptor_bytes;
  if (from_input != 0) memcpy(out, setup.descriptors, from_input);
  memset(out + from_input, 0, bytes - from_input);
}

EFI_STATUS get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size,
                          uint32_t *desc_ver) {
  if (exited) fuzz::fail("GetMemoryMap after a successful ExitBootServices");
  if (++map_calls > snapshot_call_limit) {
    fuzz::fail("GetMemoryMap called %u times for one snapshot: it does not converge", map_calls);
  }
  const uint32_t mode = setup.flags & 3;
  if (mode == 3) return EFI_DEVICE_ERROR;
  const UINTN size = reported_size();
  *desc_size = setup.desc_size;
  if (mode != 2 && *map_size < size) {
    *map_size = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A firmware that claims more than the buffer still writes only the buffer.
  write_map(reinterpret_cast<uint8_t *>(map), size < *map_size ? size : *map_size);
  *map_size = size;
  *key = fuzz::memory_map_key();
  *desc_ver = setup.desc_ver;
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services(EFI_HANDLE, UINTN map_key) {
  fuzz::boot_services_exited = true;
  const uint32_t call = ++exit_calls;
  switch (setup.exit_mode & 3) {
    case 1:
      if (call == 1) return EFI_INVALID_PARAMETER;
      break;
    case 2:
      return EFI_INVALID_PARAMETER;
    case 3:
      return EFI_DEVICE_ERROR;
    default:
      break;
  }
  if (map_key != fuzz::memory_map_key()) return EFI_INVALID_PARAMETER;
  exited = true;
  return EFI_SUCCESS;
}

// Reads the whole virtual map it is given, as firmware would.
EFI_STATUS set_virtual_address_map(UINTN map_size, UINTN desc_size, uint32_t,
                                   EFI_MEMORY_DESCRIPTOR *virtual_map) {
  if (!fuzz::boot_services_exited) fuzz::fail("SetVirtualAddressMap while boot services run");
  if (virtual_map != runtime_map_given) fuzz::fail("SetVirtualAddressMap on another map");
  if (desc_size == 0 && map_size != 0) fuzz::fail("a virtual map without a descriptor size");
  volatile uint8_t sink = 0;
  const auto *bytes = reinterpret_cast<const uint8_t *>(virtual_map);
  for (UINTN i = 0; i < map_size; i++) sink = sink + bytes[i];
  return (setup.flags & 64) != 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// A packed tree with /chosen and the four placeholders the callback fills.
void build_tree(void *tree) {
  if (qv::fdt_create_empty_tree(tree, tree_size) != 0) fuzz::fail("no empty tree");
  if ((setup.flags & 16) != 0) return;
  const int chosen = qv::fdt_add_subnode(tree, 0, "chosen");
  const uint8_t zeros[8] = {};
  if (chosen < 0 || qv::fdt_setprop(tree, chosen, "quorvel,uefi-mmap-start", zeros, 8) != 0 ||
      qv::fdt_setprop(tree, chosen, "quorvel,uefi-mmap-size", zeros, 4) != 0 ||
      qv::fdt_setprop(tree, chosen, "quorvel,uefi-mmap-desc-size", zeros, 4) != 0 ||
      qv::fdt_setprop(tree, chosen, "quorvel,uefi-mmap-desc-ver", zeros,
                      (setup.flags & 32) != 0 ? 8 : 4) != 0) {
    fuzz::fail("no placeholders");
  }
}

uint32_t be32(const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// After the callback succeeded, the placeholders describe the map it was given.
void check_tree(const void *tree, const memory_map_request &request) {
  const int chosen = qv::fdt_path_offset(tree, "/chosen");
  int len = 0;
  const void *start = qv::fdt_getprop(tree, chosen, "quorvel,uefi-mmap-start", &len);
  const void *size = qv::fdt_getprop(tree, chosen, "quorvel,uefi-mmap-size", &len);
  if (start == nullptr || size == nullptr ||
      be32(static_cast<const uint8_t *>(start) + 4) != reinterpret_cast<uintptr_t>(*request.map) ||
      be32(size) != *request.map_size) {
    fuzz::fail("the tree's placeholders do not describe the map");
  }
}

struct map_variables {
  EFI_MEMORY_DESCRIPTOR *map;
  UINTN map_size;
  UINTN desc_size;
  uint32_t desc_ver;
  UINTN map_key;
  UINTN buff_size;
};

memory_map_request request_for(map_variables &v) {
  return {&v.map, &v.map_size, &v.desc_size, &v.desc_ver, &v.map_key, &v.buff_size};
}

// The callback and the runtime map over a buffer of the input's descriptors.
void walk_own_map(void *tree, uint16_t capacity, int16_t extra) {
  map_variables v = {};
  v.map_size = reported_size();
  v.desc_size = setup.desc_size;
  v.desc_ver = setup.desc_ver;
  const int64_t buffer = int64_t{v.map_size} + extra;
  v.buff_size = static_cast<UINTN>(buffer < 0 ? 0 : buffer);
  auto *block = static_cast<uint8_t *>(malloc(v.buff_size));
  write_map(block, v.map_size < v.buff_size ? v.map_size : v.buff_size);
  v.map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(block);
  auto *runtime_map = static_cast<EFI_MEMORY_DESCRIPTOR *>(malloc(capacity));
  uint32_t runtime_count = 0;
  exit_services_context context = {runtime_map, &runtime_count, tree, capacity};
  const memory_map_request request = request_for(v);
  if (exit_services_map_callback(&request, &context) == EFI_SUCCESS) {
    check_tree(tree, request);
    if (runtime_count * uint64_t{v.desc_size} > capacity) fuzz::fail("runtime map overrun");
    runtime_map_given = runtime_map;
    fuzz::boot_services_exited = true;
    install_runtime_virtual_map(&request, &context);
    fuzz::boot_services_exited = false;
  }
  free(runtime_map);
  free(block);
}

void check_snapshot(const map_variables &v) {
  if (v.map_size > v.buff_size || fuzz::pool_block_size(v.map) != v.buff_size) {
    fuzz::fail("a snapshot of %u bytes in a buffer of %u (a pool block of %lld)", v.map_size,
               v.buff_size, static_cast<long long>(fuzz::pool_block_size(v.map)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset_firmware();
  fuzz::input_reader in = {data, size, 0};
  setup.flags = fuzz::take8(in);
  setup.exit_mode = fuzz::take8(in);
  fuzz::knobs.fail_pool_at = fuzz::take8(in);
  fuzz::knobs.fail_pages_at = fuzz::take8(in);
  fuzz::knobs.refuse_addresses = fuzz::take32(in);
  setup.desc_size = fuzz::take32(in);
  setup.delta = static_cast<int16_t>(fuzz::take16(in));
  const uint16_t capacity = fuzz::take16(in);
  const uint32_t pages_size = fuzz::take32(in);
  const uint32_t alignment = 1u << (fuzz::take8(in) & 31);
  fuzz::take8(in);
  fuzz::take16(in);
  const uint32_t minimum = fuzz::take32(in);
  setup.desc_ver = fuzz::take32(in);
  const auto extra = static_cast<int16_t>(fuzz::take16(in));
  setup.descriptors = size > header_size ? data + header_size : nullptr;
  setup.descriptor_bytes = size > header_size ? size - header_size : 0;
  boot_option_flags.no_virtual_map = (setup.flags & 4) != 0;
  runtime_data_nx_flag = (setup.flags & 8) != 0;
  map_calls = 0;
  exit_calls = 0;
  exited = false;
  runtime_map_given = nullptr;
  fuzz::boot_services_table.GetMemoryMap = get_memory_map;
  fuzz::boot_services_table.ExitBootServices = exit_boot_services;
  fuzz::runtime_services_table.SetVirtualAddressMap = set_virtual_address_map;

  map_variables first = {};
  memory_map_request first_request = request_for(first);
  const bool have_first = snapshot_memory_map(&first_request) == EFI_SUCCESS;
  if (have_first) check_snapshot(first);

  map_calls = 0;
  uint32_t address = 0;
  if (allocate_pages_above(pages_size, alignment, &address, minimum) == EFI_SUCCESS) {
    const uint64_t bytes =
        (uint64_t{pages_size} + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE * EFI_PAGE_SIZE;
    if (address < minimum || address % (alignment > EFI_PAGE_SIZE ? alignment : EFI_PAGE_SIZE) ||
        !fuzz::pages_held(address, bytes, false)) {
      fuzz::fail("pages at 0x%x: below 0x%x, misaligned or not held", address, minimum);
    }
    release_pages(pages_size, address);
  }

  map_calls = 0;
  uint32_t image_addr = 0;
  uint32_t image_size = 0;
  uint32_t reserve_addr = 0;
  uint32_t reserve_size = 0;
  EFI_LOADED_IMAGE_PROTOCOL image = {};
  if (place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size, &image) ==
      EFI_SUCCESS) {
    if (!fuzz::pages_held(reserve_addr, reserve_size, false) || image_addr < reserve_addr ||
        image_addr >= reserve_addr + reserve_size) {
      fuzz::fail("a kernel at 0x%x outside its reserve 0x%x+0x%x", image_addr, reserve_addr,
                 reserve_size);
    }
    release_pages(image_size, image_addr);
    release_pages(reserve_size, reserve_addr);
  }

  void *tree = malloc(tree_size);
  build_tree(tree);
  walk_own_map(tree, capacity, extra);

  if (have_first) {
    map_calls = 0;
    map_variables final = {};
    const memory_map_request final_request = request_for(final);
    uint32_t runtime_count = 0;
    exit_services_context context = {first.map, &runtime_count, tree, first.buff_size};
    bool attempted = false;
    build_tree(tree);
    runtime_map_given = first.map;
    if (exit_boot_services_with_retry(&image, &final_request, &context, exit_services_map_callback,
                                      &attempted) == EFI_SUCCESS) {
      check_snapshot(final);
      check_tree(tree, final_request);
      install_runtime_virtual_map(&final_request, &context);
    }
    fuzz::boot_services_exited = false;
    if (attempted) fuzz::boot_services_table.FreePool(final.map);
    fuzz::boot_services_table.FreePool(first.map);
  }
  free(tree);
  fuzz::check_nothing_held();
  return 0;
}

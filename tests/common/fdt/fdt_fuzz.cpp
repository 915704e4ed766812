// Fuzz target: arbitrary blobs through every reading and changing operation.
// The blob's buffer ends at its totalsize (clamped to the input), so any
// access outside it is a sanitizer report.
#include <cstring>
#include <vector>

#include "common/fdt/fdt.h"

namespace {

// Shorter inputs are dropped, and a smaller totalsize still gets a buffer of this length, so the
// header fields can be read.
constexpr size_t header_size = 40;
const char *const names[] = {"",       "/",      "reg", "#address-cells", "device_type",
                             "chosen", "memory", "a",   "compatible"};

void read_all(const void *f) {
  qv::fdt_check_header(f);
  int depth = 0;
  int steps = 0;
  for (int node = qv::fdt_next_node(f, -1, &depth); node >= 0 && steps < 4096;
       node = qv::fdt_next_node(f, node, &depth), ++steps) {
    int len = 0;
    const char *name = qv::fdt_get_name(f, node, &len);
    // A trap turns a length that disagrees with the string into a crash the fuzzer reports.
    if (name != nullptr && qv::strlen(name) != static_cast<size_t>(len)) __builtin_trap();
    for (const char *prop : names) {
      const uint8_t *value = static_cast<const uint8_t *>(qv::fdt_getprop(f, node, prop, &len));
      if (value != nullptr && len > 0) {
        // The volatile load touches the value's last byte, so a length that runs outside the blob
        // is noticed. The test for len > 0 keeps the index from becoming -1.
        volatile uint8_t last = value[len - 1];
        (void)last;
      }
      qv::fdt_subnode_offset(f, node, prop);
    }
    qv::fdt_first_subnode(f, node);
    qv::fdt_next_subnode(f, node);
  }
  for (const char *path : {"/", "/chosen", "/memory/reg", "chosen", "a/b", "//x//"})
    qv::fdt_path_offset(f, path);
  int count = qv::fdt_num_mem_rsv(f);
  // Index count, one past the last entry, is asked too. A negative count skips the loop.
  for (int n = 0; n <= count && n < 64; ++n) {
    uint64_t address = 0, size = 0;
    qv::fdt_get_mem_rsv(f, n, &address, &size);
  }
}

void change_all(void *f) {
  const uint8_t value[12] = {0, 0, 0, 2, 0, 0, 0, 1, 'x', 'y', 'z', 0};
  qv::fdt_setprop(f, 0, "#address-cells", value, 4);
  qv::fdt_setprop(f, 0, "board,new", value, 11);
  int chosen = qv::fdt_subnode_offset(f, 0, "chosen");
  if (chosen < 0) chosen = qv::fdt_add_subnode(f, 0, "chosen");
  qv::fdt_setprop(f, chosen, "bootargs", value + 8, 4);
  qv::fdt_setprop_inplace(f, chosen, "bootargs", value, 4);
  // Going from the last entry down keeps the remaining indices valid.
  for (int n = qv::fdt_num_mem_rsv(f) - 1; n >= 0; --n) qv::fdt_del_mem_rsv(f, n);
  qv::fdt_pack(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < header_size) return 0;
  std::vector<uint8_t> blob(data, data + size);
  uint32_t total = qv::fdt_totalsize(blob.data());
  // With 100 input bytes, a totalsize of 60 leaves 60 bytes and a totalsize of 10 leaves 40.
  if (total < size) {
    if (total < header_size) total = header_size;
    blob.resize(total);
  } else if (total > size) {
    // The field is big-endian: a size of 0x1234 is stored as 0, 0, 0x12, 0x34.
    blob[4] = static_cast<uint8_t>(size >> 24);
    blob[5] = static_cast<uint8_t>(size >> 16);
    blob[6] = static_cast<uint8_t>(size >> 8);
    blob[7] = static_cast<uint8_t>(size);
  }
  read_all(blob.data());

  // The changes go to a copy because fdt_open_into needs the unchanged blob below.
  std::vector<uint8_t> changed = blob;
  change_all(changed.data());
  read_all(changed.data());

  // The 256 spare bytes give the changes room to succeed.
  std::vector<uint8_t> opened(blob.size() + 256);
  if (qv::fdt_open_into(blob.data(), opened.data(), static_cast<int>(opened.size())) == 0) {
    if (qv::fdt_check_header(opened.data()) != 0) __builtin_trap();
    change_all(opened.data());
    if (qv::fdt_check_header(opened.data()) != 0) __builtin_trap();
    read_all(opened.data());
  }
  // The buffer has 80 to 143 bytes, and creation must succeed for each of these sizes.
  std::vector<uint8_t> empty(80 + (size & 63));
  if (qv::fdt_create_empty_tree(empty.data(), static_cast<int>(empty.size())) != 0)
    __builtin_trap();
  change_all(empty.data());
  read_all(empty.data());
  return 0;
}

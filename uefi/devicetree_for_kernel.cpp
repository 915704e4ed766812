#include "uefi/devicetree_for_kernel.h"

#include "common/fdt/fdt.h"
#include "uefi/console.h"
#include "uefi/system_table.h"

namespace {

void store_be64(uint8_t *out, uint64_t value) {
  qv::fdt32_st(out, static_cast<uint32_t>(value >> 32));
  qv::fdt32_st(out + 4, static_cast<uint32_t>(value));
}

// Returns 0 or a negative libfdt error. The value is copied into the tree, so the local array may
// go out of scope.
int set_be64(void *fdt, int node, const char *name, uint64_t value) {
  uint8_t bytes[8];
  store_be64(bytes, value);
  return qv::fdt_setprop(fdt, node, name, bytes, sizeof(bytes));
}

// The final widths of the memory-map properties: the exit step fills them in
// place, when the tree may no longer change its size.
int set_placeholder(void *fdt, int node, const char *name, int length) {
  // length may be at most 8, the size of this array; the callers pass 8 or 4.
  uint8_t bytes[8];
  qv::memset(bytes, 0xFF, sizeof(bytes));
  return qv::fdt_setprop(fdt, node, name, bytes, length);
}

// The tree in the buffer before any /chosen change: a copy of the source or
// an empty tree. Prints the specific message of a bad source.
bool fill_devicetree(void *fdt, const void *source, uint32_t source_size) {
  if (source == nullptr) {
    if (qv::fdt_create_empty_tree(fdt, devicetree_buffer_size) != 0) return false;
    const int root = qv::fdt_path_offset(fdt, "/");
    uint8_t two[4];
    qv::fdt32_st(two, 2);
    qv::fdt_setprop(fdt, root, "#address-cells", two, sizeof(two));
    qv::fdt_setprop(fdt, root, "#size-cells", two, sizeof(two));
    return true;
  }
  // A source shorter than the largest header would be read past its end by
  // the header check; no valid tree is that small.
  if ((source_size != 0 && source_size < qv::FDT_V17_HEADER_SIZE) ||
      qv::fdt_check_header(source) != 0) {
    console_message(LEVEL_ERROR "ERROR: Device Tree header not valid!\n");
    return false;
  }
  if (source_size != 0 && source_size < qv::fdt_totalsize(source)) {
    // The text, "foo!" included, is the message peers and logs know.
    console_message(LEVEL_ERROR "ERROR: Truncated device tree! foo!\n");
    return false;
  }
  return qv::fdt_open_into(source, fdt, devicetree_buffer_size) == 0;
}

}  // namespace

bool build_kernel_devicetree(void *fdt, uint64_t initrd_address, uint64_t initrd_size,
                             const char *cmdline, const void *source, uint32_t source_size) {
  if (!fill_devicetree(fdt, source, source_size)) return false;

  // The kernel reserves its memory from the memory map, not from the tree.
  for (int i = qv::fdt_num_mem_rsv(fdt) - 1; i >= 0; i--) qv::fdt_del_mem_rsv(fdt, i);

  int chosen = qv::fdt_subnode_offset(fdt, 0, "chosen");
  if (chosen < 0) chosen = qv::fdt_add_subnode(fdt, 0, "chosen");
  if (chosen < 0) return false;

  if (cmdline != nullptr && cmdline[0] != '\0' &&
      qv::fdt_setprop(fdt, chosen, "bootargs", cmdline,
                      static_cast<int>(qv::strlen(cmdline) + 1)) != 0) {
    return false;
  }
  if (initrd_size != 0 &&
      (set_be64(fdt, chosen, "quorvel,initrd-start", initrd_address) != 0 ||
       set_be64(fdt, chosen, "quorvel,initrd-end", initrd_address + initrd_size) != 0)) {
    return false;
  }
  if (set_be64(fdt, chosen, "quorvel,uefi-system-table",
               reinterpret_cast<uintptr_t>(firmware_system_table)) != 0 ||
      set_placeholder(fdt, chosen, "quorvel,uefi-mmap-start", 8) != 0 ||
      set_placeholder(fdt, chosen, "quorvel,uefi-mmap-size", 4) != 0 ||
      set_placeholder(fdt, chosen, "quorvel,uefi-mmap-desc-size", 4) != 0 ||
      set_placeholder(fdt, chosen, "quorvel,uefi-mmap-desc-ver", 4) != 0) {
    return false;
  }
  qv::fdt_pack(fdt);
  return true;
}

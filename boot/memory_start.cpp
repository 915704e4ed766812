// Memory start from the devicetree: the memory nodes' banks against the guess.
#include "boot/memory_start.h"

#include "common/fdt/fdt.h"

namespace {

constexpr uint32_t devicetree_alignment = 4;
constexpr uint32_t memory_start_alignment = 0x200000;  // 2 MiB
constexpr uint32_t no_bank = 0xFFFFFFFF;
// Above this, rounding a bank start up to 2 MiB would wrap past 4 GiB.
constexpr uint32_t highest_roundable_start = 0xFFE00000;

constexpr uint32_t cell_size = 4;

bool valid_cell_count(uint32_t cells) { return cells == 1 || cells == 2; }

// "device_type" = "memory", compared as a string that ends inside the value.
bool is_memory_node(const void *tree, int node) {
  int len = 0;
  const char *type = static_cast<const char *>(qv::fdt_getprop(tree, node, "device_type", &len));
  // The seventh byte must be the NUL: a bare six-byte value fails, while bytes after the NUL are
  // ignored.
  return type != nullptr && len > 6 && qv::strnlen(type, static_cast<size_t>(len)) == 6 &&
         qv::memcmp(type, "memory", 6) == 0;
}

// Updates *lowest with the node's banks; true when one of them holds guess.
bool banks_hold(const void *tree, int node, uint32_t ac, uint32_t sc, uint32_t guess,
                uint32_t *lowest) {
  int len = 0;
  const uint8_t *cells =
      static_cast<const uint8_t *>(qv::fdt_getprop(tree, node, "quorvel,usable-memory", &len));
  // reg is read only when the first property is absent; the two are never merged.
  if (cells == nullptr)
    cells = static_cast<const uint8_t *>(qv::fdt_getprop(tree, node, "reg", &len));
  if (cells == nullptr) return false;

  uint32_t entry_cells = ac + sc;
  uint32_t whole_cells = static_cast<uint32_t>(len) / cell_size;
  // A cut-off last entry is ignored: with ac 2, sc 1 and 28 bytes there are 7 cells, entries start
  // at cells 0 and 3, and the seventh cell is dropped.
  for (uint32_t at = 0; at + entry_cells <= whole_cells; at += entry_cells) {
    const uint8_t *entry = cells + at * cell_size;
    const uint8_t *size_cells = entry + ac * cell_size;
    uint64_t size = qv::fdt32_ld(size_cells);
    if (sc == 2) size = (size << 32) | qv::fdt32_ld(size_cells + cell_size);
    if (size == 0) continue;
    // Banks above 4 GiB are out of reach.
    if (ac == 2 && qv::fdt32_ld(entry) != 0) continue;
    uint32_t start = qv::fdt32_ld(entry + (ac - 1) * cell_size);
    // The end needs 64 bits: a bank of 0x80000000 bytes at 0x80000000 ends at 4 GiB, which is 0 in
    // 32 bits.
    if (guess >= start && guess < uint64_t{start} + size) return true;
    if (start < *lowest) *lowest = start;
  }
  return false;
}

}  // namespace

extern "C" uint32_t root_cell_count(const void *devicetree, const char *name) {
  int root = qv::fdt_path_offset(devicetree, "/");
  if (root < 0) return 1;
  int len = 0;
  const void *value = qv::fdt_getprop(devicetree, root, name, &len);
  if (value == nullptr || len < static_cast<int>(cell_size)) return 1;
  return qv::fdt32_ld(value);
}

extern "C" uint32_t find_memory_start(uint32_t guess, uint32_t devicetree) {
  if (devicetree == 0 || devicetree % devicetree_alignment != 0) return guess;
  const void *tree = reinterpret_cast<const void *>(static_cast<uintptr_t>(devicetree));
  if (qv::fdt_check_header(tree) != 0) return guess;

  uint32_t ac = root_cell_count(tree, "#address-cells");
  uint32_t sc = root_cell_count(tree, "#size-cells");
  // banks_hold relies on this: with ac 0 it would read the start from before the entry, and with
  // both counts 0 its loop would never advance.
  if (!valid_cell_count(ac) || !valid_cell_count(sc)) return guess;

  uint32_t lowest = no_bank;
  // A damaged structure block ends the walk just as the end of the tree does, so banks found
  // before the damage still count.
  for (int node = qv::fdt_next_node(tree, -1, nullptr); node >= 0;
       node = qv::fdt_next_node(tree, node, nullptr)) {
    if (is_memory_node(tree, node) && banks_hold(tree, node, ac, sc, guess, &lowest)) return guess;
  }
  if (lowest == no_bank || lowest > highest_roundable_start) return guess;
  // Subtracting one first keeps an aligned start in place: 0x80000000 stays, 0x80008000 becomes
  // 0x80200000, and 0 wraps down and back to 0.
  return ((lowest - 1) | (memory_start_alignment - 1)) + 1;
}

// The memory-start search over small trees built with dtc, each placed below
// 4 GiB so that its address passes as the 32-bit r2 of the boot loader.
#include "boot/memory_start.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/fdt/fdt.h"

namespace {

using Blob = std::vector<uint8_t>;

// The binary tree for a devicetree source, compiled by dtc.
Blob compile(const std::string &source) {
  // The process id keeps test processes running side by side from sharing files. Calls within one
  // process reuse the name, which works because each call removes both files.
  std::string dir = testing::TempDir();
  std::string dts = dir + "memory_start_" + std::to_string(getpid()) + ".dts";
  std::string dtb = dts + ".dtb";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before dtc reads it.
  std::ofstream(dts) << "/dts-v1/;\n" << source;
  // -f makes dtc write a tree even when its checks object, which the malformed cases need, such as
  // a cell count of two bytes; -q silences the warnings.
  std::string command = "dtc -q -f -I dts -O dtb -o " + dtb + " " + dts;
  EXPECT_EQ(std::system(command.c_str()), 0) << source;
  std::ifstream in(dtb, std::ios::binary);
  Blob tree{std::istreambuf_iterator<char>(in), {}};
  std::remove(dts.c_str());
  std::remove(dtb.c_str());
  return tree;
}

// Memory below 4 GiB, as on the target.
struct LowMemory {
  static constexpr size_t size = 1 << 20;
  // MAP_32BIT keeps the mapping in the low 2 GiB of the address space, so its addresses survive
  // the cast to 32 bits in place. On failure base is MAP_FAILED, not null, and the tests check for
  // that before they use it.
  uint8_t *base = static_cast<uint8_t *>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  ~LowMemory() { munmap(base, size); }
  // Copies the tree to offset at and returns its address as the boot loader would pass it. There
  // is no bounds check: at plus the tree size must stay within the 1 MiB mapping.
  uint32_t place(const Blob &tree, size_t at = 0) {
    std::memcpy(base + at, tree.data(), tree.size());
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base + at));
  }
};

// The guess is expected back when a bank contains it or when no bank is usable; otherwise the
// lowest usable bank start, rounded up to 2 MiB.
struct Case {
  const char *what;
  const char *source;
  uint32_t guess;
  uint32_t expected;
};

// Covers 0x80000000 up to, but not including, 0xC0000000.
constexpr const char *one_bank = R"(/ { #address-cells = <1>; #size-cells = <1>;
  memory@80000000 { device_type = "memory"; reg = <0x80000000 0x40000000>; }; };)";

// Some of the numbers: 0x40100000 lies 1 MiB past a 2 MiB boundary and rounds up to 0x40200000.
// 0xFFF00000 would round to 0x100000000, which 32 bits cannot hold, so that bank is dropped. The 4
// GiB bank at 0x80000000 ends at 0x180000000; cut to 32 bits, the end would equal the start and
// the bank would seem empty. With usable-memory present, the guess 0x48000000 lies in reg but
// still loses, which shows that reg is ignored.
const Case cases[] = {
    {"guess at the bank start", one_bank, 0x80000000, 0x80000000},
    {"guess at the bank end is outside", one_bank, 0xC0000000, 0x80000000},
    {"start rounded up to 2 MiB",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0x40100000 0x10000000>; }; };)",
     0x38000000, 0x40200000},
    {"64-bit bank end does not wrap",
     R"(/ { #address-cells = <2>; #size-cells = <2>;
        memory { device_type = "memory"; reg = <0 0x80000000 1 0>; }; };)",
     0xF8000000, 0xF8000000},
    {"bank above 4 GiB is skipped",
     R"(/ { #address-cells = <2>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <1 0 0x10000000>; }; };)",
     0x40000000, 0x40000000},
    {"usable-memory wins over reg",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; quorvel,usable-memory = <0x60000000 0x1000000>;
                 reg = <0x40000000 0x40000000>; }; };)",
     0x48000000, 0x60000000},
    {"memory node two levels deep",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        soc { bus { memory@40000000 { device_type = "memory"; reg = <0x40000000 0x1000000>; }; }; }; };)",
     0x38000000, 0x40000000},
    {"missing cell counts count as 1",
     R"(/ { memory { device_type = "memory"; reg = <0x40000000 0x1000000>; }; };)", 0x38000000,
     0x40000000},
    {"three address cells",
     R"(/ { #address-cells = <3>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0 0x40000000 0 0x1000000>; }; };)",
     0x38000000, 0x38000000},
    {"no size cells",
     R"(/ { #address-cells = <1>; #size-cells = <0>;
        memory { device_type = "memory"; reg = <0x40000000>; }; };)",
     0x38000000, 0x38000000},
    {"cell count shorter than a cell",
     R"(/ { #address-cells = [00 02]; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0x40000000 0x1000000>; }; };)",
     0x38000000, 0x40000000},
    {"cell count longer than a cell",
     R"(/ { #address-cells = <1 7>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0x40000000 0x1000000>; }; };)",
     0x38000000, 0x40000000},
    {"reg of six bytes",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = [40 00 00 00 01 00]; }; };)",
     0x38000000, 0x38000000},
    {"bytes after the last whole entry",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = [40 00 00 00 01 00 00 00 20 00]; }; };)",
     0x38000000, 0x40000000},
    {"empty bank skipped, lowest of all entries",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory@0 { device_type = "memory"; reg = <0x20000000 0 0x60000000 0x1000>; };
        memory@1 { device_type = "memory"; reg = <0x50000000 0x1000>; }; };)",
     0x38000000, 0x50000000},
    {"a later bank holds the guess",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory@0 { device_type = "memory"; reg = <0x20000000 0x1000>; };
        memory@1 { device_type = "memory"; reg = <0x30000000 0x10000000>; }; };)",
     0x38000000, 0x38000000},
    {"64-bit size with one address cell",
     R"(/ { #address-cells = <1>; #size-cells = <2>;
        memory { device_type = "memory"; reg = <0x80000000 1 0>; }; };)",
     0xF0000000, 0xF0000000},
    {"not a memory node",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        sram { device_type = "sram"; reg = <0x40000000 0x1000000>; };
        ram { reg = <0x50000000 0x1000000>; }; };)",
     0x38000000, 0x38000000},
    {"device_type compared as a string",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory", "extra"; reg = <0x40000000 0x1000000>; }; };)",
     0x38000000, 0x40000000},
    {"device_type without its NUL",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = [6d 65 6d 6f 72 79]; reg = <0x40000000 0x1000000>; }; };)",
     0x38000000, 0x38000000},
    {"rounding up would pass 4 GiB",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0xFFF00000 0x100000>; }; };)",
     0x80000000, 0x80000000},
    {"highest start that rounds",
     R"(/ { #address-cells = <1>; #size-cells = <1>;
        memory { device_type = "memory"; reg = <0xFFE00000 0x100000>; }; };)",
     0x80000000, 0xFFE00000},
    {"no memory node", R"(/ { #address-cells = <1>; #size-cells = <1>; };)", 0x38000000,
     0x38000000},
};

TEST(MemoryStart, Table) {
  LowMemory low;
  ASSERT_NE(low.base, MAP_FAILED);
  for (const Case &c : cases) {
    Blob tree = compile(c.source);
    // Many rows expect the guess, which a broken tree would give as well. Checking the header
    // first makes sure that such a row passes for its own reason.
    ASSERT_EQ(qv::fdt_check_header(tree.data()), 0) << c.what;
    // Each tree overwrites the previous one at offset 0, so it has to be searched before the next
    // is placed.
    EXPECT_EQ(find_memory_start(c.guess, low.place(tree)), c.expected) << c.what;
  }
}

TEST(MemoryStart, NoTreeGivesTheGuess) {
  LowMemory low;
  ASSERT_NE(low.base, MAP_FAILED);
  Blob tree = compile(one_bank);
  // Lies outside the bank of one_bank, so the result tells the cases apart: the guess means that
  // the tree was ignored, 0x80000000 that it was read.
  const uint32_t guess = 0x38000000;
  EXPECT_EQ(find_memory_start(guess, 0), guess);

  // Misaligned trees are not read at all, not even their magic.
  for (size_t shift : {1, 2, 3})
    EXPECT_EQ(find_memory_start(guess, low.place(tree, 64 + shift)), guess);
  // 4-byte alignment is enough.
  EXPECT_EQ(find_memory_start(guess, low.place(tree, 68)), 0x80000000u);

  // Aligned and readable, but 0x5A5A5A5A is not the devicetree magic 0xD00DFEED, so the magic
  // alone must turn it down.
  Blob garbage(256, 0x5A);
  EXPECT_EQ(find_memory_start(guess, low.place(garbage, 4096)), guess);

  // The magic alone is not enough: the header must hold together.
  Blob inconsistent = tree;
  // totalsize is big-endian in bytes 4 to 7. It becomes 0x30 = 48, which still covers the 40-byte
  // header but nothing of the structure block.
  inconsistent[4] = inconsistent[5] = inconsistent[6] = 0;
  inconsistent[7] = 0x30;  // totalsize ends before the structure block
  EXPECT_EQ(find_memory_start(guess, low.place(inconsistent, 8192)), guess);
  // Starts again from the intact tree, so that the structure offset, big-endian in bytes 8 to 11,
  // is the only thing wrong.
  Blob cut = tree;
  cut[11] = 0xF0;  // structure block outside the blob
  EXPECT_EQ(find_memory_start(guess, low.place(cut, 12288)), guess);
}

// A damaged token ends the walk; the banks found before it still count.
TEST(MemoryStart, DamageEndsTheWalk) {
  LowMemory low;
  ASSERT_NE(low.base, MAP_FAILED);
  // The node to be damaged stands between the two banks, and the lower bank comes last. The result
  // therefore shows how far the walk got: 0x40000000 when it saw both, 0x50000000 when it stopped
  // in between.
  Blob tree = compile(R"(/ { #address-cells = <1>; #size-cells = <1>;
    memory@0 { device_type = "memory"; reg = <0x50000000 0x1000>; };
    later { }; memory@1 { device_type = "memory"; reg = <0x40000000 0x1000>; }; };)");
  uint32_t guess = 0x38000000;
  EXPECT_EQ(find_memory_start(guess, low.place(tree)), 0x40000000u);
  int later = qv::fdt_path_offset(tree.data(), "/later");
  // A failed lookup gives a negative error code, which the cast below would turn into a huge
  // offset.
  ASSERT_GT(later, 0);
  // Node offsets count from the start of the structure block, so its own offset is added to index
  // the blob.
  size_t token = qv::fdt_off_dt_struct(tree.data()) + static_cast<size_t>(later);
  // Tokens are big-endian 32-bit words, so the last byte holds the value: this turns the 1 that
  // begins a node into 15.
  tree[token + 3] = 0x0F;  // no such token
  EXPECT_EQ(find_memory_start(guess, low.place(tree, 4096)), 0x50000000u);
}

TEST(MemoryStart, RootCellCount) {
  // Has no #size-cells, and short holds three bytes, less than one cell. Both must give the
  // default of 1, while #address-cells gives its stored 2.
  Blob tree = compile(R"(/ { #address-cells = <2>; short = [00 01 02]; };)");
  EXPECT_EQ(root_cell_count(tree.data(), "#address-cells"), 2u);
  EXPECT_EQ(root_cell_count(tree.data(), "#size-cells"), 1u);
  EXPECT_EQ(root_cell_count(tree.data(), "short"), 1u);
  Blob broken = tree;
  // Breaks the magic. The property still says 2, so a result of 1 shows that the header is checked
  // before the lookup.
  broken[0] = 0;
  EXPECT_EQ(root_cell_count(broken.data(), "#address-cells"), 1u);
}

}  // namespace

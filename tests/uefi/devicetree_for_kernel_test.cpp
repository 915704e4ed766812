// The kernel's devicetree: built from nothing or from a source tree, its
// /chosen rows, the emptied reservation block, and what every failure before
// and after ExitBootServices prints and releases. The trees are read back by
// the small reader below, which shares no code with the library that wrote
// them; source trees are written by its counterpart. Also the firmware's
// devicetree configuration table as a source.
#include "uefi/devicetree_for_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/devicetree_source.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/exit_boot_services.h"
#include "uefi/system_table.h"

namespace {

using bytes = std::vector<uint8_t>;

// --- A devicetree reader and writer of the test's own -------------------

struct dt_property {
  // A property's name lives apart from its value in a blob: the structure block holds only an
  // offset into the strings block. Here the two are already joined, so later checks need no blob.
  std::string name;
  bytes value;
};

// Nodes own their properties and children by value, so copying a node copies its whole subtree.
// The pointers and references its methods hand out point into those vectors and die with them, or
// when the vector they point into grows.
struct dt_node {
  std::string name;
  std::vector<dt_property> properties;
  std::vector<dt_node> children;

  // Null means the property is absent, which is different from a property that is present with an
  // empty value. Tests assert on null before they look at the value.
  const dt_property *property(const std::string &n) const {
    for (const dt_property &p : properties)
      if (p.name == n) return &p;
    return nullptr;
  }
  const dt_node *child(const std::string &n) const {
    for (const dt_node &c : children)
      if (c.name == n) return &c;
    return nullptr;
  }
  // Returns the new child, so a chained set() applies to the child and not to this node. The
  // reference is good only until the next add_child() on the same parent, which may move the
  // vector's elements.
  dt_node &add_child(const std::string &n) {
    children.push_back(dt_node{n, {}, {}});
    return children.back();
  }
  // Appends without looking for an existing property of that name; read_tree() does that check
  // itself before it calls this. Returning the node lets calls be chained.
  dt_node &set(const std::string &n, bytes v) {
    properties.push_back(dt_property{n, std::move(v)});
    return *this;
  }
};

struct reservation {
  uint64_t address, size;
};

// Filled by read_tree(). When that returns an error, the fields hold whatever had been read up to
// that point, so they mean something only after "" was returned.
struct dt_tree {
  uint32_t totalsize = 0;
  uint32_t version = 0;
  uint32_t last_comp_version = 0;
  uint32_t off_struct = 0;
  std::vector<reservation> reservations;
  dt_node root;
};

// Works byte by byte, so the address needs no alignment and the host's byte order does not matter.
// Each byte is widened to uint32_t before the shift, because shifting a promoted int by 24 could
// run into its sign bit.
uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t be64(const uint8_t *p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }
void put32(bytes &out, uint32_t v) {
  // The counter has to be signed: the loop ends when it steps from 0 to -8, which an unsigned
  // counter would never show.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put64(bytes &out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
bytes be32_value(uint32_t v) {
  bytes b;
  put32(b, v);
  return b;
}
bytes be64_value(uint64_t v) {
  bytes b;
  put64(b, v);
  return b;
}
// The ending NUL is part of the value, as devicetree strings require, so "quiet" gives 6 bytes and
// an empty string gives one zero byte.
bytes text_value(const std::string &s) {
  bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Reads a version 16 or 17 blob of at most available bytes strictly: every
// block inside totalsize, tokens on 4-byte boundaries, property names inside
// the strings block, no property twice in a node, one root node and FDT_END
// last. Returns "" or what is wrong.
std::string read_tree(const void *blob, size_t available, dt_tree *tree) {
  const uint8_t *b = static_cast<const uint8_t *>(blob);
  // The header is ten 32-bit words, 40 bytes, and they are read at fixed offsets below, so this
  // test has to come before the first read.
  if (available < 40) return "no room for a header";
  if (be32(b) != 0xd00dfeed) return "bad magic";
  tree->totalsize = be32(b + 4);
  tree->off_struct = be32(b + 8);
  const uint32_t off_strings = be32(b + 12), off_rsv = be32(b + 16);
  tree->version = be32(b + 20);
  tree->last_comp_version = be32(b + 24);
  const uint32_t size_strings = be32(b + 32), size_struct = be32(b + 36);
  const uint32_t total = tree->totalsize, off_struct = tree->off_struct;
  // After this, total is at most available, so the later checks need to compare with total only. A
  // blob passed with one byte less than its totalsize stops here.
  if (total > available || total < 40) return "bad totalsize";
  if (tree->version < 16 || tree->version > 17) return "bad version";
  if (off_rsv < 40 || off_rsv % 8 != 0 || off_rsv > total) return "bad reservation map";
  // The size is compared with what is left after the offset rather than adding the two, since a
  // sum of two 32-bit header fields could wrap and pass. The offset is tested first, which keeps
  // the subtraction from going below zero.
  if (off_struct % 4 != 0 || off_struct > total || size_struct > total - off_struct)
    return "bad structure block";
  if (off_strings > total || size_strings > total - off_strings) return "bad strings block";

  tree->reservations.clear();
  // The map has no count; an entry of size 0 ends it. Each 16-byte entry is checked against total
  // before it is read, so a map without its end is reported instead of being read past the blob.
  for (uint32_t at = off_rsv;; at += 16) {
    if (at + 16 > total) return "reservation map runs out";
    const reservation r{be64(b + at), be64(b + at + 8)};
    if (r.size == 0) break;
    tree->reservations.push_back(r);
  }

  const uint8_t *s = b + off_struct;
  uint32_t at = 0;
  // Reads the next 32-bit word of the structure block and moves past it, or returns false when
  // fewer than 4 bytes are left. Property lengths and name offsets are read through it too. After
  // it succeeds, at is no larger than size_struct, which the subtractions below rely on.
  auto token = [&](uint32_t *t) {
    if (at + 4 > size_struct) return false;
    *t = be32(s + at);
    at += 4;
    return true;
  };
  // The nodes begun and not yet ended, outermost first. Pointers into the child vectors stay good
  // here because only the innermost open node gains children, and by then its earlier children
  // have been ended and popped, so no pointer in this stack refers to an element that moves.
  std::vector<dt_node *> open;
  bool root_done = false;
  for (;;) {
    uint32_t t;
    if (!token(&t)) return "structure block runs out";
    if (t == 1) {  // FDT_BEGIN_NODE
      if (root_done) return "second root";
      // The NUL must be found inside the block before the std::string is built, since that
      // constructor reads on until it meets one.
      if (std::memchr(s + at, 0, size_struct - at) == nullptr) return "unterminated node name";
      const std::string name(reinterpret_cast<const char *>(s + at));
      // Skips the name, its NUL and the padding to the next 4-byte boundary. For "chosen" starting
      // at 8, that is 8 + 6 + 1 = 15, rounded up to 16.
      at = (at + name.size() + 1 + 3) & ~3u;
      if (open.empty()) {
        if (!name.empty()) return "root with a name";
        tree->root = dt_node{};
        open.push_back(&tree->root);
      } else {
        open.push_back(&open.back()->add_child(name));
      }
    } else if (t == 2) {  // FDT_END_NODE
      if (open.empty()) return "end of no node";
      open.pop_back();
      // The root is finished when the stack empties. From then on another node is a second root, a
      // property has no node to belong to, and FDT_END is accepted.
      root_done = open.empty();
    } else if (t == 3) {  // FDT_PROP
      if (open.empty()) return "property outside a node";
      uint32_t len, nameoff;
      if (!token(&len) || !token(&nameoff)) return "property header runs out";
      // Compared with the bytes that remain, so a huge length cannot wrap at + len round to a
      // small number.
      if (len > size_struct - at) return "property value runs out";
      // The offset is tested first, so the length given to memchr cannot go below zero. The search
      // then proves that the name ends inside the strings block.
      if (nameoff >= size_strings ||
          std::memchr(b + off_strings + nameoff, 0, size_strings - nameoff) == nullptr)
        return "property name outside the strings block";
      const std::string name(reinterpret_cast<const char *>(b + off_strings + nameoff));
      // A property set by adding a second one of the same name would leave two rows, and a lookup
      // by name would find just the first. Refusing it here makes every test that reads a tree
      // check for this as well.
      if (open.back()->property(name) != nullptr) return "property twice: " + name;
      open.back()->set(name, bytes(s + at, s + at + len));
      at = (at + len + 3) & ~3u;
    } else if (t == 9) {  // FDT_END
      // Before any root has been closed, and that includes a structure block without nodes,
      // FDT_END is an error. After the root it ends the reading.
      return root_done ? "" : "FDT_END inside a node";
    } else if (t != 4) {  // FDT_NOP is skipped
      return "unknown token";
    }
  }
}

// A version 17 blob of the tree: header, reservation map, structure block and
// strings block in that order.
bytes write_tree(const std::vector<reservation> &reservations, const dt_node &root) {
  // Structure and strings are built first, because the header at the front of the blob needs their
  // sizes and offsets.
  bytes structure, strings;
  // Gives the offset of a name in the strings block, adding it only if it is not there yet. The
  // search includes the NUL, so a name may also share the tail of a longer one: with "blob" stored
  // at 0, "b" is found at offset 3.
  auto name_offset = [&](const std::string &n) {
    const std::string with_nul(n.c_str(), n.size() + 1);
    const auto found =
        std::search(strings.begin(), strings.end(), with_nul.begin(), with_nul.end());
    if (found != strings.end()) return uint32_t(found - strings.begin());
    const uint32_t at = strings.size();
    strings.insert(strings.end(), with_nul.begin(), with_nul.end());
    return at;
  };
  auto pad = [&] {
    while (structure.size() % 4) structure.push_back(0);
  };
  // A std::function, because the lambda calls itself for the children and so needs a name it can
  // capture by reference. Properties are written before child nodes, the order the format demands
  // within a node.
  std::function<void(const dt_node &)> node = [&](const dt_node &n) {
    put32(structure, 1);
    structure.insert(structure.end(), n.name.begin(), n.name.end());
    structure.push_back(0);
    pad();
    for (const dt_property &p : n.properties) {
      put32(structure, 3);
      // The length written is that of the value without its padding. A 3-byte value is recorded as
      // 3 and followed by one zero byte, and the reader does the same rounding to find the next
      // token.
      put32(structure, p.value.size());
      put32(structure, name_offset(p.name));
      structure.insert(structure.end(), p.value.begin(), p.value.end());
      pad();
    }
    for (const dt_node &c : n.children) node(c);
    put32(structure, 2);
  };
  node(root);
  put32(structure, 9);

  const uint32_t off_rsv = 40;
  // The extra entry is the all-zero one that ends the map. With three reservations the structure
  // block starts at 40 + 16 * 4 = 104, which keeps the 4-byte alignment the reader asks for.
  const uint32_t off_struct = off_rsv + 16 * (reservations.size() + 1);
  const uint32_t off_strings = off_struct + structure.size();
  const uint32_t total = off_strings + strings.size();
  bytes blob;
  // The ten header words in their fixed order: version 17, readable by software that knows version
  // 16, boot CPU 0, and the size of the strings block before that of the structure block.
  for (uint32_t v : {0xd00dfeedu, total, off_struct, off_strings, off_rsv, 17u, 16u, 0u,
                     uint32_t(strings.size()), uint32_t(structure.size())})
    put32(blob, v);
  for (const reservation &r : reservations) {
    put64(blob, r.address);
    put64(blob, r.size);
  }
  // Ends the reservation map. It is written even when there are no reservations, and off_struct
  // already counts it.
  put64(blob, 0);
  put64(blob, 0);
  blob.insert(blob.end(), structure.begin(), structure.end());
  blob.insert(blob.end(), strings.begin(), strings.end());
  return blob;
}

// Reader and writer have to agree before the other tests can rely on either. The tree covers a
// value that needs padding, an empty value, nested nodes and one reservation.
TEST(devicetree_reader, reads_back_what_the_writer_wrote) {
  dt_node root{"", {}, {}};
  // set() returns the node itself and add_child() the new child, so "a" lands in the root, "b" in
  // n@1, and m becomes a child of n@1.
  root.set("a", bytes{1, 2, 3}).add_child("n@1").set("b", {}).add_child("m");
  const bytes blob = write_tree({{0x1000, 0x2000}}, root);
  dt_tree tree;
  ASSERT_EQ(read_tree(blob.data(), blob.size(), &tree), "");
  ASSERT_EQ(tree.reservations.size(), 1u);
  EXPECT_EQ(tree.reservations[0].size, 0x2000u);
  EXPECT_EQ(tree.root.property("a")->value, (bytes{1, 2, 3}));
  EXPECT_NE(tree.root.child("n@1")->child("m"), nullptr);
  // The same blob with one byte less available must be refused: its totalsize no longer fits.
  EXPECT_NE(read_tree(blob.data(), blob.size() - 1, &tree), "");
}

// --- Sources ------------------------------------------------------------

// A board tree with reservations, memory, a /chosen of its own and others.
dt_node board_root() {
  dt_node root{"", {}, {}};
  root.set("#address-cells", be32_value(1))
      .set("#size-cells", be32_value(1))
      .set("model", text_value("quorvel-board"));
  root.add_child("memory@40000000")
      .set("device_type", text_value("memory"))
      .set("reg", bytes{0x40, 0, 0, 0, 0x20, 0, 0, 0});
  // This reference is last used before the pl011 node is added to the root. That addition may move
  // the root's children, so nothing may be set through it afterwards.
  dt_node &chosen = root.add_child("chosen");
  chosen.set("bootargs", text_value("from the board"))
      .set("stdout-path", text_value("/pl011@9000000"))
      .set("quorvel,initrd-start", be64_value(0x11111111))
      .set("quorvel,initrd-end", be64_value(0x22222222))
      .set("quorvel,uefi-system-table", be32_value(7))  // replaced, also in width
      .set("quorvel,uefi-mmap-size", be64_value(7));
  // A child below /chosen, to show that setting rows in that node leaves its subtree alone.
  chosen.add_child("framebuffer@0").set("status", text_value("okay"));
  root.add_child("pl011@9000000").set("compatible", text_value("arm,pl011"));
  return root;
}
// None of these may appear in the kernel's tree, whose reservation map has to come out empty.
const std::vector<reservation> board_reservations = {
    {0x40000000, 0x1000}, {0x48000000, 0x200000}, {0x4FFF0000, 0x10000}};

// A tree that fills the 2 MiB buffer but for a few bytes: copied, it leaves
// no room for a new node or property.
bytes nearly_full_tree(bool with_chosen) {
  dt_node root{"", {}, {}};
  root.set("filler", {});
  if (with_chosen) root.add_child("chosen");
  // Measures the blob with an empty filler, so that the filler can then be sized to what is left.
  const uint32_t overhead = write_tree({}, root).size();
  // The filler is a multiple of 4 and so adds no padding of its own. Without /chosen the overhead
  // is 40 + 16 + 28 + 7 = 91 bytes; 2097152 - 91 - 4 rounds down to 2097056, and the blob takes
  // 2097147 bytes. The 5 bytes left cannot hold a property's 12-byte header or a new node.
  root.properties[0].value.assign((devicetree_buffer_size - overhead - 4) & ~3u, 0x5A);
  bytes blob = write_tree({}, root);
  EXPECT_GT(blob.size(), devicetree_buffer_size - 8);
  EXPECT_LE(blob.size(), devicetree_buffer_size);
  return blob;
}

// The operation takes and returns 32-bit addresses, so this keeps the low 32 bits. The result
// names the same memory only when the pointer lies below 4 GiB.
uint32_t address_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
void *pointer_to(uint64_t address) { return reinterpret_cast<void *>(uintptr_t(address)); }

// A copy of blob in pages the test holds in simulated RAM, as firmware or
// the file loader would hand it over.
uint32_t place_in_ram(const bytes &blob) {
  // Rounded up to whole pages: 4096 bytes take one page, 4097 take two. The memory type differs
  // from the loader data that the kernel's tree is expected in.
  void *pages = sim::take_pages(0, (blob.size() + 4095) / 4096, EfiACPIReclaimMemory);
  EXPECT_NE(pages, nullptr);
  std::memcpy(pages, blob.data(), blob.size());
  return address_of(pages);
}

// --- The operation on the simulated firmware ---------------------------

constexpr const char *mmap_names[] = {"quorvel,uefi-mmap-start", "quorvel,uefi-mmap-size",
                                      "quorvel,uefi-mmap-desc-size", "quorvel,uefi-mmap-desc-ver"};
// Put into out variables before a call. Finding it there afterwards shows that the call did not
// write the variable, which a start value of 0 could not tell from a written 0.
constexpr uint32_t not_written = 0xDEADBEEF;

// What the operation left behind, gathered in one value so that a test can check the status and
// both out variables together.
struct outcome {
  EFI_STATUS status;
  uint32_t tree;  // what the devicetree-out variable holds afterwards
  bool exit_attempted;
};

// Records each pool block that AllocatePool handed out, in order.
struct pool_spy {
  // The function that was in the table before install(), which record() passes each call on to.
  // These members are static because the firmware calls a plain function pointer that carries no
  // object.
  static inline EFI_STATUS (*firmware)(uint32_t, UINTN, void **);
  static inline std::vector<uint64_t> blocks;
  static EFI_STATUS record(uint32_t type, UINTN size, void **buffer) {
    const EFI_STATUS status = firmware(type, size, buffer);
    // Failed calls hand out no block, so only successful ones are listed. The first entry is then
    // a block of the first snapshot and the last one a block of the final snapshot, which is how
    // tests tell them apart.
    if (status == EFI_SUCCESS) blocks.push_back(address_of(*buffer));
    return status;
  }
  static void install() {
    EFI_BOOT_SERVICES *bs = sim::system_table()->BootServices;
    // Saved before the table entry is replaced. A second install() on a table that still holds
    // record() would save record() itself, and the next allocation would call itself without end,
    // so use_firmware() resets the firmware first.
    firmware = bs->AllocatePool;
    blocks.clear();
    bs->AllocatePool = record;
  }
};

class devicetree_test : public sim::firmware_test {
 protected:
  void SetUp() override {
    sim::firmware_test::SetUp();
    use_firmware(sim::default_setup());
  }

  // Starts over with fresh firmware and an empty list of pool blocks. Tests that loop over cases
  // call it for each one, so that no case sees the calls, console text or allocations of the one
  // before.
  void use_firmware(const sim::setup &s) {
    sim::reset(s);
    pool_spy::install();
  }

  outcome prepare(const char *cmdline, uint32_t source = 0, uint32_t source_size = 0,
                  uint64_t initrd_address = 0, uint64_t initrd_size = 0) {
    outcome o{};
    o.tree = not_written;
    // Starts as true so that a failure path that forgets to write it is caught by the tests that
    // expect false.
    o.exit_attempted = true;  // must be written on every return
    o.status = prepare_devicetree_and_leave_services(sim::image_handle(), &o.tree, initrd_address,
                                                     initrd_size, cmdline, source, source_size,
                                                     &o.exit_attempted);
    return o;
  }
  // The size is passed apart from the vector so that a test can claim more, less or 0 bytes. The
  // vector must outlive the call, since only its address is handed on.
  outcome prepare(const char *cmdline, const bytes &source, uint32_t source_size,
                  uint64_t initrd_address = 0, uint64_t initrd_size = 0) {
    return prepare(cmdline, address_of(source.data()), source_size, initrd_address, initrd_size);
  }

  // The kernel's tree after success; what a successful boot leaves is kept.
  dt_tree kernel_tree(const outcome &o) {
    EXPECT_EQ(o.status, EFI_SUCCESS);
    EXPECT_TRUE(o.exit_attempted);
    EXPECT_TRUE(sim::boot_services_exited());
    // The tree has to stay allocated after the exit, over the whole buffer and not just its packed
    // size, because the kernel reads it later.
    EXPECT_TRUE(sim::is_allocated(o.tree, devicetree_buffer_size));
    // Declares what is still held as meant to be held. This comes before any ledger check a test
    // makes, as check_ledger() follows kernel_tree() in the loops.
    sim::keep_outstanding();
    dt_tree tree;
    EXPECT_EQ(read_tree(pointer_to(o.tree), devicetree_buffer_size, &tree), "");
    return tree;
  }
};

std::vector<std::string> error_lines() {
  std::vector<std::string> lines;
  const std::string text = sim::console_text();
  // Collects each line from "ERROR: " up to its line end, which is left out. Should a line have no
  // end, substr takes the rest of the text, at becomes npos, and the next find ends the loop.
  for (size_t at = 0; (at = text.find("ERROR: ", at)) != std::string::npos;) {
    const size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// The ASSERTs return from this helper only, and the calling test goes on after it.
void expect_firmware_rows(const dt_node &chosen) {
  const dt_property *table = chosen.property("quorvel,uefi-system-table");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->value, be64_value(address_of(sim::system_table())));
  // In the order of mmap_names: the map's address takes 8 bytes; its size, descriptor size and
  // descriptor version take 4 each.
  const size_t widths[] = {8, 4, 4, 4};
  for (int i = 0; i < 4; i++) {
    const dt_property *p = chosen.property(mmap_names[i]);
    ASSERT_NE(p, nullptr) << mmap_names[i];
    EXPECT_EQ(p->value.size(), widths[i]) << mmap_names[i];
  }
}

TEST_F(devicetree_test, empty_source_gives_root_cells_and_chosen_only) {
  const outcome o = prepare("console=ttyAMA0");
  const dt_tree tree = kernel_tree(o);
  EXPECT_EQ(tree.version, 17u);
  EXPECT_TRUE(tree.reservations.empty());
  // Just the two cell counts, each checked to be 2 below, so that 64-bit addresses and sizes can
  // be written in the new tree.
  EXPECT_EQ(tree.root.properties.size(), 2u);
  for (const char *cells : {"#address-cells", "#size-cells"}) {
    ASSERT_NE(tree.root.property(cells), nullptr) << cells;
    EXPECT_EQ(tree.root.property(cells)->value, (bytes{0, 0, 0, 2})) << cells;
  }
  ASSERT_EQ(tree.root.children.size(), 1u);
  const dt_node &chosen = tree.root.children[0];
  EXPECT_EQ(chosen.name, "chosen");
  EXPECT_TRUE(chosen.children.empty());
  // bootargs and rows 4 to 8 only: no initrd was given.
  EXPECT_EQ(chosen.properties.size(), 6u);
  ASSERT_NE(chosen.property("bootargs"), nullptr);
  EXPECT_EQ(chosen.property("bootargs")->value, text_value("console=ttyAMA0"));
  expect_firmware_rows(chosen);
  // Packed: the size handed on is what the tree uses, not its 2 MiB.
  EXPECT_EQ(tree.off_struct, 40u + 16u);
  // A tree handed on unpacked would give the full buffer, 2097152, as its totalsize.
  EXPECT_LT(tree.totalsize, 512u);
  // The whole console text is compared, so a successful boot may print this line and nothing else.
  EXPECT_EQ(sim::console_text(), "EFI stub: Exiting boot services...\r\n");
}

TEST_F(devicetree_test, memory_map_properties_describe_the_final_map) {
  const outcome o = prepare(nullptr);
  const dt_tree tree = kernel_tree(o);
  const dt_node *chosen = tree.root.child("chosen");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->property("bootargs"), nullptr);
  const uint64_t map = be64(chosen->property(mmap_names[0])->value.data());
  const uint32_t map_size = be32(chosen->property(mmap_names[1])->value.data());
  const uint32_t desc_size = be32(chosen->property(mmap_names[2])->value.data());
  EXPECT_EQ(be32(chosen->property(mmap_names[3])->value.data()), 1u);
  EXPECT_EQ(desc_size, 48u);  // the default firmware's descriptor size
  ASSERT_GT(map_size, 0u);
  EXPECT_EQ(map_size % desc_size, 0u);
  // The final snapshot's block: the last pool block taken, still held for
  // the kernel, and larger than the descriptors by its spare slots.
  ASSERT_FALSE(pool_spy::blocks.empty());
  // The property must name the very block that the final snapshot took; a stale address of the
  // first snapshot's block would differ.
  EXPECT_EQ(map, pool_spy::blocks.back());
  bool found = false;
  for (const sim::allocation &a : sim::outstanding()) {
    if (a.address != map) continue;
    found = true;
    EXPECT_TRUE(a.pool);
    // With 48-byte descriptors the block must be at least 8 * 48 = 384 bytes larger than the map.
    // This is the spare room a retry after a stale map key depends on, as nothing can be allocated
    // by then.
    EXPECT_GE(a.size, map_size + 8 * desc_size);
  }
  EXPECT_TRUE(found);
  // The final map lists the tree's pages as loader data.
  bool tree_listed = false;
  // Steps by the size the firmware reported and not by sizeof(EFI_MEMORY_DESCRIPTOR). The two may
  // differ, and stepping by the struct's size would read every descriptor after the first from the
  // wrong place.
  for (uint32_t at = 0; at < map_size; at += desc_size) {
    const auto *d = static_cast<const EFI_MEMORY_DESCRIPTOR *>(pointer_to(map + at));
    // The tree may lie anywhere inside a larger loader data region, so the test is whether the
    // region contains its address; the region's end is exclusive.
    if (d->PhysicalStart <= o.tree && o.tree < d->PhysicalStart + d->NumberOfPages * 4096) {
      tree_listed = true;
      EXPECT_EQ(d->Type, EfiLoaderData);
    }
  }
  EXPECT_TRUE(tree_listed);
}

TEST_F(devicetree_test, chosen_rows_under_their_conditions) {
  struct row_case {
    const char *name;
    const char *cmdline;
    uint64_t initrd_address, initrd_size;
    bool initrd;
    uint64_t initrd_end;
  };
  // Whether the initrd rows appear depends on the size, not on the address: 0x48000000 with size 0
  // gives none, while address 0 with size 0x1000 gives both. The end is exclusive, 0x48000000 +
  // 0x123456 = 0x48123456. In the last case 0xFFFFF000 + 0x2000 = 0x100001000, which a 32-bit sum
  // would cut to 0x1000.
  const row_case cases[] = {
      {"five characters", "quiet", 0, 0, false, 0},
      {"only the NUL", "", 0, 0, false, 0},
      {"null command line", nullptr, 0x48000000, 0, false, 0},
      {"initrd", nullptr, 0x48000000, 0x123456, true, 0x48123456},
      {"initrd at address 0", "x", 0, 0x1000, true, 0x1000},
      {"initrd ending above 4 GiB", nullptr, 0xFFFFF000, 0x2000, true, 0x100001000ull},
  };
  for (const row_case &c : cases) {
    SCOPED_TRACE(c.name);
    use_firmware(sim::default_setup());
    const dt_tree tree = kernel_tree(prepare(c.cmdline, 0, 0, c.initrd_address, c.initrd_size));
    const dt_node *chosen = tree.root.child("chosen");
    ASSERT_NE(chosen, nullptr);
    const dt_property *bootargs = chosen->property("bootargs");
    // An empty command line counts as none: no bootargs row is made for a lone NUL.
    if (c.cmdline == nullptr || c.cmdline[0] == '\0') {
      EXPECT_EQ(bootargs, nullptr);
    } else {
      ASSERT_NE(bootargs, nullptr);
      EXPECT_EQ(bootargs->value, text_value(c.cmdline));
      EXPECT_EQ(bootargs->value.size(), std::strlen(c.cmdline) + 1);
    }
    const dt_property *start = chosen->property("quorvel,initrd-start");
    const dt_property *end = chosen->property("quorvel,initrd-end");
    if (c.initrd) {
      ASSERT_NE(start, nullptr);
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(start->value, be64_value(c.initrd_address));
      EXPECT_EQ(end->value, be64_value(c.initrd_end));
    } else {
      EXPECT_EQ(start, nullptr);
      EXPECT_EQ(end, nullptr);
    }
    expect_firmware_rows(*chosen);
    // Checked inside the loop, since the next case resets the firmware and would lose a leak of
    // this one.
    sim::check_ledger();
  }
}

// Every node and property of want in got, with want's values, in want's
// order, except the /chosen properties named in changed.
void expect_same_tree(const dt_node &want, const dt_node &got, const std::string &path,
                      const std::vector<std::string> &changed) {
  SCOPED_TRACE(path);
  // Properties are looked up by name, so extra ones in got pass unnoticed; callers that care
  // compare the counts themselves. Children are compared by number and position.
  for (const dt_property &p : want.properties) {
    // The exception holds for the path "/chosen" alone. A property of the same name in any other
    // node must still be unchanged.
    if (path == "/chosen" && std::find(changed.begin(), changed.end(), p.name) != changed.end())
      continue;
    const dt_property *q = got.property(p.name);
    ASSERT_NE(q, nullptr) << p.name;
    EXPECT_EQ(q->value, p.value) << p.name;
  }
  ASSERT_EQ(got.children.size(), want.children.size());
  for (size_t i = 0; i < want.children.size(); i++) {
    EXPECT_EQ(got.children[i].name, want.children[i].name);
    // The path grows on the way down: "/" and "chosen" give "/chosen", then
    // "/chosen/framebuffer@0". Only the root needs the special case, to avoid a double slash.
    expect_same_tree(want.children[i], got.children[i],
                     (path == "/" ? "/" : path + "/") + want.children[i].name, changed);
  }
}

TEST_F(devicetree_test, source_copied_with_reservations_removed_and_chosen_rows_set) {
  const dt_node root = board_root();
  const bytes source = write_tree(board_reservations, root);
  // Placed in simulated pages rather than passed from the vector, so that the test can also see
  // that the source was neither changed nor freed.
  const uint32_t in_ram = place_in_ram(source);
  const outcome o = prepare("root=/dev/vda", in_ram, source.size(), 0x48000000, 0x1000);
  const dt_tree tree = kernel_tree(o);
  EXPECT_EQ(std::memcmp(pointer_to(in_ram), source.data(), source.size()), 0);  // unchanged
  EXPECT_TRUE(sim::is_allocated(in_ram, source.size()));
  EXPECT_TRUE(tree.reservations.empty());
  std::vector<std::string> changed = {"bootargs", "quorvel,initrd-start", "quorvel,initrd-end",
                                      "quorvel,uefi-system-table"};
  changed.insert(changed.end(), std::begin(mmap_names), std::end(mmap_names));
  expect_same_tree(root, tree.root, "/", changed);
  // expect_same_tree() does not see additions, so the count shows that nothing was added to the
  // root. The source's own cell counts of 1 stay as they are.
  EXPECT_EQ(tree.root.properties.size(), root.properties.size());
  const dt_node *chosen = tree.root.child("chosen");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->property("bootargs")->value, text_value("root=/dev/vda"));
  EXPECT_EQ(chosen->property("quorvel,initrd-start")->value, be64_value(0x48000000));
  EXPECT_EQ(chosen->property("quorvel,initrd-end")->value, be64_value(0x48001000));
  expect_firmware_rows(*chosen);
  // The source's six, and the three mmap rows it lacked.
  EXPECT_EQ(chosen->properties.size(), 9u);
}

TEST_F(devicetree_test, source_rows_stay_when_theirs_are_not_set) {
  const dt_node root = board_root();
  const bytes source = write_tree(board_reservations, root);
  // An empty command line, no initrd and a source size of 0, which turns off the truncation test.
  // The rows the firmware supplies are still replaced.
  const dt_tree tree = kernel_tree(prepare("", source, 0));
  const dt_node *chosen = tree.root.child("chosen");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->property("bootargs")->value, text_value("from the board"));
  EXPECT_EQ(chosen->property("quorvel,initrd-start")->value, be64_value(0x11111111));
  EXPECT_EQ(chosen->property("quorvel,initrd-end")->value, be64_value(0x22222222));
  expect_firmware_rows(*chosen);
}

TEST_F(devicetree_test, source_without_chosen_gets_one) {
  dt_node root{"", {}, {}};
  root.set("compatible", text_value("quorvel,test-board"));
  root.add_child("cpus").set("#size-cells", be32_value(0));
  const bytes source = write_tree({{0x40000000, 0x10000}}, root);
  const dt_tree tree = kernel_tree(prepare("x", source, source.size()));
  EXPECT_TRUE(tree.reservations.empty());
  // The cell counts are written only into a tree made from nothing. A source without them is not
  // given any.
  ASSERT_EQ(tree.root.properties.size(), 1u);
  EXPECT_EQ(tree.root.properties[0].value, text_value("quorvel,test-board"));
  ASSERT_EQ(tree.root.children.size(), 2u);
  const dt_node *chosen = tree.root.child("chosen");
  ASSERT_NE(chosen, nullptr);
  // bootargs, the system table and the four mmap rows, the same six as in a tree made from
  // nothing.
  EXPECT_EQ(chosen->properties.size(), 6u);
  ASSERT_NE(tree.root.child("cpus"), nullptr);
  EXPECT_EQ(tree.root.child("cpus")->property("#size-cells")->value, be32_value(0));
}

TEST_F(devicetree_test, placeholders_hold_ff_until_the_final_map_is_known) {
  // The final snapshot runs after the tree is packed and before the
  // placeholders are filled: look at the tree at that GetMemoryMap.
  outcome o{};
  // The hook below takes a non-zero value as the sign that the tree has been allocated, so this
  // test cannot use not_written.
  o.tree = 0;
  dt_tree at_snapshot;
  bool looked = false;
  sim::hook().get_memory_map = [&](UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *,
                                   uint32_t *) -> EFI_STATUS {
    // GetMemoryMap also runs for the first snapshot, before there is a tree, and may run again
    // later. The flag keeps the first look, taken before the placeholders are filled.
    if (o.tree != 0 && !looked) {
      looked = true;
      EXPECT_EQ(read_tree(pointer_to(o.tree), devicetree_buffer_size, &at_snapshot), "");
    }
    // The hook only watches; the simulated firmware then answers the call as usual and the boot
    // goes on.
    return sim::run_own_behaviour;
  };
  o.status = prepare_devicetree_and_leave_services(sim::image_handle(), &o.tree, 0, 0, "a", 0, 0,
                                                   &o.exit_attempted);
  const dt_tree final_tree = kernel_tree(o);
  ASSERT_TRUE(looked);
  const dt_node *chosen = at_snapshot.root.child("chosen");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->property(mmap_names[0])->value, bytes(8, 0xFF));
  for (int i = 1; i < 4; i++) EXPECT_EQ(chosen->property(mmap_names[i])->value, bytes(4, 0xFF));
  // Filled in place: the size handed on stays the packed size.
  EXPECT_EQ(final_tree.totalsize, at_snapshot.totalsize);
  EXPECT_NE(final_tree.root.child("chosen")->property(mmap_names[1])->value, bytes(4, 0xFF));
}

TEST_F(devicetree_test, truncation_and_header_checks) {
  const bytes source = write_tree(board_reservations, board_root());
  const uint32_t total = source.size();
  bytes bad_magic = source;
  bad_magic[0] ^= 0xFF;
  bytes old_version = source;
  // Byte 23 is the low byte of the version word at offset 20, so the version goes from 17 to 15,
  // just below the oldest accepted one.
  old_version[23] = 15;
  const std::vector<std::string> truncated = {"ERROR: Truncated device tree! foo!",
                                              "ERROR: Unable to construct new device tree."};
  const std::vector<std::string> header = {"ERROR: Device Tree header not valid!",
                                           "ERROR: Unable to construct new device tree."};
  // The tree is held by reference, so the blobs above have to outlive the table. An empty error
  // list marks a case that must boot.
  struct check_case {
    const char *name;
    const bytes &tree;
    uint32_t size;
    std::vector<std::string> errors;  // none: succeeds
  };
  // Two limits are tried on both sides. Below 40 bytes the header cannot be read and the header
  // message comes; from 40 up to one byte short of totalsize the truncation message comes. A size
  // at or above totalsize is accepted.
  const check_case cases[] = {
      {"size 0 skips the test", source, 0, {}},
      {"size equal to totalsize", source, total, {}},
      {"size above totalsize", source, total + 4096, {}},
      {"one byte short", source, total - 1, truncated},
      // Shorter than a header: nothing past the source's end is read.
      {"size 1", source, 1, header},
      {"size 39", source, 39, header},
      {"size 40", source, 40, truncated},
      {"bad magic", bad_magic, total, header},
      {"version 15", old_version, total, header},
  };
  for (const check_case &c : cases) {
    SCOPED_TRACE(c.name);
    use_firmware(sim::default_setup());
    const outcome o = prepare("a", c.tree, c.size);
    // Compared as a whole list, so a missing, extra or reordered message fails, including any
    // error printed in a case that should boot.
    EXPECT_EQ(error_lines(), c.errors);
    if (c.errors.empty()) {
      kernel_tree(o);
    } else {
      EXPECT_EQ(o.status, EFI_LOAD_ERROR);
      EXPECT_FALSE(o.exit_attempted);
    }
    sim::check_ledger();
  }
}

// --- Failure paths: what is printed, released and returned -------------

// The memory a failure may give back, named by what it was for.
enum class held { first_map, final_map, tree, source };

// One row per way the operation can fail. The test body is the same for all of them, so what sets
// a case apart must be stated here.
struct failure_case {
  const char *name;
  // Runs after the source tree has been placed in RAM and just before the operation is called.
  std::function<void()> script;  // run after the firmware is set up
  // 5 is the board tree with its totalsize set to 0.
  int source;  // 0 none, 1 board tree, 2 nearly full, 3 nearly full with /chosen, 4 too large
  uint32_t source_size_delta;  // subtracted from the source's size
  EFI_STATUS status;
  bool exit_attempted;
  std::vector<std::string> errors;
  // The order counts: where several things are released, the one taken last goes first.
  std::vector<held> released;  // in order
};

// Makes the final snapshot list many more runtime descriptors than the first
// snapshot's buffer can hold.
void final_map_with_many_runtime_regions() {
  sim::hook().get_memory_map = [](UINTN *size, EFI_MEMORY_DESCRIPTOR *buffer, UINTN *key,
                                  UINTN *desc_size, uint32_t *version) -> EFI_STATUS {
    // The first snapshot comes before the tree's pages.
    if (sim::calls_named("AllocatePages").empty()) return sim::run_own_behaviour;
    // 100 descriptors of 48 bytes need 4800 bytes. A smaller buffer is answered with the needed
    // size, as the UEFI call does, so the snapshot can try again with a larger one and then sees
    // the whole map.
    const UINTN count = 100, needed = count * 48;
    *desc_size = 48;
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 0, needed);
    for (UINTN i = 0; i < count; i++) {
      auto *d =
          reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(buffer) + i * 48);
      d->Type = EfiMemoryMappedIO;
      d->PhysicalStart = 0x10000000 + i * 0x10000;
      d->NumberOfPages = 1;
      // The runtime attribute is what makes each of these regions count towards the runtime map;
      // the type alone would not.
      d->Attribute = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;
    }
    *size = needed;
    *key = sim::map_key();
    *version = 1;
    return EFI_SUCCESS;
  };
}

// From the moment when_to_start() holds, GetMemoryMap reports a map 4 bytes
// short of whole descriptors: its last descriptor is partial.
void partial_last_descriptor(std::function<bool()> when_to_start) {
  // The predicate is copied into the hook, which outlives this function's parameter. It lets one
  // helper serve the first snapshot, the final one and the retry.
  sim::hook().get_memory_map = [when_to_start](UINTN *size, EFI_MEMORY_DESCRIPTOR *buffer,
                                               UINTN *key, UINTN *desc_size,
                                               uint32_t *version) -> EFI_STATUS {
    if (!when_to_start()) return sim::run_own_behaviour;
    // Four descriptors take 192 bytes, but 188 are reported below. 188 is 3 * 48 + 44, so the size
    // is no multiple of the descriptor size.
    const UINTN count = 4, needed = count * 48;
    *desc_size = 48;
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 0, needed);
    for (UINTN i = 0; i < count; i++) {
      EFI_MEMORY_DESCRIPTOR d = {};
      d.Type = EfiRuntimeServicesData;
      d.PhysicalStart = 0x5F000000 + i * 0x1000;
      d.NumberOfPages = 1;
      d.Attribute = EFI_MEMORY_WB | EFI_MEMORY_RUNTIME;
      std::memcpy(reinterpret_cast<uint8_t *>(buffer) + i * 48, &d, sizeof(d));
    }
    *size = needed - 4;
    *key = sim::map_key();
    *version = 1;
    return EFI_SUCCESS;
  };
}

// Takes page runs apart from each other in conventional memory, each
// splitting a free region in three: far more descriptors than a snapshot's
// spare slots hold.
void grow_map_past_its_spare_slots() {
  // Twenty single pages, 1 MiB apart from 0x41000000 to 0x42300000. At two more descriptors for
  // each page the map gains 40.
  for (uint64_t i = 0; i < 20; i++) sim::take_pages(0x41000000 + i * 0x100000, 1);
}

// The rows follow the order in which the operation works. A failed first snapshot returns its own
// status; every later failure returns EFI_LOAD_ERROR. Before ExitBootServices, what was taken is
// released in reverse order. Once it has been called, exit_attempted is true and both lists are
// empty.
const failure_case failure_cases[] = {
    {"first snapshot: no pool",
     [] { sim::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
     0,
     0,
     EFI_OUT_OF_RESOURCES,
     false,
     {"ERROR: Unable to retrieve UEFI memory map."},
     {}},
    {"first snapshot: partial last descriptor",
     [] { partial_last_descriptor([] { return true; }); },
     0,
     0,
     EFI_UNSUPPORTED,
     false,
     {"ERROR: Unable to retrieve UEFI memory map."},
     {held::first_map}},  // the snapshot frees its own buffer
    {"2 MiB not to be had",
     [] { sim::fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES); },
     1,
     0,
     EFI_LOAD_ERROR,
     false,
     {"ERROR: Unable to allocate memory for new device tree."},
     {held::first_map}},
    {"source header invalid",
     [] {},
     5,
     0,
     EFI_LOAD_ERROR,
     false,
     {"ERROR: Device Tree header not valid!", "ERROR: Unable to construct new device tree."},
     {held::tree, held::first_map}},
    {"source truncated",
     [] {},
     1,
     1,
     EFI_LOAD_ERROR,
     false,
     {"ERROR: Truncated device tree! foo!", "ERROR: Unable to construct new device tree."},
     {held::tree, held::first_map}},
    {"source does not fit 2 MiB",
     [] {},
     4,
     0,
     EFI_LOAD_ERROR,
     false,
     {"ERROR: Unable to construct new device tree."},
     {held::tree, held::first_map}},
    {"no room for /chosen",
     [] {},
     2,
     0,
     EFI_LOAD_ERROR,
     false,
     {"ERROR: Unable to construct new device tree."},
     {held::tree, held::first_map}},
    {"no room for a /chosen property",
     [] {},
     3,
     0,
     EFI_LOAD_ERROR,
     false,
     {"ERROR: Unable to construct new device tree."},
     {held::tree, held::first_map}},
    {"final snapshot fails",
     [] { sim::fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES); },
     1,
     0,
     EFI_LOAD_ERROR,
     false,
     {"ERROR: Exit boot services failed."},
     {held::tree, held::first_map}},
    {"final snapshot: partial last descriptor",
     [] { partial_last_descriptor([] { return !sim::calls_named("AllocatePages").empty(); }); },
     1,
     0,
     EFI_LOAD_ERROR,
     false,
     {"ERROR: Exit boot services failed."},
     {held::final_map, held::tree, held::first_map}},
    {"runtime map would outgrow its buffer",
     final_map_with_many_runtime_regions,
     1,
     0,
     EFI_LOAD_ERROR,
     false,
     {"ERROR: Exit boot services failed."},
     {held::final_map, held::tree, held::first_map}},
    // From here ExitBootServices has been called: nothing printed or released,
    // and the step's own status whatever the firmware answered.
    {"ExitBootServices fails",
     [] { sim::fail_call("ExitBootServices", 1, EFI_OUT_OF_RESOURCES); },
     1,
     0,
     EFI_LOAD_ERROR,
     true,
     {},
     {}},
    {"stale map key twice",
     [] { sim::fail_call("ExitBootServices", 0, EFI_INVALID_PARAMETER); },
     1,
     0,
     EFI_LOAD_ERROR,
     true,
     {},
     {}},
    {"retry: map outgrew the buffer",
     [] {
       // Held by a shared pointer because the hook runs long after this script has returned, when
       // a local flag would be gone.
       auto first = std::make_shared<bool>(true);
       sim::hook().exit_boot_services = [first](EFI_HANDLE, UINTN) -> EFI_STATUS {
         if (!*first) return sim::run_own_behaviour;
         *first = false;
         // The map grows before the stale key is reported, so the retry's GetMemoryMap meets a map
         // larger than the buffer it has, at a point where no new buffer can be allocated.
         grow_map_past_its_spare_slots();
         return EFI_INVALID_PARAMETER;
       };
     },
     1,
     0,
     EFI_LOAD_ERROR,
     true,
     {},
     {}},
    {"retry: descriptor size 0",
     [] {
       // EFI_INVALID_PARAMETER from ExitBootServices means that the map key is stale, and it is
       // what leads to the retry these cases need.
       sim::fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
       sim::hook().get_memory_map = [](UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *desc_size,
                                       uint32_t *) -> EFI_STATUS {
         // Until ExitBootServices has been called the firmware answers as usual, so both snapshots
         // succeed and only the retry's call gets the size 0.
         if (sim::calls_named("ExitBootServices").empty()) return sim::run_own_behaviour;
         *desc_size = 0;
         return EFI_SUCCESS;
       };
     },
     1,
     0,
     EFI_LOAD_ERROR,
     true,
     {},
     {}},
    {"retry: partial last descriptor",
     [] {
       sim::fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
       partial_last_descriptor([] { return !sim::calls_named("ExitBootServices").empty(); });
     },
     1,
     0,
     EFI_LOAD_ERROR,
     true,
     {},
     {}},
    {"retry: second ExitBootServices fails",
     [] {
       // The first failure brings on the retry, the second ends it. The caller still sees
       // EFI_LOAD_ERROR and not the firmware's EFI_DEVICE_ERROR.
       sim::fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
       sim::fail_call("ExitBootServices", 2, EFI_DEVICE_ERROR);
     },
     1,
     0,
     EFI_LOAD_ERROR,
     true,
     {},
     {}},
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name when a test fails,
// instead of a dump of the struct's bytes.
void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class devicetree_failure : public devicetree_test,
                           public ::testing::WithParamInterface<failure_case> {};

TEST_P(devicetree_failure, prints_releases_and_returns) {
  const failure_case &c = GetParam();
  bytes source;
  switch (c.source) {
    case 1:
      source = write_tree(board_reservations, board_root());
      break;
    case 2:
      source = nearly_full_tree(false);
      break;
    case 3:
      source = nearly_full_tree(true);
      break;
    case 4: {
      dt_node root{"", {}, {}};
      // The value alone is as large as the whole buffer, so with header and names the tree cannot
      // fit.
      root.set("blob", bytes(devicetree_buffer_size, 0x5A));
      source = write_tree({}, root);
      break;
    }
    case 5:
      source = write_tree({}, board_root());
      // Only the totalsize word at offset 4 is cleared. The magic stays right, so it is the size
      // that makes the header invalid.
      source[4] = source[5] = source[6] = source[7] = 0;  // totalsize 0
      break;
  }
  const uint32_t in_ram = source.empty() ? 0 : place_in_ram(source);
  // Kept to compare with the pages afterwards: no failure may alter the source.
  const bytes before = source;
  c.script();

  const outcome o =
      prepare("console=ttyAMA0", in_ram, source.empty() ? 0 : source.size() - c.source_size_delta);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.exit_attempted, c.exit_attempted);
  EXPECT_EQ(error_lines(), c.errors);
  EXPECT_FALSE(sim::boot_services_exited());

  // Name every release by what it gave back.
  const uint64_t first_map = pool_spy::blocks.empty() ? 0 : pool_spy::blocks.front();
  // With a single block there was no final snapshot, and that block is already named as the first
  // map. Address 0 then stands for none.
  const uint64_t final_map = pool_spy::blocks.size() < 2 ? 0 : pool_spy::blocks.back();
  std::vector<held> released;
  for (const sim::call &call : sim::calls()) {
    if (call.name == "FreePool") {
      if (call.args[0] == first_map) {
        released.push_back(held::first_map);
      } else if (call.args[0] == final_map) {
        released.push_back(held::final_map);
      } else if (call.args[0] == in_ram && in_ram != 0) {
        released.push_back(held::source);
      } else if (std::find(pool_spy::blocks.begin(), pool_spy::blocks.end(), call.args[0]) ==
                 pool_spy::blocks.end()) {
        // (A block between the first and the last is a snapshot's own
        // buffer that was too small, freed before its next try.)
        ADD_FAILURE() << "FreePool of " << call.args[0];
      }
    } else if (call.name == "FreePages") {
      // Pages may be given back only as a whole: the address from the out variable and 2097152 /
      // 4096 = 512 pages.
      EXPECT_EQ(call.args[0], o.tree);
      EXPECT_EQ(call.args[1], devicetree_buffer_size / 4096);
      released.push_back(call.args[0] == in_ram ? held::source : held::tree);
    }
  }
  // Kinds and order must both match. A block freed twice shows up as one entry too many.
  EXPECT_EQ(released, c.released);
  // The out variable names the pages from their allocation on.
  const bool tree_allocated = c.exit_attempted || std::find(c.released.begin(), c.released.end(),
                                                            held::tree) != c.released.end();
  // When the 2 MiB cannot be had, only the first map is released and the variable must still hold
  // not_written.
  EXPECT_EQ(o.tree != not_written, tree_allocated);
  if (in_ram != 0) {
    EXPECT_TRUE(sim::is_allocated(in_ram, source.size()));
    EXPECT_EQ(std::memcmp(pointer_to(in_ram), before.data(), before.size()), 0);
  }
  // After a failed ExitBootServices nothing follows but the retry's
  // GetMemoryMap and ExitBootServices; what is held stays held.
  const std::vector<sim::call> &calls = sim::calls();
  // If ExitBootServices was never called this is the end of the list, and the loop below checks
  // nothing.
  const auto first_exit = std::find_if(
      calls.begin(), calls.end(), [](const sim::call &x) { return x.name == "ExitBootServices"; });
  for (auto it = first_exit; it != calls.end(); ++it)
    EXPECT_TRUE(it->name == "ExitBootServices" || it->name == "GetMemoryMap") << it->name;
  // After an attempted exit the blocks and pages are still held on purpose, so they are declared
  // as kept and not taken for leaks.
  if (c.exit_attempted) sim::keep_outstanding();
}

INSTANTIATE_TEST_SUITE_P(all, devicetree_failure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case> &info) {
                           // Test names may hold letters, digits and underscores only, so "2 MiB
                           // not to be had" becomes "2_MiB_not_to_be_had". Two cases that differ
                           // only in punctuation would end up with the same name, which GoogleTest
                           // rejects.
                           std::string name = info.param.name;
                           for (char &ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// --- The firmware's devicetree configuration table ----------------------

class config_table_test : public sim::firmware_test {};

TEST_F(config_table_test, valid_tree_gives_its_address_and_totalsize) {
  const bytes blob = write_tree(board_reservations, board_root());
  bytes padded = blob;
  // The 100 extra zero bytes make storage and totalsize differ, so a size taken from anything but
  // the header would show.
  padded.resize(blob.size() + 100, 0);  // the table's size is its totalsize, not its storage
  // The table refers to this storage and does not copy it, which the address check below proves,
  // so the vector has to live until after the call.
  sim::add_config_table(EFI_DTB_TABLE_GUID, padded.data());
  uint32_t size = not_written;
  EXPECT_EQ(devicetree_from_config_table(&size), address_of(padded.data()));
  EXPECT_EQ(size, blob.size());
  EXPECT_EQ(sim::console_text(), "");
}

TEST_F(config_table_test, missing_table_gives_0_silently) {
  uint32_t size = not_written;
  EXPECT_EQ(devicetree_from_config_table(&size), 0u);
  // Without a tree the caller's size variable is left untouched, so the returned 0 is the only
  // sign of failure.
  EXPECT_EQ(size, not_written);
  EXPECT_EQ(sim::console_text(), "");
}

TEST_F(config_table_test, bad_header_gives_0_with_a_message) {
  bytes blob = write_tree({}, board_root());
  // The last byte of the magic changes from 0xed to 0xee, which leaves the rest of the header as
  // it was.
  blob[3] = 0xEE;
  sim::add_config_table(EFI_DTB_TABLE_GUID, blob.data());
  uint32_t size = not_written;
  EXPECT_EQ(devicetree_from_config_table(&size), 0u);
  EXPECT_EQ(size, not_written);
  EXPECT_EQ(error_lines(),
            std::vector<std::string>{
                "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ..."});
}

TEST_F(config_table_test, guid_bytes_are_the_dtb_table_guid) {
  // Compared as they lie in memory, so a field with the right number but the wrong byte order
  // would fail too. Firmware tables are matched by these 16 bytes.
  const uint8_t expected[16] = {0xd5, 0x21, 0xb6, 0xb1, 0x9c, 0xf1, 0xa5, 0x41,
                                0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0};
  EXPECT_EQ(std::memcmp(&EFI_DTB_TABLE_GUID, expected, 16), 0);
}

}  // namespace

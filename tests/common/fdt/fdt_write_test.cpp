// Trees changed by our operations are checked by Debian's libfdt: they pass
// its header check, and the same changes made by libfdt to the same trees
// give the same results, codes, sizes and contents.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fdt/fdt.h"
#include "tests/common/fdt/fdt_test_support.h"
#include "tests/common/fdt/oracle.h"

namespace {

using fdt_test::Blob;
using fdt_test::load32;

// Bytes that neither library writes keep this pattern, so comparing whole buffers also reveals a
// stray write by one of them.
constexpr uint8_t fill = 0xA5;

// The header fields that say where the blocks are.
std::string layout(const Blob &tree) {
  std::string out;
  // The loop leaves out the magic at 0 and takes the nine fields from 4 to 36, versions and boot
  // CPU included.
  for (size_t field = 4; field < 40; field += 4) out += std::to_string(load32(tree, field)) + " ";
  return out;
}

// Our tree and libfdt's, changed in step.
struct Pair {
  Blob ours;
  Blob theirs;
};

// Our tree must satisfy libfdt's header check, and then positions and contents are compared
// separately. Raw bytes are not compared here, so a difference outside what layout and dump report
// does not count.
void expect_same(const Pair &p, const std::string &step) {
  EXPECT_EQ(oracle::check_header(p.ours.data()), 0) << step;
  EXPECT_EQ(layout(p.ours), layout(p.theirs)) << step;
  EXPECT_EQ(oracle::dump(p.ours.data()), oracle::dump(p.theirs.data())) << step;
}

// Both results are compared, but a refusal is not fatal: the caller then gets buffers that hold no
// opened tree. The buffer size must not be negative, because it is converted to size_t.
Pair opened(const Blob &tree, int bufsize) {
  Pair p{Blob(static_cast<size_t>(bufsize), fill), Blob(static_cast<size_t>(bufsize), fill)};
  int ours = qv::fdt_open_into(tree.data(), p.ours.data(), bufsize);
  int theirs = oracle::open_into(tree.data(), p.theirs.data(), bufsize);
  EXPECT_EQ(ours, theirs);
  return p;
}

// All bytes differ, so a value copied from the wrong place or with the wrong length shows up in
// the dump.
const uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One change after another on both trees; each result is compared.
void change_both(Pair &p) {
  // Plain function pointers suffice because the lambdas capture nothing. They can use only their
  // argument and names of file scope, such as value.
  struct Step {
    const char *what;
    int (*ours)(void *);
    int (*theirs)(void *);
  };
  // The order matters, since later steps work on what earlier ones made. The new property goes
  // through lengths 5, 11, 2 and 0, which take 8, 12, 4 and 0 bytes with padding, so the blocks
  // behind it move both ways. The name "cells" is the tail of "#address-cells", whose string can
  // serve for both. Adding "chosen" twice makes sure that the refusal of an existing node is
  // compared as well.
  const Step steps[] = {
      {"create", [](void *f) { return qv::fdt_setprop(f, 0, "board,new-property", value, 5); },
       [](void *f) { return oracle::setprop(f, 0, "board,new-property", value, 5); }},
      {"grow", [](void *f) { return qv::fdt_setprop(f, 0, "board,new-property", value, 11); },
       [](void *f) { return oracle::setprop(f, 0, "board,new-property", value, 11); }},
      {"shrink", [](void *f) { return qv::fdt_setprop(f, 0, "board,new-property", value, 2); },
       [](void *f) { return oracle::setprop(f, 0, "board,new-property", value, 2); }},
      {"empty", [](void *f) { return qv::fdt_setprop(f, 0, "board,new-property", value, 0); },
       [](void *f) { return oracle::setprop(f, 0, "board,new-property", value, 0); }},
      {"replace cells", [](void *f) { return qv::fdt_setprop(f, 0, "#address-cells", value, 4); },
       [](void *f) { return oracle::setprop(f, 0, "#address-cells", value, 4); }},
      {"name is a tail", [](void *f) { return qv::fdt_setprop(f, 0, "cells", value, 3); },
       [](void *f) { return oracle::setprop(f, 0, "cells", value, 3); }},
      {"add node", [](void *f) { return qv::fdt_add_subnode(f, 0, "chosen"); },
       [](void *f) { return oracle::add_subnode(f, 0, "chosen"); }},
      {"add node again", [](void *f) { return qv::fdt_add_subnode(f, 0, "chosen"); },
       [](void *f) { return oracle::add_subnode(f, 0, "chosen"); }},
      {"add unit node", [](void *f) { return qv::fdt_add_subnode(f, 0, "board-node@1"); },
       [](void *f) { return oracle::add_subnode(f, 0, "board-node@1"); }},
      {"add nested node",
       [](void *f) {
         // The offset is looked up at the moment of the change, because earlier insertions can
         // move nodes.
         return qv::fdt_add_subnode(f, qv::fdt_path_offset(f, "/board-node@1"), "child");
       },
       [](void *f) {
         return oracle::add_subnode(f, oracle::path_offset(f, "/board-node@1"), "child");
       }},
      {"prop of new node",
       [](void *f) {
         // The path leaves out "@1", so this step also relies on a component without a unit
         // address finding the node that has one.
         return qv::fdt_setprop(f, qv::fdt_path_offset(f, "/board-node/child"), "reg", value, 8);
       },
       [](void *f) {
         return oracle::setprop(f, oracle::path_offset(f, "/board-node/child"), "reg", value, 8);
       }},
      {"in place",
       [](void *f) {
         // Bytes 9 to 16 replace 1 to 8 at the same length. OpenChangeAndPackLikeLibfdt reads them
         // back at the end.
         return qv::fdt_setprop_inplace(f, qv::fdt_path_offset(f, "/board-node/child"), "reg",
                                        value + 8, 8);
       },
       [](void *f) {
         return oracle::setprop_inplace(f, oracle::path_offset(f, "/board-node/child"), "reg",
                                        value + 8, 8);
       }},
      {"in place, other length",
       [](void *f) {
         // A length of 4 does not match the 8 bytes stored, so the change is refused. The bytes
         // read back after all the steps show that nothing was overwritten.
         return qv::fdt_setprop_inplace(f, qv::fdt_path_offset(f, "/board-node/child"), "reg",
                                        value, 4);
       },
       [](void *f) {
         return oracle::setprop_inplace(f, oracle::path_offset(f, "/board-node/child"), "reg",
                                        value, 4);
       }},
      {"in place, absent",
       [](void *f) { return qv::fdt_setprop_inplace(f, 0, "absent", value, 4); },
       [](void *f) { return oracle::setprop_inplace(f, 0, "absent", value, 4); }},
      {"bad node", [](void *f) { return qv::fdt_setprop(f, 4, "reg", value, 4); },
       [](void *f) { return oracle::setprop(f, 4, "reg", value, 4); }},
  };
  for (const Step &step : steps) {
    // The results include error codes as well as the offsets of added nodes, so refusals must
    // agree exactly.
    EXPECT_EQ(step.ours(p.ours.data()), step.theirs(p.theirs.data())) << step.what;
    expect_same(p, step.what);
  }
  int count = qv::fdt_num_mem_rsv(p.ours.data());
  EXPECT_EQ(count, oracle::num_mem_rsv(p.theirs.data()));
  // Starts at count, one past the last entry, so that a refused deletion is compared too. Going
  // down keeps the lower indices valid after each deletion.
  for (int n = count; n >= 0; --n) {
    EXPECT_EQ(qv::fdt_del_mem_rsv(p.ours.data(), n), oracle::del_mem_rsv(p.theirs.data(), n)) << n;
    expect_same(p, "del_mem_rsv " + std::to_string(n));
  }
  // Packing comes last because it gives up the spare room that the steps above need.
  EXPECT_EQ(qv::fdt_pack(p.ours.data()), oracle::pack(p.theirs.data()));
  expect_same(p, "pack");
}

// Reservation entries to remove, added by libfdt to both trees.
void add_reservations(Pair &p) {
  // The address needs the upper half of its 64 bits, and the size only the lower: for 2 they are
  // 0x200000000 and 0x2000.
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(oracle::add_mem_rsv(p.ours.data(), i << 32, i * 0x1000), 0);
    ASSERT_EQ(oracle::add_mem_rsv(p.theirs.data(), i << 32, i * 0x1000), 0);
  }
}

TEST(FdtWrite, OpenChangeAndPackLikeLibfdt) {
  for (const auto &tree : fdt_test::corpus()) {
    SCOPED_TRACE(tree.name);
    // The 4096 extra bytes hold what the changes add, so the steps are not refused for lack of
    // room.
    int bufsize = static_cast<int>(load32(tree.bytes, fdt_test::totalsize_field)) + 4096;
    Pair p = opened(tree.bytes, bufsize);
    // The copy itself is byte for byte libfdt's.
    EXPECT_EQ(p.ours, p.theirs);
    add_reservations(p);
    change_both(p);
    // What was set reads back as set.
    int len = 0;
    // Read with libfdt, so that a mistake shared by our writing and reading code cannot hide.
    const void *reg = oracle::getprop(
        p.ours.data(), oracle::path_offset(p.ours.data(), "/board-node/child"), "reg", &len);
    // This has to be fatal, since the comparison below would read through the null pointer.
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(len, 8);
    EXPECT_EQ(std::memcmp(reg, value + 8, 8), 0);
  }
}

TEST(FdtWrite, RunningOutOfRoomLikeLibfdt) {
  for (const auto &tree : fdt_test::corpus()) {
    SCOPED_TRACE(tree.name);
    Pair packed =
        opened(tree.bytes, static_cast<int>(load32(tree.bytes, fdt_test::totalsize_field)));
    // Packing removes slack inside the tree, so the room left in the copies below is exactly the
    // value of extra. Both sides are opened from this one packed tree.
    ASSERT_EQ(oracle::pack(packed.theirs.data()), 0);
    int size = static_cast<int>(load32(packed.theirs, fdt_test::totalsize_field));
    // A new property needs 12 bytes, 8 for its padded value and 11 for its name if no string can
    // be shared. That is 31, so it is refused at 28 and fits at 32. With a negative extra, the
    // opening itself is refused.
    for (int extra = -8; extra <= 40; extra += 4) {
      Pair p = opened(packed.theirs, size + extra);
      EXPECT_EQ(qv::fdt_setprop(p.ours.data(), 0, "board,grow", value, 7),
                oracle::setprop(p.theirs.data(), 0, "board,grow", value, 7))
          << extra;
      EXPECT_EQ(qv::fdt_add_subnode(p.ours.data(), 0, "board-node"),
                oracle::add_subnode(p.theirs.data(), 0, "board-node"))
          << extra;
      // Below zero there is no opened tree to compare; only the result codes count.
      if (extra >= 0) expect_same(p, "extra " + std::to_string(extra));
    }
  }
}

// libfdt writes into a too small buffer before it refuses it: only the
// trees it accepts are compared byte for byte.
TEST(FdtWrite, EmptyTreeLikeLibfdt) {
  // The sizes lie closely around 80 to find the exact limit, with a negative one and a very large
  // one besides.
  for (int size : {-1, 0, 40, 72, 76, 79, 80, 81, 84, 100, 0x200000}) {
    // The buffers are 16 bytes longer than the size passed on, so a write past that size changes
    // the pattern. The max keeps -1 from turning into a huge size_t.
    size_t bytes = static_cast<size_t>(std::max(size, 0)) + 16;
    Blob ours(bytes, fill), theirs(bytes, fill);
    int err = qv::fdt_create_empty_tree(ours.data(), size);
    EXPECT_EQ(err, oracle::create_empty_tree(theirs.data(), size)) << size;
    if (err == 0) {
      EXPECT_EQ(ours, theirs) << size;
    } else {
      // On refusal our function must have left the whole buffer untouched.
      EXPECT_EQ(ours, Blob(bytes, fill)) << size;
    }
  }
}

// A source with its strings before its structure block, as some tools lay
// them out: opening it packs the blocks.
Blob misordered(const Blob &tree) {
  // The 4 extra bytes make room for the alignment gap that can arise between the strings and the
  // structure block.
  Blob out(tree.size() + 4, 0);
  uint32_t st = load32(tree, fdt_test::off_dt_struct_field);
  uint32_t st_size = load32(tree, fdt_test::size_dt_struct_field);
  uint32_t str = load32(tree, fdt_test::off_dt_strings_field);
  uint32_t str_size = load32(tree, fdt_test::size_dt_strings_field);
  std::copy(tree.begin(), tree.begin() + st, out.begin());
  std::copy(tree.begin() + str, tree.begin() + str + str_size, out.begin() + st);
  // The strings can have any length, so the structure block's start is rounded up: 56 plus 9 bytes
  // of strings gives 65, and the block starts at 68.
  uint32_t new_st = (st + str_size + 3) & ~3u;
  std::copy(tree.begin() + st, tree.begin() + st + st_size, out.begin() + new_st);
  fdt_test::store32(out, fdt_test::off_dt_strings_field, st);
  fdt_test::store32(out, fdt_test::off_dt_struct_field, new_st);
  // The buffer has grown, so totalsize must follow; the two block sizes stay as they were.
  fdt_test::store32(out, fdt_test::totalsize_field, static_cast<uint32_t>(out.size()));
  return out;
}

TEST(FdtWrite, OpenReordersAndOverlapsLikeLibfdt) {
  for (const auto &tree : fdt_test::corpus()) {
    SCOPED_TRACE(tree.name);
    uint32_t total = load32(tree.bytes, fdt_test::totalsize_field);
    if (total > 0x10000) continue;
    Blob v16 = tree.bytes;
    // Version 16 does not define the structure block's size field, so the end of the block has to
    // be found by walking it.
    fdt_test::store32(v16, fdt_test::version_field, 16);
    for (const Blob &source : {misordered(tree.bytes), v16}) {
      Pair p = opened(source, static_cast<int>(total) + 256);
      EXPECT_EQ(p.ours, p.theirs);
      // The source inside the buffer, 64 bytes in: the packed copy is built
      // after the source and moved down.
      int bufsize = static_cast<int>(2 * total + 512);
      // The source ends at most at total + 68, and the packed copy needs room behind it before it
      // is moved down, hence twice the total and a reserve.
      Pair overlap{Blob(static_cast<size_t>(bufsize), fill),
                   Blob(static_cast<size_t>(bufsize), fill)};
      std::copy(source.begin(), source.end(), overlap.ours.begin() + 64);
      std::copy(source.begin(), source.end(), overlap.theirs.begin() + 64);
      EXPECT_EQ(qv::fdt_open_into(overlap.ours.data() + 64, overlap.ours.data(), bufsize),
                oracle::open_into(overlap.theirs.data() + 64, overlap.theirs.data(), bufsize));
      EXPECT_EQ(oracle::dump(overlap.ours.data()), oracle::dump(overlap.theirs.data()));
      // libfdt takes boot_cpuid_phys from the source after overwriting it;
      // ours keeps the source's.
      EXPECT_EQ(load32(overlap.ours, 28), load32(source, 28));
      // layout also covers the field at 28, so libfdt's copy gets the source's value before the
      // two are compared.
      fdt_test::store32(overlap.theirs, 28, load32(source, 28));
      EXPECT_EQ(layout(overlap.ours), layout(overlap.theirs));
    }
  }
}

// Changes to damaged trees are refused or leave a tree whose header holds;
// AddressSanitizer sees that nothing is touched outside the blob.
TEST(FdtWrite, DamagedTreesAreRefusedOrStayInside) {
  for (const auto &tree : fdt_test::corpus()) {
    if (load32(tree.bytes, fdt_test::totalsize_field) > 0x10000) continue;
    for (const auto &variant : fdt_test::damaged_variants(tree.bytes)) {
      SCOPED_TRACE(tree.name + ", " + variant.what);
      // Each operation starts from a fresh copy of the variant, so the outcome of one cannot
      // affect the next.
      for (int op = 0; op < 6; ++op) {
        Blob blob = variant.bytes;
        void *f = blob.data();
        int err = 0;
        switch (op) {
          case 0:
            err = qv::fdt_setprop(f, 0, "board,x", value, 3);
            break;
          case 1:
            // Growing an existing property takes another path than creating one as in case 0.
            err = qv::fdt_setprop(f, 0, "#address-cells", value, 16);
            break;
          case 2:
            err = qv::fdt_add_subnode(f, 0, "board-node");
            break;
          case 3:
            err = qv::fdt_del_mem_rsv(f, 0);
            break;
          case 4:
            err = qv::fdt_pack(f);
            break;
          case 5: {
            // The target has 64 bytes more than the source, so a variant can be refused for its
            // damage and not merely for lack of room.
            Blob buf(blob.size() + 64, fill);
            err = qv::fdt_open_into(f, buf.data(), static_cast<int>(buf.size()));
            if (err == 0) {
              EXPECT_EQ(qv::fdt_check_header(buf.data()), 0);
            }
            // Goes on to the next operation, because the check below looks at f. Here f is still
            // the damaged source, whose header may be wrong even though the opening succeeded.
            continue;
          }
        }
        // A refused change is not looked at further; only a reported success has to leave a valid
        // header.
        if (err == 0) {
          EXPECT_EQ(qv::fdt_check_header(f), 0) << op;
        }
      }
    }
  }
}

// The devicetree the UEFI stub builds for the kernel, made by both libraries:
// from an empty tree or a copy of a given one in a 2 MiB buffer, without
// reservations, with /chosen and its properties, packed, then a placeholder
// filled in place.
void build_for_kernel(bool ours, const Blob *source, Blob &buf) {
  // Both libraries are told this size whatever buf holds, so the caller must pass a buffer of at
  // least 2 MiB.
  constexpr int size = 0x200000;
  const uint8_t two[4] = {0, 0, 0, 2};
  const uint8_t placeholder[8] = {};
  const uint8_t filled[8] = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  const char bootargs[] = "console=ttyAMA0 quiet";
  void *f = buf.data();
  // The two branches must make the same calls in the same order, or the trees differ for reasons
  // of the test. A failed ASSERT leaves only this function, and the caller still goes on to
  // compare.
  if (ours) {
    if (source == nullptr) {
      ASSERT_EQ(qv::fdt_create_empty_tree(f, size), 0);
      // These results are not asserted; a failure on one side appears as a difference between the
      // trees.
      qv::fdt_setprop(f, qv::fdt_path_offset(f, "/"), "#address-cells", two, 4);
      qv::fdt_setprop(f, qv::fdt_path_offset(f, "/"), "#size-cells", two, 4);
    } else {
      ASSERT_EQ(qv::fdt_check_header(source->data()), 0);
      ASSERT_EQ(qv::fdt_open_into(source->data(), f, size), 0);
    }
    for (int n = qv::fdt_num_mem_rsv(f) - 1; n >= 0; --n) qv::fdt_del_mem_rsv(f, n);
    // A copied tree may already have the node, and then it is used again. Its offset stays valid
    // through the three changes below, since they insert inside the node and behind its start.
    int chosen = qv::fdt_subnode_offset(f, 0, "chosen");
    if (chosen < 0) chosen = qv::fdt_add_subnode(f, 0, "chosen");
    ASSERT_GE(chosen, 0);
    // The size of the array includes the NUL, so 22 bytes are stored for 21 characters.
    ASSERT_EQ(qv::fdt_setprop(f, chosen, "bootargs", bootargs, sizeof bootargs), 0);
    ASSERT_EQ(qv::fdt_setprop(f, chosen, "quorvel,uefi-mmap-start", placeholder, 8), 0);
    ASSERT_EQ(qv::fdt_setprop(f, chosen, "quorvel,uefi-mmap-size", placeholder, 4), 0);
    ASSERT_EQ(qv::fdt_pack(f), 0);
    chosen = qv::fdt_path_offset(f, "/chosen");
    // After packing there is no spare room, which is why the placeholder was stored with the full
    // 8 bytes: an in-place change must keep the length.
    ASSERT_EQ(qv::fdt_setprop_inplace(f, chosen, "quorvel,uefi-mmap-start", filled, 8), 0);
  } else {
    if (source == nullptr) {
      ASSERT_EQ(oracle::create_empty_tree(f, size), 0);
      oracle::setprop(f, oracle::path_offset(f, "/"), "#address-cells", two, 4);
      oracle::setprop(f, oracle::path_offset(f, "/"), "#size-cells", two, 4);
    } else {
      ASSERT_EQ(oracle::open_into(source->data(), f, size), 0);
    }
    for (int n = oracle::num_mem_rsv(f) - 1; n >= 0; --n) oracle::del_mem_rsv(f, n);
    int chosen = oracle::subnode_offset(f, 0, "chosen");
    if (chosen < 0) chosen = oracle::add_subnode(f, 0, "chosen");
    ASSERT_GE(chosen, 0);
    ASSERT_EQ(oracle::setprop(f, chosen, "bootargs", bootargs, sizeof bootargs), 0);
    ASSERT_EQ(oracle::setprop(f, chosen, "quorvel,uefi-mmap-start", placeholder, 8), 0);
    ASSERT_EQ(oracle::setprop(f, chosen, "quorvel,uefi-mmap-size", placeholder, 4), 0);
    ASSERT_EQ(oracle::pack(f), 0);
    chosen = oracle::path_offset(f, "/chosen");
    ASSERT_EQ(oracle::setprop_inplace(f, chosen, "quorvel,uefi-mmap-start", filled, 8), 0);
  }
}

TEST(FdtWrite, KernelTreeLikeLibfdt) {
  // The null entry stands for building from an empty tree. The other pointers refer to the corpus,
  // which lives as long as the program.
  std::vector<const Blob *> sources = {nullptr};
  for (const auto &tree : fdt_test::corpus())
    if (tree.name.rfind("qemu-", 0) == 0 || tree.name == "test_tree1.dtb")
      sources.push_back(&tree.bytes);
  for (const Blob *source : sources) {
    Pair p{Blob(0x200000, fill), Blob(0x200000, fill)};
    build_for_kernel(true, source, p.ours);
    build_for_kernel(false, source, p.theirs);
    // Compares only the finished trees; the steps in between are covered by change_both.
    expect_same(p, source == nullptr ? "empty" : "copy");
    EXPECT_EQ(oracle::num_mem_rsv(p.ours.data()), 0);
  }
}

}  // namespace

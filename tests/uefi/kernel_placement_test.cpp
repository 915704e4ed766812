// Kernel placement: kernel_base from where the 34 MiB allocation starts, the
// head and tail given back, the reserve kept, and failures that change none
// of the results.
#include "uefi/kernel_placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/uefi/memory_test_support.h"
#include "tests/uefi/sim/firmware.h"
#include "uefi/console.h"
#include "uefi/pages.h"
#include "uefi/system_table.h"

namespace {

using memory_test::mib;
using memory_test::pool_room;
using memory_test::setup_with;
using memory_test::use_firmware;

constexpr uint32_t base = 0x44000000;  // B: a 2 MiB boundary
// Neither an address nor a size that a placement here produces, so a result still holding it was
// not written.
constexpr uint32_t unset = 0xdeadbeef;

// Free memory of 36 MiB at start, after a small region for the firmware's own
// pool blocks.
sim::setup free_memory_at(uint32_t start) {
  // The first region has 256 pages, 1 MiB, and can't hold the 34 MiB allocation, so that has to
  // start at the second region. The 36 MiB there leave 2 MiB to spare.
  return setup_with(
      {{EfiConventionalMemory, 0x41000000, 256}, {EfiConventionalMemory, start, 36 * mib / 4096}});
}

// Collects the four results of a placement, all starting as unset so that a failing call can be
// seen to have written none of them.
struct results {
  uint32_t image_addr = unset;
  uint32_t image_size = unset;
  uint32_t reserve_addr = unset;
  uint32_t reserve_size = unset;

  EFI_STATUS place() {
    return place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size,
                              sim::loaded_image());
  }
};

struct freed {
  uint64_t address;
  uint64_t pages;
  bool operator==(const freed &) const = default;
};

// In call order, so a comparison with the expected list also checks that the head is freed before
// the tail.
std::vector<freed> freed_pages() {
  std::vector<freed> list;
  for (const sim::call &c : sim::calls_named("FreePages")) list.push_back({c.args[0], c.args[1]});
  return list;
}

std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

class kernel_placement_test : public sim::firmware_test {};

struct placement_case {
  const char *name;
  uint32_t start;  // where the free memory, and so the allocation, begins
  uint32_t kernel_base;
  // Addresses with page counts. Head and tail always add up to 512 pages, the 2 MiB by which the
  // 34 MiB allocation exceeds the 32 MiB reserve.
  std::vector<freed> released;  // head (when there is one), then tail
};

class placement : public kernel_placement_test,
                  public ::testing::WithParamInterface<placement_case> {};

TEST_P(placement, keeps_the_reserve_and_releases_head_and_tail) {
  const placement_case &c = GetParam();
  use_firmware(free_memory_at(c.start));
  // Raised so that the debug line with the two addresses is printed and can be compared as well.
  message_threshold = 10;
  results r;

  ASSERT_EQ(r.place(), EFI_SUCCESS);

  // The image goes 0x8000 above kernel_base, while the reserve already begins at 0x3000, five
  // pages below the image.
  EXPECT_EQ(r.image_addr, c.kernel_base + 0x8000);
  EXPECT_EQ(r.image_size, 0u);
  EXPECT_EQ(r.reserve_addr, c.kernel_base + 0x3000);
  EXPECT_EQ(r.reserve_size, 0x2000000u);
  EXPECT_EQ(freed_pages(), c.released);
  // The allocation was 34 MiB at the start of the free memory; the stub
  // holds exactly the reserve now.
  const std::vector<sim::call> allocations = sim::calls_named("AllocatePages");
  ASSERT_EQ(allocations.size(), 1u);
  // 0x2200000 bytes are 34 MiB, or 8704 pages.
  EXPECT_EQ(allocations[0].args[2], 0x2200000u / 4096);
  EXPECT_TRUE(sim::is_allocated(r.reserve_addr, r.reserve_size));
  std::string expected;
  // The message appears only when kernel_base was rounded up. With the start three pages above the
  // boundary, kernel_base lies below the allocation and nothing is said.
  if (c.kernel_base > c.start) {
    expected += "EFI stub: Free memory starts at " + hex(c.start) + ", setting kernel_base to " +
                hex(c.kernel_base) + "\r\n";
  }
  expected += "EFI stub: DEBUG: image addr == " + hex(r.image_addr) +
              ", reserve_addr == " + hex(r.reserve_addr) + "\r\n";
  EXPECT_EQ(sim::console_text(), expected);
  // The reserve stays allocated after a successful placement, so the test has to give it back
  // itself.
  release_pages(r.reserve_size, r.reserve_addr);
}

constexpr uint32_t two_mib = 0x200000;

// kernel_base is the lowest 2 MiB boundary whose reserve, starting 0x3000 above it, still lies
// inside the allocation. A start of 0x44003000 therefore keeps 0x44000000. One page more and it
// moves to 0x44200000: the head runs from 0x44004000 to 0x44203000, 511 pages, and one page is
// left as the tail.
INSTANTIATE_TEST_SUITE_P(
    kernel, placement,
    ::testing::Values(
        placement_case{"on_a_boundary", base, base, {{base, 3}, {base + 0x2003000, 509}}},
        placement_case{
            "one_page_above", base + 0x1000, base, {{base + 0x1000, 2}, {base + 0x2003000, 510}}},
        // kernel_base lies 12 KiB below the allocation: no head.
        placement_case{"three_pages_above", base + 0x3000, base, {{base + 0x2003000, 512}}},
        placement_case{"four_pages_above",
                       base + 0x4000,
                       base + two_mib,
                       {{base + 0x4000, 511}, {base + two_mib + 0x2003000, 1}}},
        placement_case{"one_page_below_the_next",
                       base + two_mib - 0x1000,
                       base + two_mib,
                       {{base + two_mib - 0x1000, 4}, {base + two_mib + 0x2003000, 508}}}),
    [](const auto &info) { return std::string(info.param.name); });

// At the default threshold the debug line is filtered out.
TEST_F(kernel_placement_test, default_threshold_prints_only_the_rounding) {
  use_firmware(free_memory_at(base + 0x4000));
  results r;
  ASSERT_EQ(r.place(), EFI_SUCCESS);
  EXPECT_EQ(sim::console_text(),
            "EFI stub: Free memory starts at 0x44004000, setting kernel_base "
            "to 0x44200000\r\n");
  release_pages(r.reserve_size, r.reserve_addr);
}

struct failure_case {
  const char *name;
  uint32_t free_bytes;  // one region of free memory
  // Null when the shortage of memory alone causes the failure.
  const char *failing_call;
  EFI_STATUS status;
};

class placement_failure : public kernel_placement_test,
                          public ::testing::WithParamInterface<failure_case> {};

TEST_P(placement_failure, leaves_the_results_untouched) {
  const failure_case &c = GetParam();
  // Here the pool blocks and the kernel would share a single region.
  use_firmware(setup_with({{EfiConventionalMemory, base, c.free_bytes / 4096}}));
  if (c.failing_call) sim::fail_call(c.failing_call, 1, c.status);
  results r;

  EXPECT_EQ(r.place(), c.status);

  EXPECT_EQ(r.image_addr, unset);
  EXPECT_EQ(r.image_size, unset);
  EXPECT_EQ(r.reserve_addr, unset);
  EXPECT_EQ(r.reserve_size, unset);
  // Both failures come before any pages are held, so there is nothing to give back.
  EXPECT_TRUE(sim::calls_named("FreePages").empty());
  EXPECT_EQ(sim::console_text(),
            "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
}

// 32 MiB are too few for the 34 MiB allocation. 64 MiB would be enough, so the second case can
// fail only because of the memory map.
INSTANTIATE_TEST_SUITE_P(kernel, placement_failure,
                         ::testing::Values(failure_case{"no_34_mib_place", 32 * mib, nullptr,
                                                        EFI_NOT_FOUND},
                                           failure_case{"memory_map_unavailable", 64 * mib,
                                                        "GetMemoryMap", EFI_DEVICE_ERROR}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(kernel_placement_test, movable_is_the_fixed_placement_byte_xor_1) {
  EXPECT_EQ(fixed_kernel_placement, 0);
  EXPECT_EQ(kernel_placement_movable(), 1);
  fixed_kernel_placement = 1;
  EXPECT_EQ(kernel_placement_movable(), 0);
  // The flag is global, so it is put back for the tests that run after this one.
  fixed_kernel_placement = 0;
}

// The initrd's limit: 512 MiB above the kernel's start rounded down to 4 MiB,
// saturating at the top of the 32-bit space for a kernel at 0xE0000000 and up.
TEST(initrd_limit, window_above_the_kernel) {
  struct limit_case {
    uint32_t image_addr;
    uint32_t limit;
  };
  for (const limit_case c :
       {limit_case{0x40008000, 0x60000000}, limit_case{0x40408000, 0x60400000},
        limit_case{0x403F8000, 0x60000000}, limit_case{0xDFC08000, 0xFFC00000},
        limit_case{0xE0008000, 0xFFFFFFFF}, limit_case{0xFFE08000, 0xFFFFFFFF}}) {
    EXPECT_EQ(initrd_limit(c.image_addr), c.limit) << std::hex << c.image_addr;
  }
}

}  // namespace

// Page allocation below a limit, release, first-fit allocation above a
// minimum, and moving an image to pages of its own.
#include "uefi/pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/uefi/memory_test_support.h"
#include "tests/uefi/sim/firmware.h"
#include "uefi/console.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/system_table.h"

namespace {

using memory_test::mib;
using memory_test::pool_room;
using memory_test::report_map;
using memory_test::requested_addresses;
using memory_test::scripted_map;
using memory_test::setup_with;
using memory_test::use_firmware;

// Runs the stub's page functions against a simulated firmware and judges them by three things: the
// returned status, the address written back, and the log of firmware calls. A test first describes
// the memory map, then may script a call to fail, calls one function and reads the log. Where the
// simulation's own map cannot show a case, firmware_map is reported in its place while allocations
// still go to the simulated memory. Output addresses start as sentinel, so a failure that writes
// to its output shows up as a changed value.
constexpr uint32_t sentinel = 0xdeadbeef;

class pages_test : public sim::firmware_test {
 protected:
  // report_map captures this by reference, so it has to live as long as the firmware may call the
  // hook. A local in a helper would dangle; a member of the fixture lasts for the whole test.
  scripted_map firmware_map;
};

// --- alloc_pages_below ---

struct below_case {
  const char *name;
  uint32_t size;
  // The bound the caller passes. It need not lie on a page boundary.
  uint32_t limit;
  uint64_t pages;
  // The address AllocatePages must be given: the last byte of the last whole page that ends at or
  // below the limit. It is 64 bits wide, like the firmware's addresses.
  uint64_t highest;
};

class alloc_below : public pages_test, public ::testing::WithParamInterface<below_case> {};

TEST_P(alloc_below, asks_for_whole_pages_under_the_limit) {
  const below_case &c = GetParam();
  // The first region is 1 MiB ending at 0x08000000, the second 4 MiB from 0x42000000. Under the
  // 512 MiB limits only the first can serve, while the 2 MiB request fits only into the second.
  use_firmware(setup_with(
      {{EfiConventionalMemory, 0x07F00000, 256}, {EfiConventionalMemory, 0x42000000, 1024}}));
  uint32_t address = sentinel;

  ASSERT_EQ(alloc_pages_below(c.size, &address, c.limit), EFI_SUCCESS);

  const std::vector<sim::call> calls = sim::calls_named("AllocatePages");
  // An assertion that stops the test, because the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], AllocateMaxAddress);
  EXPECT_EQ(calls[0].args[1], EfiLoaderData);
  EXPECT_EQ(calls[0].args[2], c.pages);
  // Compares the address as it was passed in. The address handed out is checked separately below,
  // since the firmware may pick any place under the bound.
  EXPECT_EQ(requested_addresses(), std::vector<uint64_t>{c.highest});
  EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
  // Checks the last byte of the block, not only its start. The page count is 64 bits wide, so the
  // sum cannot wrap near 4 GiB.
  EXPECT_LE(address + c.pages * EFI_PAGE_SIZE - 1, c.highest);
  EXPECT_TRUE(sim::is_allocated(address, c.pages * EFI_PAGE_SIZE));
  release_pages(c.size, address);
}

// The expected bound is limit + 1 rounded down to a page, minus 1. For 0x1FFFF000 that is
// 0x1FFFF001, then 0x1FFFF000, then 0x1FFFEFFF: the page starting at the limit is left out. For
// 0x1FFFFFFF the limit comes back unchanged. For 0xFFFFFFFF the step to limit + 1 needs more than
// 32 bits. The size cases cover rounding up: 1 byte takes one page and 4097 bytes take two.
INSTANTIATE_TEST_SUITE_P(
    pages, alloc_below,
    ::testing::Values(below_case{"limit_512_mib", 4096, 0x20000000, 1, 0x1FFFFFFF},
                      below_case{"limit_512_mib_minus_1", 4096, 0x1FFFFFFF, 1, 0x1FFFFFFF},
                      below_case{"limit_page_multiple_excluded", 4096, 0x1FFFF000, 1, 0x1FFFEFFF},
                      below_case{"limit_4_gib", 4096, 0xFFFFFFFF, 1, 0xFFFFFFFF},
                      below_case{"size_1", 1, 0xFFFFFFFF, 1, 0xFFFFFFFF},
                      below_case{"size_4097", 4097, 0xFFFFFFFF, 2, 0xFFFFFFFF},
                      below_case{"size_2_mib", 0x200000, 0xFFFFFFFF, 512, 0xFFFFFFFF}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(pages_test, alloc_below_failure_passes_the_status_unchanged) {
  for (EFI_STATUS failure : {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}) {
    // Each status gets a fresh firmware, so the failure scripted for call 1 meets the allocation
    // of its own round.
    sim::reset();
    sim::fail_call("AllocatePages", 1, failure);
    uint32_t address = sentinel;
    EXPECT_EQ(alloc_pages_below(4096, &address, 0xFFFFFFFF), failure);
    EXPECT_EQ(address, sentinel);
  }
}

// Below the end of the first page no page fits: the limit must not wrap to
// "anywhere". 0xFFF is the first page's last byte and is asked for as it is.
TEST_F(pages_test, alloc_below_a_limit_under_the_first_page_end_asks_for_nothing) {
  // 0xFFE is the largest limit that holds no page: 0xFFE + 1 rounds down to 0, and subtracting 1
  // from that would give the highest address there is.
  for (const uint32_t limit : {0u, 1u, 0xFFEu}) {
    SCOPED_TRACE(limit);
    sim::clear_calls();
    uint32_t address = sentinel;
    EXPECT_EQ(alloc_pages_below(1, &address, limit), EFI_NOT_FOUND);
    EXPECT_TRUE(sim::calls_named("AllocatePages").empty());
    EXPECT_EQ(address, sentinel);
  }
  uint32_t address = sentinel;
  // The status is ignored on purpose: whether page 0 is free in the simulation does not matter,
  // only that the request goes out with this bound.
  alloc_pages_below(1, &address, 0xFFF);
  ASSERT_EQ(sim::calls_named("AllocatePages").size(), 1u);
  EXPECT_EQ(sim::calls_named("AllocatePages")[0].inputs[0], 0xFFFu);
}

// --- release_pages ---

TEST_F(pages_test, release_of_size_0_calls_nothing) {
  // Drops whatever was logged before, so the empty log below speaks for release_pages alone and
  // covers every service, not just FreePages.
  sim::clear_calls();
  release_pages(0, 0x40000000);
  EXPECT_TRUE(sim::calls().empty());
}

TEST_F(pages_test, release_frees_the_pages_covering_the_size) {
  // One byte, exactly one page, one byte more than a page, and many pages: both sides of the
  // rounding step.
  for (uint32_t size : {1u, 4096u, 4097u, 0x200000u}) {
    SCOPED_TRACE(size);
    uint32_t address = 0;
    ASSERT_EQ(alloc_pages_below(size, &address, 0xFFFFFFFF), EFI_SUCCESS);
    sim::clear_calls();
    release_pages(size, address);
    const std::vector<sim::call> calls = sim::calls_named("FreePages");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], address);
    // The page count is worked out by division and remainder: 4096 gives 1 + 0, 4097 gives 1 + 1.
    // A release that rounded down would leave the last page allocated.
    EXPECT_EQ(calls[0].args[1], size / 4096 + (size % 4096 != 0));
    EXPECT_TRUE(sim::outstanding().empty());
  }
}

// --- allocate_pages_above ---

struct above_case {
  const char *name;
  // Regions in the order the firmware reports them, which decides the winner when several fit.
  std::vector<sim::region> map;
  uint32_t size;
  uint32_t alignment;
  // Lowest address allowed. It may be unaligned and may lie inside a region.
  uint32_t minimum;
  uint64_t expected;  // the place handed out
};

class allocate_above : public pages_test, public ::testing::WithParamInterface<above_case> {};

TEST_P(allocate_above, takes_the_first_place_that_fits) {
  const above_case &c = GetParam();
  std::vector<sim::region> map = c.map;
  // Goes last so that the case's own regions are considered first. At 1 MiB it is also too small
  // for a 34 MiB request.
  map.push_back(pool_room);
  use_firmware(setup_with(map));
  uint32_t address = sentinel;

  ASSERT_EQ(allocate_pages_above(c.size, c.alignment, &address, c.minimum), EFI_SUCCESS);

  EXPECT_EQ(address, c.expected);
  // Only the chosen place was asked for, whole pages of EfiLoaderData.
  EXPECT_EQ(requested_addresses(), std::vector<uint64_t>{c.expected});
  const std::vector<sim::call> calls = sim::calls_named("AllocatePages");
  // The stub picks the place from the map and asks for exactly that address, so the firmware can
  // only grant or refuse it.
  EXPECT_EQ(calls[0].args[0], AllocateAddress);
  EXPECT_EQ(calls[0].args[1], EfiLoaderData);
  EXPECT_EQ(calls[0].args[2], c.size / 4096 + (c.size % 4096 != 0));
  // Pool memory taken along the way must be given back on success too, however many blocks were
  // used.
  EXPECT_EQ(sim::calls_named("FreePool").size(), sim::calls_named("AllocatePool").size());
  release_pages(c.size, address);
}

const uint64_t wb = EFI_MEMORY_WB;
const uint64_t hot_pluggable = EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE;
// 0x2200000 bytes, or 8704 pages: the 36 MiB regions below hold it with 2 MiB to spare, the 32 MiB
// one does not.
constexpr uint32_t kernel_request = 34 * mib;

// Two traces of how the start is chosen. A minimum of 0x42345678 lies inside the region and rounds
// up to 0x42346000. An alignment of 16 with minimum 0x42000001 would allow 0x42000010, but places
// start on pages, so 0x42001000 is expected. In the 2 MiB alignment case the region ends at
// 0x44201000, while a start of 0x42200000 would need memory up to 0x44400000. In the 2 GiB case
// the 1 MiB region is too small, and the chosen address has the top bit of a 32-bit value set.
INSTANTIATE_TEST_SUITE_P(
    pages, allocate_above,
    ::testing::Values(
        above_case{"skips_hot_pluggable",
                   {{EfiConventionalMemory, 0x42000000, 64 * mib / 4096, hot_pluggable},
                    {EfiConventionalMemory, 0x48000000, 36 * mib / 4096}},
                   kernel_request,
                   4096,
                   0,
                   0x48000000},
        // Firmware order wins over the lowest address.
        above_case{"first_fit_at_2_gib",
                   {{EfiBootServicesData, 0x40000000, 16 * mib / 4096},
                    {EfiConventionalMemory, 0x7F000000, 1 * mib / 4096},
                    {EfiConventionalMemory, 0x80000000, 36 * mib / 4096},
                    {EfiConventionalMemory, 0x44000000, 36 * mib / 4096}},
                   kernel_request,
                   4096,
                   0,
                   0x80000000},
        above_case{"skips_other_types",
                   {{EfiBootServicesData, 0x42000000, 64 * mib / 4096},
                    {EfiLoaderData, 0x46000000, 64 * mib / 4096},
                    {EfiConventionalMemory, 0x4C000000, 36 * mib / 4096}},
                   kernel_request,
                   4096,
                   0,
                   0x4C000000},
        // A descriptor of exactly 34 MiB fits at its own start...
        above_case{"exact_fit_ends_at_descriptor_end",
                   {{EfiConventionalMemory, 0x42001000, 34 * mib / 4096},
                    {EfiConventionalMemory, 0x46000000, 36 * mib / 4096}},
                   kernel_request,
                   4096,
                   0,
                   0x42001000},
        // ...but aligned to 2 MiB the place starts 2 MiB - 4 KiB into it and
        // would pass its end, although its page count suffices.
        above_case{"alignment_pushes_past_the_end",
                   {{EfiConventionalMemory, 0x42001000, 34 * mib / 4096},
                    {EfiConventionalMemory, 0x46000000, 36 * mib / 4096}},
                   kernel_request,
                   2 * mib,
                   0,
                   0x46000000},
        above_case{"minimum_raises_and_aligns_the_start",
                   {{EfiConventionalMemory, 0x42000000, 64 * mib / 4096}},
                   kernel_request,
                   4096,
                   0x42345678,
                   0x42346000},
        above_case{"alignment_below_a_page_is_a_page",
                   {{EfiConventionalMemory, 0x42000000, 64 * mib / 4096}},
                   4097,
                   16,
                   0x42000001,
                   0x42001000},
        above_case{"partial_page_rounds_up",
                   {{EfiConventionalMemory, 0x42000000, 1}, {EfiConventionalMemory, 0x43000000, 2}},
                   4097,
                   4096,
                   0,
                   0x43000000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(pages_test, refused_place_moves_on_to_the_next_descriptor) {
  use_firmware(setup_with({{EfiConventionalMemory, 0x42000000, 36 * mib / 4096},
                           {EfiConventionalMemory, 0x46000000, 36 * mib / 4096},
                           pool_room}));
  // The map still lists the first region as free, but the firmware refuses it. The search has to
  // treat a refusal as a reason to go on, not as the result.
  sim::fail_call("AllocatePages", 1, EFI_NOT_FOUND);
  uint32_t address = sentinel;

  ASSERT_EQ(allocate_pages_above(kernel_request, 4096, &address, 0), EFI_SUCCESS);

  EXPECT_EQ(address, 0x46000000u);
  EXPECT_EQ(requested_addresses(), (std::vector<uint64_t>{0x42000000, 0x46000000}));
  // One snapshot of the map serves both attempts and is freed once, after the search.
  EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
  release_pages(kernel_request, address);
}

TEST_F(pages_test, every_place_refused_is_not_found) {
  use_firmware(setup_with({{EfiConventionalMemory, 0x42000000, 36 * mib / 4096},
                           {EfiConventionalMemory, 0x46000000, 36 * mib / 4096},
                           pool_room}));
  // Call number 0 makes the failure apply to every call, so both places are refused.
  sim::fail_call("AllocatePages", 0, EFI_OUT_OF_RESOURCES);
  uint32_t address = sentinel;

  // Unlike alloc_pages_below, the firmware's own status is not passed on: EFI_OUT_OF_RESOURCES for
  // each place ends as EFI_NOT_FOUND for the search.
  EXPECT_EQ(allocate_pages_above(kernel_request, 4096, &address, 0), EFI_NOT_FOUND);

  EXPECT_EQ(address, sentinel);
  // One try for each region that is large enough. The pool region is too small to be asked for.
  EXPECT_EQ(sim::calls_named("AllocatePages").size(), 2u);
  EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
}

TEST_F(pages_test, nothing_fits_is_not_found_without_an_allocation) {
  // 32 MiB is 2 MiB short, so the map alone rules the region out and no request reaches the
  // firmware.
  use_firmware(setup_with({{EfiConventionalMemory, 0x42000000, 32 * mib / 4096}, pool_room}));
  uint32_t address = sentinel;

  EXPECT_EQ(allocate_pages_above(kernel_request, 4096, &address, 0), EFI_NOT_FOUND);

  EXPECT_EQ(address, sentinel);
  EXPECT_TRUE(sim::calls_named("AllocatePages").empty());
  EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
}

TEST_F(pages_test, failed_snapshot_status_is_returned) {
  sim::fail_call("GetMemoryMap", 1, EFI_DEVICE_ERROR);
  uint32_t address = sentinel;
  // Without a map there is nothing to search, so this status comes back as it is and is not turned
  // into EFI_NOT_FOUND.
  EXPECT_EQ(allocate_pages_above(kernel_request, 4096, &address, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(address, sentinel);
  EXPECT_TRUE(sim::calls_named("AllocatePages").empty());
}

// Free memory above 4 GiB, or reaching past it, listed before memory that
// fits below: the stub's addresses are 32-bit, so such places are skipped,
// also one whose end wraps around the 64-bit space.
TEST_F(pages_test, places_not_wholly_below_4_gib_are_skipped) {
  // The simulated memory really has the region that should win, so the allocation can succeed once
  // the reported map leads to it.
  use_firmware(setup_with({{EfiConventionalMemory, 0x42000000, 36 * mib / 4096}, pool_room}));
  // The first region would become address 0 if cut to 32 bits. The second starts below 4 GiB, but
  // 0xFF000000 + 34 MiB is 0x101200000. The third has just one page below the line. The fourth
  // ends exactly at 2^64, so its end computes as 0 and a check of the end alone would accept it.
  firmware_map.regions = {{EfiConventionalMemory, 0x100000000ull, 1024 * mib / 4096},
                          {EfiConventionalMemory, 0xFF000000, 64 * mib / 4096},
                          {EfiConventionalMemory, 0xFFFFF000, 64 * mib / 4096},
                          {EfiConventionalMemory, 0ull - 34 * mib, 34 * mib / 4096},
                          {EfiConventionalMemory, 0x42000000, 36 * mib / 4096}};
  report_map(firmware_map);
  uint32_t address = sentinel;

  ASSERT_EQ(allocate_pages_above(kernel_request, 4096, &address, 0), EFI_SUCCESS);

  EXPECT_EQ(address, 0x42000000u);
  EXPECT_EQ(requested_addresses(), std::vector<uint64_t>{0x42000000});
  release_pages(kernel_request, address);
}

// A place that ends exactly at 4 GiB lies wholly below it; one page more
// does not. (The firmware is told to refuse it: it is not simulated RAM.)
TEST_F(pages_test, place_ending_at_4_gib_is_tried) {
  // 0xFDE01000 + 0x2200000 is 0x100001000, one page too far. 0xFDE00000 + 0x2200000 is exactly
  // 0x100000000, so its last byte is 0xFFFFFFFF and it qualifies, although its end no longer fits
  // in 32 bits.
  firmware_map.regions = {{EfiConventionalMemory, 0xFDE01000, 34 * mib / 4096},
                          {EfiConventionalMemory, 0xFDE00000, 34 * mib / 4096}};
  report_map(firmware_map);
  sim::fail_call("AllocatePages", 1, EFI_NOT_FOUND);
  uint32_t address = sentinel;

  EXPECT_EQ(allocate_pages_above(kernel_request, 4096, &address, 0), EFI_NOT_FOUND);

  // The request itself is the proof: only the second region was tried, and its refusal explains
  // the status above.
  EXPECT_EQ(requested_addresses(), std::vector<uint64_t>{0xFDE00000});
  EXPECT_EQ(address, sentinel);
}

// --- relocate_image ---

struct bad_relocation {
  const char *name;
  bool null_pointer;
  uint32_t image_size;
  uint32_t allocation_size;
};

class relocate_rejects : public pages_test, public ::testing::WithParamInterface<bad_relocation> {};

TEST_P(relocate_rejects, without_a_firmware_call) {
  const bad_relocation &c = GetParam();
  uint32_t image = 0x40000000;
  sim::clear_calls();
  // The preferred address, alignment and minimum are ordinary values, so only the varied arguments
  // can cause the rejection.
  EXPECT_EQ(relocate_image(c.null_pointer ? nullptr : &image, c.image_size, c.allocation_size,
                           0x44000000, 4096, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(sim::calls().empty());
  EXPECT_EQ(image, 0x40000000u);
}

// An empty image would fit its allocation and so needs a check of its own. An image of 4097 bytes
// in 4096 would be copied past the end of the new pages.
INSTANTIATE_TEST_SUITE_P(pages, relocate_rejects,
                         ::testing::Values(bad_relocation{"null_pointer", true, 16, 4096},
                                           bad_relocation{"image_size_0", false, 0, 4096},
                                           bad_relocation{"allocation_size_0", false, 16, 0},
                                           bad_relocation{"image_above_allocation", false, 4097,
                                                          4096}),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<uint8_t> image_bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Gives 3, 10, 17 and so on, repeating every 256 bytes. Neighbouring bytes differ, so zeroed
  // pages or a copy shifted by a few bytes would not match.
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

TEST_F(pages_test, relocate_copies_the_image_to_the_preferred_address) {
  use_firmware(setup_with({{EfiConventionalMemory, 0x42000000, 64}, pool_room}));
  const std::vector<uint8_t> old_image = image_bytes(5000);
  // The image is passed as a 32-bit address, so the test relies on the vector lying below 4 GiB.
  uint32_t image = reinterpret_cast<uintptr_t>(old_image.data());

  // The preferred address is not a multiple of the 0x10000 alignment and is still used: the
  // alignment matters only for the fallback search.
  ASSERT_EQ(relocate_image(&image, 5000, 3 * 4096, 0x42004000, 0x10000, 0), EFI_SUCCESS);

  EXPECT_EQ(image, 0x42004000u);
  EXPECT_TRUE(sim::is_allocated(0x42004000, 3 * 4096));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(image), old_image.data(), 5000), 0);
  const std::vector<sim::call> calls = sim::calls_named("AllocatePages");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], AllocateAddress);
  // Three pages come from the allocation size. The 5000-byte image alone would need only two.
  EXPECT_EQ(calls[0].args[2], 3u);
  release_pages(3 * 4096, image);
}

TEST_F(pages_test, relocate_falls_back_to_the_first_fit_above_the_minimum) {
  use_firmware(setup_with({{EfiConventionalMemory, 0x42000000, 256}, pool_room}));
  // Call 1 is the attempt at the preferred address; the search that follows is answered normally.
  sim::fail_call("AllocatePages", 1, EFI_NOT_FOUND);
  const std::vector<uint8_t> old_image = image_bytes(4096);
  uint32_t image = reinterpret_cast<uintptr_t>(old_image.data());

  ASSERT_EQ(relocate_image(&image, 4096, 8192, 0x42001000, 0x10000, 0x42001000), EFI_SUCCESS);

  // The minimum 0x42001000 rounded up to the next multiple of 0x10000.
  EXPECT_EQ(image, 0x42010000u);
  EXPECT_EQ(requested_addresses(), (std::vector<uint64_t>{0x42001000, 0x42010000}));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(image), old_image.data(), 4096), 0);
  release_pages(8192, image);
}

TEST_F(pages_test, relocate_without_memory_reports_and_keeps_the_address) {
  use_firmware(setup_with({{EfiConventionalMemory, 0x42000000, 256}, pool_room}));
  sim::fail_call("AllocatePages", 0, EFI_OUT_OF_RESOURCES);
  const std::vector<uint8_t> old_image = image_bytes(64);
  const uint32_t old_address = reinterpret_cast<uintptr_t>(old_image.data());
  uint32_t image = old_address;

  EXPECT_EQ(relocate_image(&image, 64, 4096, 0x42000000, 4096, 0), EFI_NOT_FOUND);

  // The caller can go on using the old image, because its address is replaced only on success.
  EXPECT_EQ(image, old_address);
  EXPECT_EQ(sim::console_text(),
            "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

}  // namespace

// Memory-map snapshots: buffer growth, spare slots, failures and a firmware
// that reports a descriptor size that cannot be walked.
#include "uefi/memory_map.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/uefi/memory_test_support.h"
#include "tests/uefi/sim/firmware.h"
#include "uefi/system_table.h"

namespace {

using memory_test::report_map;
using memory_test::scripted_map;

// The request's six variables, preset to values a snapshot must overwrite or
// (on failure, and for the version and key) leave alone.
struct request_variables {
  // The address is a marker to compare with and is not dereferenced. Each field has a different
  // preset, so a value stored through the wrong pointer is noticed.
  EFI_MEMORY_DESCRIPTOR *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0xdead0000);
  UINTN map_size = 0x1111;
  UINTN desc_size = 0x2222;
  uint32_t desc_ver = 0x3333;
  UINTN map_key = 0x4444;
  UINTN buff_size = 0x5555;

  // The request points into this object, which must therefore stay in place and outlive the
  // request.
  memory_map_request request() {
    return {&map, &map_size, &desc_size, &desc_ver, &map_key, &buff_size};
  }
};

std::vector<sim::region> conventional_regions(uint32_t count) {
  std::vector<sim::region> regions;
  for (uint32_t i = 0; i < count; i++) {
    // 16 pages are 0x10000 bytes, the same as the step between starts, so the regions touch
    // without overlapping.
    regions.push_back({EfiConventionalMemory, 0x40000000ull + i * 0x10000, 16});
  }
  return regions;
}

std::vector<uint64_t> pool_sizes() {
  std::vector<uint64_t> sizes;
  for (const sim::call &c : sim::calls_named("AllocatePool")) sizes.push_back(c.args[1]);
  return sizes;
}

// The MemoryMapSize that each GetMemoryMap call was given.
std::vector<uint64_t> offered_sizes() {
  std::vector<uint64_t> sizes;
  for (const sim::call &c : sim::calls_named("GetMemoryMap")) sizes.push_back(c.inputs[0]);
  return sizes;
}

class memory_map_test : public sim::firmware_test {
 protected:
  // report_map captures this map by reference. As a fixture member it outlives the test body, and
  // changes made after report_map still take effect.
  scripted_map firmware_map;
};

// One expected run of the growth loop. A single entry in buffers means the first allocation was
// large enough; a second entry is the regrown size.
struct growth_case {
  const char *name;
  uint32_t count;
  uint32_t descriptor_size;
  std::vector<uint64_t> buffers;  // AllocatePool sizes, in order
};

class snapshot_growth : public memory_map_test,
                        public ::testing::WithParamInterface<growth_case> {};

TEST_P(snapshot_growth, buffer_keeps_eight_spare_slots) {
  const growth_case &c = GetParam();
  firmware_map.regions = conventional_regions(c.count);
  firmware_map.descriptor_size = c.descriptor_size;
  report_map(firmware_map);
  request_variables v;
  const memory_map_request request = v.request();

  ASSERT_EQ(snapshot_memory_map(&request), EFI_SUCCESS);

  EXPECT_EQ(pool_sizes(), c.buffers);
  EXPECT_EQ(offered_sizes(), c.buffers);
  EXPECT_EQ(sim::calls_named("FreePool").size(), c.buffers.size() - 1);
  EXPECT_EQ(v.buff_size, c.buffers.back());
  EXPECT_EQ(v.map_size, c.count * c.descriptor_size);
  EXPECT_EQ(v.desc_size, c.descriptor_size);
  EXPECT_GE((v.buff_size - v.map_size) / v.desc_size, map_spare_slots);
  EXPECT_EQ(v.map_key, firmware_map.key);
  EXPECT_EQ(v.desc_ver, firmware_map.version);
  // Read as the stub reads it: at 44 or 52 bytes a descriptor is only
  // 4-byte aligned.
  const EFI_MEMORY_DESCRIPTOR last = read_descriptor(v.map, (c.count - 1) * c.descriptor_size);
  EXPECT_EQ(last.PhysicalStart, firmware_map.regions.back().start);
  EXPECT_TRUE(sim::is_allocated(reinterpret_cast<uintptr_t>(v.map), v.buff_size));
  boot_services()->FreePool(v.map);
}

INSTANTIATE_TEST_SUITE_P(memory_map, snapshot_growth,
                         ::testing::Values(
                             // 1280 - 960 bytes leave exactly 8 slots of 40 bytes.
                             growth_case{"fits_24_of_40", 24, 40, {1280}},
                             // 7 slots left: 1000 + 8 x 40.
                             growth_case{"regrows_for_25_of_40", 25, 40, {1280, 1320}},
                             // The spare room is counted in 48-byte slots: 320 bytes are 6 of them.
                             growth_case{"counts_slots_of_48", 20, 48, {1280, 1344}},
                             growth_case{"fits_18_of_48", 18, 48, {1280}},
                             // Any multiple of 4 from 40 up is walked.
                             growth_case{"fits_20_of_44", 20, 44, {1280}},
                             growth_case{"regrows_for_20_of_52", 20, 52, {1280, 1456}},
                             // EFI_BUFFER_TOO_SMALL: the size asked for plus 8 descriptors.
                             growth_case{"too_small_40", 40, 40, {1280, 1920}},
                             growth_case{"too_small_48", 30, 48, {1280, 1824}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(memory_map_test, snapshot_of_the_simulated_map) {
  request_variables v;
  const memory_map_request request = v.request();

  ASSERT_EQ(snapshot_memory_map(&request), EFI_SUCCESS);

  EXPECT_EQ(v.desc_size, 48u);
  EXPECT_EQ(v.desc_ver, 1u);
  // The simulated key is read after the snapshot returns, so the two agree only if the returned
  // key is still current. In UEFI, ExitBootServices rejects a stale key.
  EXPECT_EQ(v.map_key, sim::map_key());
  // The loop below relies on this: a whole number of descriptors makes the offset land exactly on
  // map_size.
  EXPECT_EQ(v.map_size % 48, 0u);
  EXPECT_GE((v.buff_size - v.map_size) / v.desc_size, map_spare_slots);
  bool conventional = false;
  for (UINTN offset = 0; offset < v.map_size; offset += v.desc_size) {
    const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(
        reinterpret_cast<const uint8_t *>(v.map) + offset);
    conventional |= d->Type == EfiConventionalMemory;
  }
  EXPECT_TRUE(conventional);
  boot_services()->FreePool(v.map);
}

TEST_F(memory_map_test, version_and_key_may_be_left_out) {
  request_variables v;
  // Null stands for an output the caller does not want. The presets in v then have to survive a
  // successful snapshot.
  const memory_map_request request = {&v.map,  &v.map_size, &v.desc_size,
                                      nullptr, nullptr,     &v.buff_size};
  ASSERT_EQ(snapshot_memory_map(&request), EFI_SUCCESS);
  EXPECT_EQ(v.desc_ver, 0x3333u);
  EXPECT_EQ(v.map_key, 0x4444u);
  boot_services()->FreePool(v.map);
}

TEST_F(memory_map_test, get_memory_map_error_frees_the_buffer) {
  // An error other than EFI_BUFFER_TOO_SMALL is final: the counts below allow one query, one
  // allocation and its release, with no second attempt.
  sim::fail_call("GetMemoryMap", 1, EFI_INVALID_PARAMETER);
  request_variables v;
  const memory_map_request request = v.request();

  EXPECT_EQ(snapshot_memory_map(&request), EFI_INVALID_PARAMETER);

  EXPECT_EQ(sim::calls_named("GetMemoryMap").size(), 1u);
  EXPECT_EQ(sim::calls_named("AllocatePool").size(), 1u);
  EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
  // The freed buffer's address must not reach the caller, who could otherwise use or free it
  // again. The three size outputs are not checked on this path.
  EXPECT_EQ(v.map, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0xdead0000));
  EXPECT_EQ(v.map_key, 0x4444u);
  EXPECT_EQ(v.desc_ver, 0x3333u);
}

// A failed allocation on the first pass and on the regrowth: nothing is held.
TEST_F(memory_map_test, allocate_pool_failure_holds_nothing) {
  for (int pass : {1, 2}) {
    SCOPED_TRACE(pass);
    sim::reset();
    // 25 descriptors of 40 bytes take 1000 of the first 1280 bytes and leave 7 slots, one too few.
    // That forces the second allocation which pass 2 makes fail.
    firmware_map.regions = conventional_regions(25);
    firmware_map.descriptor_size = 40;
    report_map(firmware_map);
    sim::fail_call("AllocatePool", pass, EFI_OUT_OF_RESOURCES);
    request_variables v;
    const memory_map_request request = v.request();

    EXPECT_EQ(snapshot_memory_map(&request), EFI_OUT_OF_RESOURCES);

    // Pass 1 fails before the map is asked for, giving 0 queries; pass 2 fails after the first
    // query, giving 1.
    EXPECT_EQ(sim::calls_named("GetMemoryMap").size(), static_cast<size_t>(pass - 1));
    EXPECT_TRUE(sim::outstanding().empty());
    EXPECT_EQ(v.map, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0xdead0000));
  }
}

// A reply that claims success with numbers that cannot be used.
struct geometry_case {
  const char *name;
  UINTN descriptor_size;
  UINTN map_size;  // reported with EFI_SUCCESS; 0 means the whole buffer plus 40
};

class unusable_geometry : public memory_map_test,
                          public ::testing::WithParamInterface<geometry_case> {};

// A firmware that reports success with a descriptor size the stub cannot walk
// by (0 would be divided by) or a map larger than the buffer it was given.
TEST_P(unusable_geometry, is_refused_and_frees_the_buffer) {
  const geometry_case &c = GetParam();
  // The hook leaves the buffer unwritten, so the refusal has to come from the reported sizes
  // alone. It sets the key to 1, which lets the check for 0x4444 below prove that nothing was
  // passed on.
  sim::hook().get_memory_map = [&c](UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *key,
                                    UINTN *desc_size, uint32_t *version) -> EFI_STATUS {
    *size = c.map_size != 0 ? c.map_size : *size + 40;
    *desc_size = c.descriptor_size;
    *key = 1;
    *version = 1;
    return EFI_SUCCESS;
  };
  request_variables v;
  const memory_map_request request = v.request();

  EXPECT_EQ(snapshot_memory_map(&request), EFI_UNSUPPORTED);

  // One query shows that a map larger than the buffer, when reported as success, is not handled
  // like EFI_BUFFER_TOO_SMALL and does not start a regrowth.
  EXPECT_EQ(sim::calls_named("GetMemoryMap").size(), 1u);
  EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
  EXPECT_TRUE(sim::outstanding().empty());
  EXPECT_EQ(v.map, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0xdead0000));
  EXPECT_EQ(v.map_key, 0x4444u);
}

INSTANTIATE_TEST_SUITE_P(memory_map, unusable_geometry,
                         ::testing::Values(geometry_case{"size_0", 0, 480},
                                           geometry_case{"size_39", 39, 468},
                                           geometry_case{"size_42_off_word", 42, 504},
                                           // A partial last descriptor.
                                           geometry_case{"map_4_bytes_short", 40, 476},
                                           geometry_case{"map_past_buffer", 40, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A firmware that asks for room by an absurd descriptor size: the growth would
// wrap the 32-bit size to nothing and the fetch would repeat for ever.
TEST_F(memory_map_test, growth_that_would_wrap_ends_the_snapshot) {
  sim::hook().get_memory_map = [](UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *desc_size,
                                  uint32_t *) -> EFI_STATUS {
    *size = 0x20000000;
    *desc_size = 0x20000000;
    return EFI_BUFFER_TOO_SMALL;
  };
  request_variables v;
  const memory_map_request request = v.request();

  EXPECT_EQ(snapshot_memory_map(&request), EFI_UNSUPPORTED);

  EXPECT_EQ(sim::calls_named("GetMemoryMap").size(), 1u);
  EXPECT_TRUE(sim::outstanding().empty());
  EXPECT_EQ(v.map, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0xdead0000));
}

}  // namespace

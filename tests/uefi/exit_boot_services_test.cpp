// Leaving boot services: the runtime regions' virtual addresses, the retry
// after a stale map key, and the runtime virtual map after the exit, on
// descriptor tables the tests write and on the simulated firmware.
#include "uefi/exit_boot_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fdt/fdt.h"
#include "tests/uefi/sim/firmware.h"
#include "uefi/boot_options.h"
#include "uefi/devicetree_for_kernel.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/firmware_properties.h"
#include "uefi/runtime_virtual_base.h"
#include "uefi/system_table.h"

namespace {

constexpr uint64_t kib = 0x400;
constexpr uint64_t mib = 0x100000;
// The expected addresses below count from here, so they hold only while runtime_virtual_base
// begins at this value; region_alignment sets that variable itself for each of its cases.
constexpr uint64_t base = 0x20000000;
constexpr uint64_t runtime = EFI_MEMORY_RUNTIME;
// No region in these tables can be assigned this value: it lies below base and equals no physical
// start. Finding it again therefore proves that the descriptor was not written.
constexpr uint64_t untouched = 0x0BAD0000;  // VirtualStart of descriptors left alone

struct descriptor_spec {
  uint32_t type;
  uint64_t start;
  // Counted in 4 KiB UEFI pages, so 512 is exactly 2 MiB.
  uint64_t pages;
  uint64_t attribute;
};

// A map of descriptors at desc_size bytes each, the bytes past the 40 named
// ones filled with a pattern of their index, so that whole copies show.
// At a descriptor size that is only a multiple of 4 the descriptors are only
// 4-byte aligned, so they are read back through copies.
struct descriptor_table {
  uint32_t desc_size;
  // Must stay declared before storage, because members are initialised in declaration order and
  // the length of storage is computed from map_size.
  uint32_t map_size;
  std::vector<uint64_t> storage;  // 8-byte aligned

  // Lays the specs out back to back, size bytes apart. The storage is rounded up to whole 8-byte
  // words: six descriptors of 44 bytes are 264 bytes, or 33 words.
  descriptor_table(uint32_t size, const std::vector<descriptor_spec> &specs)
      : desc_size(size), map_size(specs.size() * size), storage((map_size + 7) / 8) {
    for (size_t i = 0; i < specs.size(); i++) {
      uint8_t *at = bytes() + i * size;
      // The pattern goes in first and the descriptor over it, so it survives only from byte 40 on.
      // The index in the pattern makes a tail copied from the wrong descriptor show up.
      std::memset(at, 0xC0 + int(i), size);
      EFI_MEMORY_DESCRIPTOR d = {};
      d.Type = specs[i].type;
      d.PhysicalStart = specs[i].start;
      d.VirtualStart = untouched;
      d.NumberOfPages = specs[i].pages;
      d.Attribute = specs[i].attribute;
      std::memcpy(at, &d, sizeof(d));
    }
  }
  uint8_t *bytes() { return reinterpret_cast<uint8_t *>(storage.data()); }
  const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(storage.data()); }
  // Only the first descriptor is sure to be 8-byte aligned. Indexing this pointer would also step
  // by sizeof instead of desc_size, so the tests hand it to the code under test and read through
  // at().
  EFI_MEMORY_DESCRIPTOR *map() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes()); }
  EFI_MEMORY_DESCRIPTOR at(size_t i) const {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes() + i * desc_size, sizeof(d));
    return d;
  }
  uint32_t size() const { return map_size; }
};

// The worked example: four runtime regions from base 0x20000000, with a
// conventional region and a runtime-typed one without EFI_MEMORY_RUNTIME
// between them.
const std::vector<descriptor_spec> worked_example = {
    {EfiRuntimeServicesCode, 0x40011000, 3, runtime | EFI_MEMORY_WB},  // 16 KiB from 64 KiB
    {EfiConventionalMemory, 0x40020000, 0x1E0, EFI_MEMORY_WB},
    {EfiRuntimeServicesData, 0x40200000, 1024, runtime | EFI_MEMORY_WB},  // 4 MiB, 2 MiB aligned
    {EfiRuntimeServicesCode, 0x40600000, 4, EFI_MEMORY_WB},               // not runtime
    {EfiMemoryMappedIO, 0x40610000, 16, runtime | EFI_MEMORY_UC},         // 64 KiB
    {EfiRuntimeServicesData, 0x40800000, 256, runtime | EFI_MEMORY_WB},   // 1 MiB, 2 MiB aligned
};
// One entry per descriptor of worked_example. The first region starts 4 KiB into its 64 KiB block,
// hence base + 4 KiB, and ends at base + 16 KiB. The 4 MiB region moves up to the next 2 MiB
// boundary and ends at base + 6 MiB. The 64 KiB of I/O follow there. The last region is below 2
// MiB in size, so it needs only 64 KiB alignment and comes straight after.
const std::vector<uint64_t> worked_example_virtual = {base + 4 * kib, untouched,
                                                      base + 2 * mib, untouched,
                                                      base + 6 * mib, base + 6 * mib + 64 * kib};

class runtime_map_test : public sim::firmware_test {
 protected:
  // Builds the runtime map of table into a buffer of capacity bytes.
  bool build(descriptor_table &table, uint32_t capacity = 4096) {
    // The extra word keeps the first byte past capacity readable, so a test can check that it
    // still holds 0x55. For a capacity of 192 bytes the buffer has 25 words, or 200 bytes.
    runtime_buffer.assign(capacity / 8 + 1, 0x5555555555555555ull);
    // A wrong starting value, so that the expected counts come out only if the build sets count
    // itself instead of adding to what it finds.
    count = 0xFFFF;
    return build_runtime_virtual_map(
        table.map(), table.size(), table.desc_size,
        reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtime_buffer.data()), &count, capacity);
  }
  // The address of the i-th copy, at the descriptor size of the map and not at sizeof. With i
  // equal to count it points just past the last copy, where the fill pattern must begin.
  const uint8_t *copy(size_t i, uint32_t desc_size) const {
    return reinterpret_cast<const uint8_t *>(runtime_buffer.data()) + i * desc_size;
  }
  std::vector<uint64_t> runtime_buffer;
  uint32_t count = 0;
};

TEST_F(runtime_map_test, worked_example_at_each_descriptor_size) {
  // 44 and 52 bytes: descriptors at word but not doubleword alignment.
  for (uint32_t desc_size : {40u, 44u, 48u, 52u, 64u}) {
    SCOPED_TRACE(desc_size);
    descriptor_table table(desc_size, worked_example);
    // A deep copy, since the vector member owns the bytes; the build below changes table and
    // leaves this one as the reference.
    const descriptor_table before = table;
    ASSERT_TRUE(build(table));
    ASSERT_EQ(count, 4u);
    size_t copied = 0;
    for (size_t i = 0; i < worked_example.size(); i++) {
      EXPECT_EQ(table.at(i).VirtualStart, worked_example_virtual[i]) << i;
      // Nothing but VirtualStart changes in the map.
      EFI_MEMORY_DESCRIPTOR d = table.at(i);
      // Put the old value back, so that the comparison of all 40 bytes covers every field except
      // the one that is meant to change.
      d.VirtualStart = untouched;
      const EFI_MEMORY_DESCRIPTOR old = before.at(i);
      EXPECT_EQ(std::memcmp(&d, &old, sizeof(d)), 0);
      EXPECT_EQ(std::memcmp(table.bytes() + i * desc_size + 40, before.bytes() + i * desc_size + 40,
                            desc_size - 40),
                0);
      // Skipped descriptors do not advance copied, so it numbers the copies while i numbers the
      // map: map entries 0, 2, 4 and 5 become copies 0 to 3.
      if ((worked_example[i].attribute & runtime) == 0) continue;
      // Whole copies, in map order, with the new VirtualStart.
      EXPECT_EQ(std::memcmp(copy(copied, desc_size), table.bytes() + i * desc_size, desc_size), 0)
          << i;
      copied++;
    }
    // The runtime map is count descriptors long and ends there.
    EXPECT_EQ(*copy(copied, desc_size), 0x55);
  }
}

TEST_F(runtime_map_test, every_build_starts_from_the_same_base) {
  descriptor_table table(48, worked_example);
  ASSERT_TRUE(build(table));
  // The second build runs on a map that already carries assigned addresses. Equal results show
  // that neither those nor a base advanced by the first build leak into the next one, which the
  // retry after a stale map key depends on.
  ASSERT_TRUE(build(table));
  EXPECT_EQ(count, 4u);
  for (size_t i = 0; i < worked_example.size(); i++)
    EXPECT_EQ(table.at(i).VirtualStart, worked_example_virtual[i]) << i;
}

struct alignment_case {
  const char *name;
  uint64_t start, pages;
  // Given to runtime_virtual_base before the build; it need not be aligned.
  uint64_t first_base;
  uint64_t virtual_start;  // of the region
  uint64_t next_base;      // where a following 64 KiB-aligned region of 1 page lands
};

TEST_F(runtime_map_test, region_alignment) {
  // The 511-page case ends at 0x1FF000 past its start, and the next region is rounded up to
  // 0x200000. For the start 0x40201000, the 0x1000 bytes below it in the block bring the size to
  // exactly 2 MiB, yet the region's own start is off the 2 MiB boundary, so it gets only 64 KiB
  // alignment: base + 1 becomes base + 0x10000, plus the 0x1000 offset.
  const alignment_case cases[] = {
      {"2 MiB or more, not on a 2 MiB boundary", 0x40210000, 1024, base + 0x10000, base + 0x10000,
       base + 0x10000 + 4 * mib},
      {"under 2 MiB on a 2 MiB boundary", 0x40200000, 511, base + 0x10000, base + 0x10000,
       base + 0x10000 + 0x200000},
      {"exactly 2 MiB on a 2 MiB boundary", 0x40200000, 512, base + 0x10000, base + 2 * mib,
       base + 4 * mib},
      {"start inside a 64 KiB block counts from the block", 0x4020F000, 1, base, base + 0xF000,
       base + 0x10000},
      {"2 MiB counted from the 64 KiB block below", 0x40201000, 511, base + 1,
       base + 0x10000 + 0x1000, base + 0x10000 + 0x200000},
      {"unaligned base is rounded up", 0x40000000, 16, base + 0x1234, base + 0x10000,
       base + 0x20000},
      {"64-bit physical address", 0x100000000ull + 0x400000, 1024, base + 0x10000, base + 2 * mib,
       base + 6 * mib},
  };
  for (const alignment_case &c : cases) {
    SCOPED_TRACE(c.name);
    runtime_virtual_base = c.first_base;
    // The second region is a probe. It starts on a 2 MiB boundary but is a single page, so it
    // takes the next 64 KiB boundary, and its address shows how far the first region moved the
    // base.
    descriptor_table table(48, {{EfiRuntimeServicesData, c.start, c.pages, runtime},
                                {EfiRuntimeServicesCode, 0x50000000, 1, runtime}});
    ASSERT_TRUE(build(table));
    EXPECT_EQ(table.at(0).VirtualStart, c.virtual_start);
    EXPECT_EQ(table.at(1).VirtualStart, c.next_base);
  }
}

TEST_F(runtime_map_test, flags_keep_physical_addresses) {
  struct flag_case {
    const char *name;
    bool no_virtual_map, nx;
    uint32_t copies;
  };
  // In all three cases each runtime region gets its own physical address as VirtualStart. The
  // cases differ in whether copies are made, and with both flags set no_virtual_map decides.
  const flag_case cases[] = {{"novamap: nothing copied", true, false, 0},
                             {"novamap wins over the data flag", true, true, 0},
                             {"runtime data kept apart: 1:1 copies", false, true, 4}};
  for (const flag_case &c : cases) {
    SCOPED_TRACE(c.name);
    boot_option_flags.no_virtual_map = c.no_virtual_map;
    runtime_data_nx_flag = c.nx;
    descriptor_table table(48, worked_example);
    ASSERT_TRUE(build(table));
    EXPECT_EQ(count, c.copies);
    size_t copied = 0;
    for (size_t i = 0; i < worked_example.size(); i++) {
      const bool is_runtime = (worked_example[i].attribute & runtime) != 0;
      EXPECT_EQ(table.at(i).VirtualStart, is_runtime ? worked_example[i].start : untouched);
      if (is_runtime && c.copies != 0) {
        EXPECT_EQ(std::memcmp(copy(copied++, 48), table.bytes() + i * 48, 48), 0);
      }
    }
    // With no copies this is the very first byte of the buffer, which must not have been written
    // either.
    EXPECT_EQ(*copy(c.copies, 48), 0x55);
  }
}

// The second descriptor has a runtime type but lacks the attribute: the attribute alone selects a
// region. Finding none is a success with a count of 0, not an error.
TEST_F(runtime_map_test, no_runtime_descriptor_gives_an_empty_map) {
  descriptor_table table(40, {{EfiConventionalMemory, 0x40000000, 16, EFI_MEMORY_WB},
                              {EfiRuntimeServicesData, 0x40010000, 16, EFI_MEMORY_WB}});
  ASSERT_TRUE(build(table));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(table.at(1).VirtualStart, untouched);
}

TEST_F(runtime_map_test, capacity_is_never_passed) {
  descriptor_table table(48, worked_example);
  ASSERT_TRUE(build(table, 4 * 48));  // exactly the four copies
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(*copy(4, 48), 0x55);

  descriptor_table small(48, worked_example);
  // One byte short: three copies take 144 bytes and the fourth would end at 192, past the 191
  // allowed. The build fails, but count still tells how many copies are complete.
  EXPECT_FALSE(build(small, 4 * 48 - 1));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(*copy(3, 48), 0x55);
  // The room is checked before the address is assigned, so a descriptor without a copy does not
  // end up with a virtual address in the map.
  EXPECT_EQ(small.at(5).VirtualStart, untouched);  // the one that did not fit
}

// --- exit_boot_services_with_retry with a callback of the test's own ------

// The request's variables, as the devicetree step keeps them.
struct request_variables {
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  UINTN map_size = 0, desc_size = 0, map_key = 0, buff_size = 0;
  uint32_t desc_ver = 0;
  // The request holds pointers into this object, so the object must stay in place for as long as
  // the request is used. Values that the code under test writes show up here directly.
  memory_map_request request() {
    return {&map, &map_size, &desc_size, &desc_ver, &map_key, &buff_size};
  }
};

// What the callback saw at each call, and what it answers.
struct callback_record {
  struct pass {
    EFI_MEMORY_DESCRIPTOR *map;
    UINTN map_size, map_key;
    size_t calls_before;  // firmware calls logged before it
  };
  std::vector<pass> passes;
  // Passes past the end of this list succeed, so a test lists answers only up to the failure it
  // wants.
  std::vector<EFI_STATUS> answers;  // by pass; EFI_SUCCESS beyond

  // Static, so that it can be passed as a plain function pointer; the record comes back through
  // context. It copies the values behind the request, because a retry overwrites them in place.
  static EFI_STATUS callback(const memory_map_request *request, void *context) {
    auto *self = static_cast<callback_record *>(context);
    self->passes.push_back(
        {*request->map, *request->map_size, *request->map_key, sim::calls().size()});
    // The pass has just been pushed, so its index is one less than the size: the first call reads
    // answers[0].
    const size_t n = self->passes.size() - 1;
    return n < self->answers.size() ? self->answers[n] : EFI_SUCCESS;
  }
};

class exit_retry_test : public sim::firmware_test {
 protected:
  // Runs the function under test on the fixture's variables. The flag is cleared first, so a true
  // afterwards was set by this call.
  EFI_STATUS exit() {
    request = variables.request();
    exit_attempted = false;
    return exit_boot_services_with_retry(sim::image_handle(), &request, &record,
                                         callback_record::callback, &exit_attempted);
  }
  std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const sim::call &c : sim::calls()) names.push_back(c.name);
    return names;
  }
  request_variables variables;
  memory_map_request request{};
  callback_record record;
  bool exit_attempted = false;
};

TEST_F(exit_retry_test, success_at_the_first_call) {
  ASSERT_EQ(exit(), EFI_SUCCESS);
  EXPECT_TRUE(exit_attempted);
  EXPECT_TRUE(sim::boot_services_exited());
  ASSERT_EQ(record.passes.size(), 1u);
  EXPECT_EQ(call_names(),
            (std::vector<std::string>{"AllocatePool", "GetMemoryMap", "ExitBootServices"}));
  // The key passed to the firmware must be the one from the latest snapshot, since
  // ExitBootServices rejects any other.
  const sim::call exit_call = sim::calls_named("ExitBootServices")[0];
  EXPECT_EQ(exit_call.args[0], uint64_t(uintptr_t(sim::image_handle())));
  EXPECT_EQ(exit_call.args[1], variables.map_key);
  sim::keep_outstanding();  // the final map, for the kernel
}

TEST_F(exit_retry_test, stale_key_once_fetches_again_into_the_same_buffer) {
  // The firmware changes its map between the snapshot and ExitBootServices.
  auto first = std::make_shared<bool>(true);
  // The hook stands in front of the simulated call: run_own_behaviour lets the simulation carry
  // on, while another status is returned as the result. The shared flag makes only the first call
  // fail.
  sim::hook().exit_boot_services = [first](EFI_HANDLE, UINTN) -> EFI_STATUS {
    if (!*first) return sim::run_own_behaviour;
    *first = false;
    // One page taken from the middle of a free region splits it into three, so the map grows by
    // the two descriptors that are checked below, and its key changes.
    sim::take_pages(0x41000000, 1);
    return EFI_INVALID_PARAMETER;
  };
  ASSERT_EQ(exit(), EFI_SUCCESS);
  EXPECT_TRUE(sim::boot_services_exited());
  ASSERT_EQ(record.passes.size(), 2u);
  EXPECT_EQ(record.passes[1].map, record.passes[0].map);
  EXPECT_EQ(record.passes[1].map_size, record.passes[0].map_size + 2 * variables.desc_size);
  EXPECT_NE(record.passes[1].map_key, record.passes[0].map_key);
  EXPECT_EQ(call_names(),
            (std::vector<std::string>{"AllocatePool", "GetMemoryMap", "ExitBootServices",
                                      "GetMemoryMap", "ExitBootServices"}));
  // The retry offers the whole buffer, the same one, and hands on the new key.
  const std::vector<sim::call> maps = sim::calls_named("GetMemoryMap");
  // The size variable is both input and output. It has to be set back to the full buffer size
  // before the second fetch; left at the first map's size, it would be too small for the two added
  // descriptors.
  EXPECT_EQ(maps[1].inputs[0], variables.buff_size);
  EXPECT_EQ(maps[1].args[1], uint64_t(uintptr_t(variables.map)));
  EXPECT_EQ(sim::calls_named("ExitBootServices")[1].args[1], record.passes[1].map_key);
  sim::keep_outstanding();
}

TEST_F(exit_retry_test, stale_key_twice_fails_after_the_second_call) {
  // With 0 as the call number both calls fail, while 1 in the tests below fails the first one
  // only. There is one retry and no third attempt.
  sim::fail_call("ExitBootServices", 0, EFI_INVALID_PARAMETER);
  EXPECT_EQ(exit(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(exit_attempted);
  EXPECT_EQ(record.passes.size(), 2u);
  EXPECT_EQ(sim::calls_named("ExitBootServices").size(), 2u);
  EXPECT_EQ(sim::calls_named("FreePool").size(), 0u);
  sim::keep_outstanding();  // boot services may be gone: nothing is freed
}

// No exit has been tried yet, so boot services still work and the buffer must be given back. The
// call list ends with FreePool, and no ExitBootServices comes before it.
TEST_F(exit_retry_test, callback_failure_on_the_first_pass_frees_the_final_map) {
  record.answers = {EFI_LOAD_ERROR};
  EXPECT_EQ(exit(), EFI_LOAD_ERROR);
  EXPECT_FALSE(exit_attempted);
  EXPECT_EQ(call_names(), (std::vector<std::string>{"AllocatePool", "GetMemoryMap", "FreePool"}));
  EXPECT_EQ(sim::calls_named("FreePool")[0].args[0], uint64_t(uintptr_t(variables.map)));
}

// The same callback error as above, but after an exit attempt. From then on FreePool may no longer
// be called, and exit_attempted tells the caller so.
TEST_F(exit_retry_test, callback_failure_on_the_retry_frees_nothing) {
  sim::fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  record.answers = {EFI_SUCCESS, EFI_LOAD_ERROR};
  EXPECT_EQ(exit(), EFI_LOAD_ERROR);
  EXPECT_TRUE(exit_attempted);
  EXPECT_EQ(call_names(), (std::vector<std::string>{"AllocatePool", "GetMemoryMap",
                                                    "ExitBootServices", "GetMemoryMap"}));
  sim::keep_outstanding();
}

// Only EFI_INVALID_PARAMETER means a stale key. Another status is handed back after one pass,
// without a new snapshot.
TEST_F(exit_retry_test, other_exit_failures_are_not_retried) {
  sim::fail_call("ExitBootServices", 1, EFI_ACCESS_DENIED);
  EXPECT_EQ(exit(), EFI_ACCESS_DENIED);
  EXPECT_TRUE(exit_attempted);
  EXPECT_EQ(record.passes.size(), 1u);
  EXPECT_EQ(sim::calls_named("GetMemoryMap").size(), 1u);
  sim::keep_outstanding();
}

// Without a map there is nothing to describe to the kernel, so the callback is not run and boot
// services stay fully usable.
TEST_F(exit_retry_test, failed_final_snapshot_is_returned_before_any_exit) {
  sim::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(exit(), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(exit_attempted);
  EXPECT_TRUE(record.passes.empty());
  EXPECT_TRUE(sim::calls_named("ExitBootServices").empty());
}

// The first exit call fails here, so there are two passes. The single LocateHandle, ahead of the
// snapshot's AllocatePool, shows that this step stands outside the retry.
TEST_F(exit_retry_test, pci_bus_masters_stopped_first_and_once) {
  boot_option_flags.stop_pci_dma = 1;
  sim::fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  ASSERT_EQ(exit(), EFI_SUCCESS);
  const std::vector<std::string> names = call_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "LocateHandle");  // no PCI I/O handle: nothing more
  EXPECT_EQ(sim::calls_named("LocateHandle").size(), 1u);
  sim::keep_outstanding();
}

// --- The whole exit on the simulated firmware ----------------------------

// A board whose runtime regions are those of the worked example, RAM at
// 0x48000000, in map order.
sim::setup worked_example_board(uint32_t desc_size) {
  sim::setup s = sim::default_setup();
  s.descriptor_size = desc_size;
  s.map.clear();
  for (const descriptor_spec &d : worked_example) {
    if (d.type == EfiConventionalMemory) {
      // RAM takes the place of the conventional region, second in the list although its address is
      // the highest. The retry test counts on that place when it carves a runtime region from it.
      s.map.push_back({EfiConventionalMemory, 0x48000000, 0x8000, EFI_MEMORY_WB, untouched});
    } else {
      s.map.push_back({d.type, d.start, d.pages, d.attribute, untouched});
    }
  }
  return s;
}

class leave_services_test : public sim::firmware_test {
 protected:
  void use_firmware(const sim::setup &s) { sim::reset(s); }
  // The base class prepares its state first; the board then replaces the default firmware. Tests
  // may call use_firmware again for another board.
  void SetUp() override {
    sim::firmware_test::SetUp();
    use_firmware(worked_example_board(48));
  }

  // Runs the devicetree step to its end; true when it succeeded.
  bool leave() {
    // Returns false with the error left in status. On success it reads the final map back through
    // the devicetree, as the kernel would, so the checks cover the properties as well as the map.
    exit_attempted = false;
    status = prepare_devicetree_and_leave_services(sim::image_handle(), &tree, 0, 0, "a", 0, 0,
                                                   &exit_attempted);
    if (status != EFI_SUCCESS) return false;
    sim::keep_outstanding();
    const int chosen = qv::fdt_path_offset(fdt(), "/chosen");
    // Devicetree cells are big-endian with the high word first: the low 32 bits of the address are
    // at start + 4, and the high word must be 0.
    const uint8_t *start = property(chosen, "quorvel,uefi-mmap-start", 8);
    final_map =
        static_cast<uint8_t *>(reinterpret_cast<void *>(uintptr_t(qv::fdt32_ld(start + 4))));
    EXPECT_EQ(qv::fdt32_ld(start), 0u);
    map_size = qv::fdt32_ld(property(chosen, "quorvel,uefi-mmap-size", 4));
    desc_size = qv::fdt32_ld(property(chosen, "quorvel,uefi-mmap-desc-size", 4));
    return true;
  }
  void *fdt() { return reinterpret_cast<void *>(uintptr_t(tree)); }
  const uint8_t *property(int node, const char *name, int length) {
    int len = 0;
    const void *value = qv::fdt_getprop(fdt(), node, name, &len);
    EXPECT_EQ(len, length) << name;
    return static_cast<const uint8_t *>(value);
  }
  // The final map's descriptors with EFI_MEMORY_RUNTIME, in map order.
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime_descriptors() {
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    // Steps by the size from the devicetree, since the firmware's descriptors may be longer than
    // the structure.
    for (uint32_t at = 0; at < map_size; at += desc_size) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, final_map + at, sizeof(d));
      if (d.Attribute & runtime) out.push_back(d);
    }
    return out;
  }
  void expect_others_untouched() {
    for (uint32_t at = 0; at < map_size; at += desc_size) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, final_map + at, sizeof(d));
      // (The pieces that allocations carved from RAM are the firmware's.)
      if ((d.Attribute & runtime) == 0 && d.Type != EfiLoaderData &&
          d.Type != EfiConventionalMemory) {
        EXPECT_EQ(d.VirtualStart, untouched) << std::hex << d.PhysicalStart;
      }
    }
  }

  EFI_STATUS status = 0;
  uint32_t tree = 0;
  bool exit_attempted = false;
  uint8_t *final_map = nullptr;
  uint32_t map_size = 0, desc_size = 0;
};

TEST_F(leave_services_test, worked_example_reaches_the_firmware_and_the_kernel) {
  for (uint32_t size : {40u, 44u, 48u, 52u}) {
    SCOPED_TRACE(size);
    // A fresh firmware for each size, so the call log and the ledger checked at the end of the
    // loop cover this round only.
    use_firmware(worked_example_board(size));
    ASSERT_TRUE(leave());
    EXPECT_EQ(desc_size, size);
    const std::vector<uint64_t> expected = {base + 4 * kib, base + 2 * mib, base + 6 * mib,
                                            base + 6 * mib + 64 * kib};
    const std::vector<EFI_MEMORY_DESCRIPTOR> in_map = runtime_descriptors();
    ASSERT_EQ(in_map.size(), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(in_map[i].VirtualStart, expected[i]) << i;
    expect_others_untouched();

    ASSERT_TRUE(sim::virtual_map_called());
    const sim::call svam = sim::calls_named("SetVirtualAddressMap").at(0);
    // The first argument is the size in bytes, not the number of descriptors: 4 * 44 = 176 in the
    // second round. The third is the descriptor version.
    EXPECT_EQ(svam.args[0], 4u * size);
    EXPECT_EQ(svam.args[1], size);
    EXPECT_EQ(svam.args[2], 1u);
    const std::vector<EFI_MEMORY_DESCRIPTOR> &given = sim::virtual_map_received();
    ASSERT_EQ(given.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(std::memcmp(&given[i], &in_map[i], sizeof(EFI_MEMORY_DESCRIPTOR)), 0) << i;
    }
    // Nothing but SetVirtualAddressMap after the exit.
    const std::vector<sim::call> &calls = sim::calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].name, "ExitBootServices");
    EXPECT_EQ(calls.back().name, "SetVirtualAddressMap");
    sim::check_ledger();
  }
}

TEST_F(leave_services_test, default_board_runtime_regions) {
  use_firmware(sim::default_setup());
  ASSERT_TRUE(leave());
  // 2 MiB data on a 2 MiB boundary, 1 MiB code, 64 MiB flash, the RTC page.
  const std::vector<uint64_t> expected = {base, base + 2 * mib, base + 4 * mib, base + 68 * mib};
  const std::vector<EFI_MEMORY_DESCRIPTOR> in_map = runtime_descriptors();
  ASSERT_EQ(in_map.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(in_map[i].VirtualStart, expected[i]) << i;
  EXPECT_EQ(sim::virtual_map_received().size(), expected.size());
}

TEST_F(leave_services_test, retry_rebuilds_the_runtime_map_from_the_second_snapshot) {
  // Between the snapshot and ExitBootServices the firmware takes runtime
  // pages of its own: one runtime descriptor more, ahead of the others.
  auto first = std::make_shared<bool>(true);
  uint32_t first_map = 0, first_size = 0;
  // Captures the locals by reference, which works because the hook runs inside leave() below. It
  // can read the tree already, as the properties are written before ExitBootServices is called.
  sim::hook().exit_boot_services = [&, first](EFI_HANDLE, UINTN) -> EFI_STATUS {
    if (!*first) return sim::run_own_behaviour;
    *first = false;
    const int chosen = qv::fdt_path_offset(fdt(), "/chosen");
    first_map = qv::fdt32_ld(property(chosen, "quorvel,uefi-mmap-start", 8) + 4);
    first_size = qv::fdt32_ld(property(chosen, "quorvel,uefi-mmap-size", 4));
    // These 16 pages come from the start of the RAM region and split it in two, not three, so the
    // map grows by one descriptor.
    sim::take_pages(0x48000000, 16, EfiRuntimeServicesData);
    return EFI_INVALID_PARAMETER;
  };
  ASSERT_TRUE(leave());
  EXPECT_EQ(sim::calls_named("ExitBootServices").size(), 2u);
  EXPECT_EQ(sim::calls_named("AllocatePool").size(), 2u);  // the two snapshots
  // The properties are those of the second snapshot, in the same buffer.
  EXPECT_EQ(uint32_t(uintptr_t(final_map)), first_map);
  EXPECT_EQ(map_size, first_size + desc_size);
  const std::vector<EFI_MEMORY_DESCRIPTOR> in_map = runtime_descriptors();
  ASSERT_EQ(in_map.size(), 5u);
  // Carved from RAM, the second region of the map: after the 16 KiB at
  // base + 4 KiB, on the next 64 KiB boundary.
  EXPECT_EQ(in_map[1].PhysicalStart, 0x48000000u);
  EXPECT_EQ(in_map[1].VirtualStart, base + 64 * kib);
  // The added region ends at base + 128 KiB. That is still below the 2 MiB boundary where the 4
  // MiB region goes, so the later addresses do not shift.
  EXPECT_EQ(in_map[2].VirtualStart, base + 2 * mib);
  // The count started again at 0: exactly the second pass's five.
  EXPECT_EQ(sim::calls_named("SetVirtualAddressMap").at(0).args[0], 5u * desc_size);
  const std::vector<EFI_MEMORY_DESCRIPTOR> &given = sim::virtual_map_received();
  ASSERT_EQ(given.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(std::memcmp(&given[i], &in_map[i], sizeof(EFI_MEMORY_DESCRIPTOR)), 0) << i;
  }
}

TEST_F(leave_services_test, no_runtime_descriptor_still_sets_an_empty_map) {
  sim::setup s = sim::default_setup();
  s.map = {{EfiConventionalMemory, 0x48000000, 0x8000}, {EfiBootServicesData, 0x50000000, 0x100}};
  use_firmware(s);
  ASSERT_TRUE(leave());
  const std::vector<sim::call> svam = sim::calls_named("SetVirtualAddressMap");
  ASSERT_EQ(svam.size(), 1u);
  // The call is made even with a size of 0 bytes, and the descriptor size is still the firmware's
  // own.
  EXPECT_EQ(svam[0].args[0], 0u);
  EXPECT_EQ(svam[0].args[1], 48u);
}

TEST_F(leave_services_test, failed_virtual_map_clears_runtime_virtual_addresses) {
  for (uint32_t size : {44u, 48u}) {
    SCOPED_TRACE(size);
    use_firmware(worked_example_board(size));
    // Boot services are gone by the time this call fails, so there is no way back: the step still
    // reports success, and the zeroed addresses in the final map are what the kernel finds.
    sim::fail_call("SetVirtualAddressMap", 1, EFI_UNSUPPORTED);
    ASSERT_TRUE(leave());
    EXPECT_EQ(status, EFI_SUCCESS);
    const std::vector<EFI_MEMORY_DESCRIPTOR> in_map = runtime_descriptors();
    ASSERT_EQ(in_map.size(), 4u);
    for (const EFI_MEMORY_DESCRIPTOR &d : in_map) EXPECT_EQ(d.VirtualStart, 0u);
    expect_others_untouched();
    EXPECT_EQ(sim::calls().back().name, "SetVirtualAddressMap");
    sim::check_ledger();
  }
}

TEST_F(leave_services_test, novamap_keeps_physical_addresses_and_sets_no_map) {
  // Sets the flag through the command line parser instead of directly, so the option's spelling is
  // covered as well.
  ASSERT_EQ(parse_boot_options("efi=novamap"), EFI_SUCCESS);
  ASSERT_TRUE(boot_option_flags.no_virtual_map);
  ASSERT_TRUE(leave());
  const std::vector<EFI_MEMORY_DESCRIPTOR> in_map = runtime_descriptors();
  ASSERT_EQ(in_map.size(), 4u);
  // Physical addresses here, not the 0 left by a failed SetVirtualAddressMap: the two outcomes
  // stay distinguishable in the final map.
  for (const EFI_MEMORY_DESCRIPTOR &d : in_map) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
  expect_others_untouched();
  EXPECT_FALSE(sim::virtual_map_called());
  EXPECT_TRUE(sim::calls_named("SetVirtualAddressMap").empty());
  EXPECT_EQ(sim::calls().back().name, "ExitBootServices");
}

// Unlike novamap, this flag still leads to a SetVirtualAddressMap call; each region is just given
// the address it already has.
TEST_F(leave_services_test, runtime_data_kept_apart_sets_a_one_to_one_map) {
  runtime_data_nx_flag = 1;
  ASSERT_TRUE(leave());
  const std::vector<EFI_MEMORY_DESCRIPTOR> &given = sim::virtual_map_received();
  ASSERT_EQ(given.size(), 4u);
  for (const EFI_MEMORY_DESCRIPTOR &d : given) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
}

}  // namespace

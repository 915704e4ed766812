// The simulated firmware itself: the ledger, the memory map and its key, the
// page and pool services, scripts and hooks, protocols, events, consoles,
// variables and the runtime map.
#include <gtest/gtest-spi.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/handover.h"
#include "tests/uefi/sim/firmware.h"
#include "uefi/cpu_registers.h"

namespace {

using sim::firmware_test;

constexpr uint64_t MiB = 1 << 20;
// The four cacheability bits that plain RAM is expected to carry in the map. Blocks carved out of
// a region keep them, and runtime types add EFI_MEMORY_RUNTIME on top.
constexpr uint64_t ram_attributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

EFI_BOOT_SERVICES *bs() { return sim::system_table()->BootServices; }

// A failed allocation is a non-fatal test failure and gives back null. Each use is logged as an
// AllocatePool call, so tests that name a call by its number must count the uses of this helper
// too.
void *allocate_pool(UINTN size, uint32_t type = EfiLoaderData) {
  void *buffer = nullptr;
  EXPECT_EQ(bs()->AllocatePool(type, size, &buffer), EFI_SUCCESS);
  return buffer;
}

// The address goes in and comes out through one variable: it is the exact place for
// AllocateAddress and the upper limit for AllocateMaxAddress, and the service overwrites it with
// the place chosen. When a failure is expected, the returned value means nothing and callers drop
// it.
uint64_t allocate_pages(uint32_t type, UINTN pages, uint64_t address = 0,
                        EFI_STATUS expected = EFI_SUCCESS) {
  EFI_PHYSICAL_ADDRESS memory = address;
  EXPECT_EQ(bs()->AllocatePages(type, EfiLoaderData, pages, &memory), expected);
  return memory;
}

struct map_snapshot {
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  UINTN key = 0;
  UINTN descriptor_size = 0;
};

// Fetches the map in the usual two calls: the first, with size 0, only learns the space needed,
// the second fills the buffer. The buffer comes from the host's heap and not from AllocatePool, so
// the map cannot grow between the two calls.
map_snapshot get_map() {
  map_snapshot m;
  UINTN size = 0;
  uint32_t version = 0;
  EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &m.key, &m.descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()),
                               &m.key, &m.descriptor_size, &version),
            EFI_SUCCESS);
  // Steps by the size the firmware reports and not by sizeof, because descriptors may be longer
  // than the structure: with the default 48 bytes the second one starts at offset 48. A reported
  // size of 0 would make this loop endless, so the hook test that reports 0 calls the service
  // directly.
  for (UINTN offset = 0; offset + m.descriptor_size <= size; offset += m.descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    // Copies only the fields the structure knows; any extra bytes at the end of a longer
    // descriptor are skipped.
    std::memcpy(&d, buffer.data() + offset, sizeof(d));
    m.descriptors.push_back(d);
  }
  return m;
}

void expect_descriptor(const EFI_MEMORY_DESCRIPTOR &d, uint32_t type, uint64_t start,
                       uint64_t pages) {
  EXPECT_EQ(d.Type, type);
  EXPECT_EQ(d.PhysicalStart, start);
  EXPECT_EQ(d.NumberOfPages, pages);
}

// The messages of the test failures that f reports.
std::vector<std::string> failures_of(const std::function<void()> &f) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The reporter is in place only within this block. Its destructor puts the previous one back,
    // so failures raised after the block count against the running test again.
    f();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); i++)
    messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

// Writes without the sanitizer's check, as a stray DMA or uninstrumented code
// would: only the ledger's guard check can see it.
__attribute__((no_sanitize_address)) void unchecked_write(void *p) {
  *static_cast<volatile uint8_t *>(p) = 0;
}

// Ledger.

TEST_F(firmware_test, LedgerReportsALeakUntilKept) {
  // The pool block takes the top free page, 0x5F7FF000, so the two pages allocated next land right
  // below it, at 0x5F7FD000. That is the address in the first message.
  void *pool = allocate_pool(24);
  const uint64_t pages = allocate_pages(AllocateAnyPages, 2);
  const std::vector<std::string> leaks = failures_of(sim::check_ledger);
  // Leaks are reported by ascending address, so the pages come first although they were allocated
  // second.
  ASSERT_EQ(leaks.size(), 2u);
  EXPECT_NE(leaks[0].find("leaked 2 pages (EfiLoaderData) at 0x5f7fd000"), std::string::npos)
      << leaks[0];
  EXPECT_NE(leaks[1].find("leaked pool block of 24 bytes (EfiLoaderData)"), std::string::npos)
      << leaks[1];
  // Unlike the leak messages, outstanding() lists blocks in the order of allocation: here the pool
  // block is first.
  ASSERT_EQ(sim::outstanding().size(), 2u);
  EXPECT_EQ(sim::outstanding()[0].address, reinterpret_cast<uintptr_t>(pool));
  EXPECT_TRUE(sim::outstanding()[0].pool);
  EXPECT_EQ(sim::outstanding()[1].address, pages);
  EXPECT_EQ(sim::outstanding()[1].size, 2 * EFI_PAGE_SIZE);

  // Marks what is allocated now as intended. The check on the next line must then stay silent, or
  // this test fails.
  sim::keep_outstanding();
  sim::check_ledger();
  // Later allocations are checked again.
  void *later = allocate_pool(8);
  // Calls are counted per service name: the block at the top of the test was AllocatePool call 1,
  // and the page allocation between them does not count.
  EXPECT_NONFATAL_FAILURE(sim::check_ledger(), "from AllocatePool call 2");
  bs()->FreePool(later);
}

TEST_F(firmware_test, LedgerReportsAnEventNeverClosed) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  // The check reports the event but does not close it, so the CloseEvent after it still succeeds.
  // Only the second close finds nothing.
  EXPECT_NONFATAL_FAILURE(sim::check_ledger(), "never closed");
  EXPECT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE(bs()->CloseEvent(event), "no such event");
}

TEST_F(firmware_test, LedgerCatchesDoubleAndForeignFrees) {
  void *pool = allocate_pool(16);
  ASSERT_EQ(bs()->FreePool(pool), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE(bs()->FreePool(pool), "double free");

  // A variable of the test itself, an address that no pool call ever returned. The ledger must
  // tell this apart from a block that was freed before.
  uint8_t host_byte = 0;
  EXPECT_NONFATAL_FAILURE(bs()->FreePool(&host_byte), "never handed out");
  // A pointer 8 bytes into a live 16-byte block gets its own message. The refused call leaves the
  // block allocated, so freeing it by its real address works afterwards.
  void *inner = allocate_pool(16);
  EXPECT_NONFATAL_FAILURE(bs()->FreePool(static_cast<uint8_t *>(inner) + 8), "inside a pool");
  bs()->FreePool(inner);

  const uint64_t pages = allocate_pages(AllocateAnyPages, 1);
  // Memory from AllocatePages must go back through FreePages. The refusal leaves the page
  // allocated, as the successful FreePages after it shows.
  EXPECT_NONFATAL_FAILURE(bs()->FreePool(reinterpret_cast<void *>(pages)), "not a pool block");
  ASSERT_EQ(bs()->FreePages(pages, 1), EFI_SUCCESS);
  // The outer macro accepts exactly one failure, the ledger's. If the status were not
  // EFI_NOT_FOUND, the inner check would add a second failure and the outer one would fail.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs()->FreePages(pages, 1), EFI_NOT_FOUND), "double free");
  EXPECT_NONFATAL_FAILURE(bs()->FreePages(0x40000000, 1), "never allocated");
  EXPECT_NONFATAL_FAILURE(bs()->FreePages(0x40000800, 1), "not the start of a page");
  // Pool addresses lie 8 bytes into a page, so clearing the low 12 bits gives the start of the
  // page that holds the block. FreePages must refuse it even though it is page aligned and in use.
  void *pool_pages = allocate_pool(16);
  EXPECT_NONFATAL_FAILURE(
      bs()->FreePages(reinterpret_cast<uintptr_t>(pool_pages) & ~uintptr_t{0xFFF}, 1),
      "pages of a pool block");
  bs()->FreePool(pool_pages);
}

TEST_F(firmware_test, GuardBytesAreCheckedAtFreeAndByTheLedger) {
  // The two bytes next to a 5-byte block: the last one before it and the first one after it. As 5
  // is no multiple of 8, the check has to be exact to the byte.
  for (const int offset : {-1, 5}) {
    SCOPED_TRACE(offset);
    uint8_t *pool = static_cast<uint8_t *>(allocate_pool(5));
    // Silences the leak report for this block, so that the guard byte is the only failure
    // check_ledger raises; the expectation below allows just one. Kept blocks still have their
    // guards checked.
    sim::keep_outstanding();
    unchecked_write(pool + offset);
    EXPECT_NONFATAL_FAILURE(sim::check_ledger(), "guard byte");
    EXPECT_NONFATAL_FAILURE(bs()->FreePool(pool), "guard byte");
  }
}

TEST_F(firmware_test, FreshPoolIsPatternedAndOnlyEightByteAligned) {
  // Sizes around the page limit: from 8 bytes into a page, 4080 bytes end 8 bytes before the page
  // does and 4081 bytes end 7 before it, while 10000 bytes reach into a third page.
  for (const UINTN size : {1u, 40u, 4080u, 4081u, 10000u}) {
    SCOPED_TRACE(size);
    uint8_t *pool = static_cast<uint8_t *>(allocate_pool(size, EfiRuntimeServicesData));
    // UEFI promises only 8-byte alignment for pool memory. Never giving more than that exposes
    // code that relies on 16.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool) % 16, 8u);
    EXPECT_TRUE(sim::is_allocated(reinterpret_cast<uintptr_t>(pool), size));
    // The ledger knows the bytes asked for, not the whole pages behind them, so one byte more is
    // already outside.
    EXPECT_FALSE(sim::is_allocated(reinterpret_cast<uintptr_t>(pool), size + 1));
    // Fresh memory holds a pattern and not zeros, so code that reads a block before filling it
    // does not see zeros by luck.
    EXPECT_EQ(pool[0], 0xA5);
    EXPECT_EQ(pool[size - 1], 0xA5);
    // Writing the whole block, first byte to last, must not touch a guard byte: the FreePool after
    // it would report that.
    std::memset(pool, 0, size);
    EXPECT_EQ(bs()->FreePool(pool), EFI_SUCCESS);
    EXPECT_FALSE(sim::is_allocated(reinterpret_cast<uintptr_t>(pool), 1));
  }
}

using firmware_death_test = firmware_test;

TEST_F(firmware_death_test, WritesOutsideAllocationsFault) {
  const uint64_t pages = allocate_pages(AllocateAnyPages, 1);
  uint8_t *page = reinterpret_cast<uint8_t *>(pages);
  page[0] = 1;
  page[EFI_PAGE_SIZE - 1] = 1;
  // Each EXPECT_DEATH runs its statement in a child process, so the fault leaves this process and
  // its page intact for the next step. The first byte after the page must be inaccessible, not
  // merely marked as free in the ledger.
  EXPECT_DEATH(page[EFI_PAGE_SIZE] = 1, "SEGV on unknown address");
  EXPECT_DEATH(*reinterpret_cast<volatile uint8_t *>(0x40000000) = 1, "SEGV on unknown address");
  uint8_t *pool = static_cast<uint8_t *>(allocate_pool(12));
  // Here the page itself is accessible and only part of it belongs to the block, so the
  // sanitizer's poisoning catches the write. That is why the expected message differs from the one
  // for pages.
  EXPECT_DEATH(pool[12] = 1, "use-after-poison");
  EXPECT_DEATH(pool[-1] = 1, "use-after-poison");
  bs()->FreePool(pool);
  bs()->FreePages(pages, 1);
  // Freeing the page takes access away again. This comes last because it needs the page released.
  EXPECT_DEATH(page[0] = 1, "SEGV on unknown address");
}

// Memory map.

TEST_F(firmware_test, DefaultMapIsTheVirtBoardUnderAavmf) {
  const map_snapshot m = get_map();
  EXPECT_EQ(m.descriptor_size, 48u);
  const sim::setup s = sim::default_setup();
  // Fatal on purpose: the loop below indexes both lists with the same counter.
  ASSERT_EQ(m.descriptors.size(), s.map.size());
  for (size_t i = 0; i < s.map.size(); i++) {
    SCOPED_TRACE(i);
    expect_descriptor(m.descriptors[i], s.map[i].type, s.map[i].start, s.map[i].pages);
    EXPECT_EQ(m.descriptors[i].Attribute, s.map[i].attribute);
  }
  // Adds up all regions but MMIO, whatever their type, to show that the default map describes 512
  // MiB of memory without a gap or an overlap changing the total.
  uint64_t ram = 0;
  for (const sim::region &r : s.map) {
    if (r.type != EfiMemoryMappedIO) ram += r.pages * EFI_PAGE_SIZE;
  }
  EXPECT_EQ(ram, 512 * MiB);
}

TEST_F(firmware_test, AllocationsAreCarvedOutOfTheirRegion) {
  allocate_pages(AllocateAddress, 16, 0x40100000);
  void *pool = allocate_pool(100, EfiRuntimeServicesData);
  const map_snapshot m = get_map();
  // The pool block takes the highest free page: the top of the 6 MiB region.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pool), 0x5F7FF008u);
  // Nine regions become twelve: 16 pages from the middle of the first region split it in three,
  // and one page from the top of the 6 MiB region splits that in two.
  ASSERT_EQ(m.descriptors.size(), 12u);
  expect_descriptor(m.descriptors[0], EfiConventionalMemory, 0x40000000, 0x100);
  expect_descriptor(m.descriptors[1], EfiLoaderData, 0x40100000, 16);
  // The first region has 0x1E000 pages. 0x100 lie below the allocation and 0x10 are in it, which
  // leaves 0x1E000 - 0x110 above it.
  expect_descriptor(m.descriptors[2], EfiConventionalMemory, 0x40110000, 0x1E000 - 0x110);
  expect_descriptor(m.descriptors[3], EfiBootServicesData, 0x5E000000, 0x1000);
  expect_descriptor(m.descriptors[5], EfiConventionalMemory, 0x5F200000, 0x5FF);
  expect_descriptor(m.descriptors[6], EfiRuntimeServicesData, 0x5F7FF000, 1);
  EXPECT_EQ(m.descriptors[1].Attribute, ram_attributes);
  // The runtime bit follows from the memory type of the allocation, since the region it was taken
  // from does not have it.
  EXPECT_EQ(m.descriptors[6].Attribute, ram_attributes | EFI_MEMORY_RUNTIME);
  bs()->FreePool(pool);
  bs()->FreePages(0x40100000, 16);
  // After both frees the pieces have joined up again, and the map is back to its nine regions.
  EXPECT_EQ(get_map().descriptors.size(), 9u);
}

TEST_F(firmware_test, AdjacentAllocationsOfOneTypeShareADescriptor) {
  const uint64_t first = allocate_pages(AllocateAnyPages, 1);
  const uint64_t second = allocate_pages(AllocateAnyPages, 2);
  EXPECT_EQ(second + 2 * EFI_PAGE_SIZE, first);
  const map_snapshot m = get_map();
  // Both blocks come from the top of one region and have the same type, so they add a single
  // descriptor of three pages to the nine.
  ASSERT_EQ(m.descriptors.size(), 10u);
  expect_descriptor(m.descriptors[4], EfiLoaderData, second, 3);
  // One call may free both allocations, as their pages are adjacent.
  bs()->FreePages(second, 3);
}

TEST_F(firmware_test, MapKeyChangesWithEveryAllocationAndFree) {
  // Collects the key after each step. Only neighbours are compared, so what is tested is that
  // every single allocation or free changes the key.
  std::vector<uint32_t> keys = {sim::map_key()};
  void *pool = allocate_pool(8);
  keys.push_back(sim::map_key());
  const uint64_t pages = allocate_pages(AllocateAnyPages, 1);
  keys.push_back(sim::map_key());
  bs()->FreePages(pages, 1);
  keys.push_back(sim::map_key());
  bs()->FreePool(pool);
  keys.push_back(sim::map_key());
  for (size_t i = 1; i < keys.size(); i++) EXPECT_NE(keys[i], keys[i - 1]);

  const UINTN key = get_map().key;
  EXPECT_EQ(key, sim::map_key());
  EXPECT_EQ(get_map().key, key);  // a fetch changes nothing
  // Stands for a change of the map between the fetch and the exit: it makes the key held in the
  // variable stale. The refused exit leaves boot services running, so a caller can fetch the map
  // again and retry, as the lines below do.
  sim::take_pages(0, 1);
  EXPECT_EQ(bs()->ExitBootServices(sim::image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(sim::boot_services_exited());
  EXPECT_EQ(bs()->ExitBootServices(sim::image_handle(), get_map().key), EFI_SUCCESS);
  EXPECT_TRUE(sim::boot_services_exited());
}

TEST_F(firmware_test, GetMemoryMapFollowsTheUefiContract) {
  for (const uint32_t descriptor_size : {40u, 48u, 64u}) {
    SCOPED_TRACE(descriptor_size);
    sim::setup s = sim::default_setup();
    s.descriptor_size = descriptor_size;
    sim::reset(s);
    // Nine descriptors for the default map: 360, 432 or 576 bytes for the three sizes.
    const UINTN needed = 9 * descriptor_size;
    // One byte too few, the tightest case for EFI_BUFFER_TOO_SMALL. That call must still report
    // the size needed, the descriptor size and the version, while the key and the buffer stay as
    // they were.
    UINTN size = needed - 1, key = 0, reported_size = 0;
    uint32_t version = 0;
    std::vector<uint8_t> buffer(needed + 100, 0xEE);
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
    EXPECT_EQ(bs()->GetMemoryMap(&size, map, &key, &reported_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(reported_size, descriptor_size);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(buffer[0], 0xEE);

    // With room to spare the service lowers the size to the bytes it used, and the 0xEE right
    // after them shows that it wrote no further.
    size = needed + 100;
    EXPECT_EQ(bs()->GetMemoryMap(&size, map, &key, &reported_size, &version), EFI_SUCCESS);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(key, sim::map_key());
    for (UINTN offset = 0; offset < needed; offset += descriptor_size) {
      // Bytes past the structure must be zero: none for 40, 8 for 48 and 24 for 64.
      for (UINTN i = sizeof(EFI_MEMORY_DESCRIPTOR); i < descriptor_size; i++) {
        EXPECT_EQ(buffer[offset + i], 0) << "descriptor at " << offset;
      }
      EXPECT_EQ(buffer[offset + 4], 0);  // the padding after Type
    }
    EXPECT_EQ(buffer[needed], 0xEE);
    // The size is sufficient here, so a null buffer is an invalid parameter and no longer a
    // question about the size.
    size = needed;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &reported_size, &version),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->GetMemoryMap(nullptr, map, &key, &reported_size, &version),
              EFI_INVALID_PARAMETER);
  }
}

// Pages.

TEST_F(firmware_test, PageAllocationTakesTheHighestFittingPlace) {
  // Uses up the top page of the 6 MiB region, so that the next request, for exactly 6 MiB, is one
  // page too large for it.
  EXPECT_EQ(allocate_pages(AllocateAnyPages, 1), 0x5F7FF000u);
  // 6 MiB do not fit at the top any more: the next place is below 0x5E000000.
  EXPECT_EQ(allocate_pages(AllocateAnyPages, 6 * MiB / EFI_PAGE_SIZE), 0x5E000000 - 6 * MiB);
  EXPECT_EQ(allocate_pages(AllocateMaxAddress, 1, 0x4FFFFFFF), 0x4FFFF000u);
  // A limit inside a page excludes that page.
  EXPECT_EQ(allocate_pages(AllocateMaxAddress, 1, 0x4FFFF000), 0x4FFFE000u);
  // No conventional memory lies below 0x40000000, so the request is valid but cannot be met. The
  // next limit, 0xFFE, ends before even the first page does and gives EFI_NOT_FOUND instead.
  allocate_pages(AllocateMaxAddress, 1, 0x3FFFFFFF, EFI_OUT_OF_RESOURCES);
  allocate_pages(AllocateMaxAddress, 1, 0xFFE, EFI_NOT_FOUND);
  // 0x20000 pages are 512 MiB, as much as all the RAM, and no single free run is that long.
  allocate_pages(AllocateAnyPages, 0x20000, 0, EFI_OUT_OF_RESOURCES);
  sim::keep_outstanding();
}

TEST_F(firmware_test, AllocateAddressNeedsFreeConventionalPages) {
  struct Case {
    const char *what;
    uint64_t address;
    UINTN pages;
  };
  const uint64_t taken = allocate_pages(AllocateAddress, 1, 0x40200000);
  // Each entry fails for its own reason. Two of them start on a free page and fail only through
  // the second one: 0x5DFFF000 is the last page before the boot services data, and the page before
  // the taken one is free.
  const Case refused[] = {
      {"boot services data", 0x5E000000, 1},
      {"reaching into boot services data", 0x5DFFF000, 2},
      {"allocated", taken, 1},
      {"overlapping an allocation", taken - EFI_PAGE_SIZE, 2},
      {"MMIO", 0x09010000, 1},
      {"outside every region", 0x60000000, 1},
      {"not page aligned", 0x40300010, 1},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.what);
    allocate_pages(AllocateAddress, c.pages, c.address, EFI_NOT_FOUND);
  }
  // The same page that was refused as part of a pair is granted alone, so the refusal came from
  // its neighbour and had not claimed anything.
  EXPECT_EQ(allocate_pages(AllocateAddress, 1, 0x5DFFF000), 0x5DFFF000u);
  sim::keep_outstanding();
}

TEST_F(firmware_test, FreePagesGivesBackHeadAndTail) {
  // With the eight pages numbered 0 to 7, the two frees below remove 0-1 and 6-7, and one block of
  // pages 2 to 5 is left.
  const uint64_t start = allocate_pages(AllocateAddress, 8, 0x41000000);
  ASSERT_EQ(bs()->FreePages(start, 2), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePages(start + 6 * EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  ASSERT_EQ(sim::outstanding().size(), 1u);
  EXPECT_EQ(sim::outstanding()[0].address, start + 2 * EFI_PAGE_SIZE);
  EXPECT_EQ(sim::outstanding()[0].size, 4 * EFI_PAGE_SIZE);
  EXPECT_TRUE(sim::is_allocated(start + 2 * EFI_PAGE_SIZE, 4 * EFI_PAGE_SIZE));
  // Page 1 is free and page 2 is allocated: a range counts as allocated only if all of it is.
  EXPECT_FALSE(sim::is_allocated(start + EFI_PAGE_SIZE, 2 * EFI_PAGE_SIZE));
  // The middle of what is left, then the two pieces around it.
  ASSERT_EQ(bs()->FreePages(start + 3 * EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  // Freeing pages 3 and 4 out of the block 2 to 5 leaves two blocks, page 2 and page 5.
  EXPECT_EQ(sim::outstanding().size(), 2u);
  // Two adjacent allocations may be freed by one call.
  const uint64_t next = allocate_pages(AllocateAddress, 1, start + 4 * EFI_PAGE_SIZE);
  // Frees page 4, just allocated anew, together with page 5, the rest of the first allocation.
  // Page 2 is then the last one left.
  EXPECT_EQ(bs()->FreePages(next, 2), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePages(start + 2 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_TRUE(sim::outstanding().empty());
}

TEST_F(firmware_test, MemoryAboveFourGibIsListedButNeverHandedOut) {
  sim::setup s = sim::default_setup();
  // The regions are deliberately not in address order: the map must list them as the setup gives
  // them, as the descriptors checked below show.
  s.map = {
      {EfiConventionalMemory, 0x100000000, 0x40000},  // 1 GiB at 4 GiB
      {EfiConventionalMemory, 0x80000000, 0x100},     // 1 MiB at 2 GiB
      {EfiReservedMemoryType, 0x80100000, 0x10},
  };
  sim::reset(s);
  EXPECT_EQ(allocate_pages(AllocateAnyPages, 1), 0x800FF000u);
  allocate_pages(AllocateAddress, 1, 0x100000000, EFI_NOT_FOUND);
  // The low region had 0x100 pages and has 0xFF left. The gigabyte above 4 GiB could hold the
  // request but must not be used for it.
  allocate_pages(AllocateAnyPages, 0x100, 0, EFI_OUT_OF_RESOURCES);
  const map_snapshot m = get_map();
  ASSERT_EQ(m.descriptors.size(), 4u);
  expect_descriptor(m.descriptors[0], EfiConventionalMemory, 0x100000000, 0x40000);
  expect_descriptor(m.descriptors[1], EfiConventionalMemory, 0x80000000, 0xFF);
  expect_descriptor(m.descriptors[2], EfiLoaderData, 0x800FF000, 1);
  expect_descriptor(m.descriptors[3], EfiReservedMemoryType, 0x80100000, 0x10);
  sim::keep_outstanding();
}

TEST_F(firmware_test, TakenPagesAreTheTestsOwn) {
  uint8_t *taken = static_cast<uint8_t *>(sim::take_pages(0x40000000, 2, EfiLoaderCode));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(taken), 0x40000000u);
  taken[2 * EFI_PAGE_SIZE - 1] = 0;
  // Pages the test took are not a debt of the code under test, so the ledger does not list them.
  // For access and in the memory map they count as allocated.
  EXPECT_TRUE(sim::outstanding().empty());
  EXPECT_TRUE(sim::is_allocated(0x40000000, 2 * EFI_PAGE_SIZE));
  expect_descriptor(get_map().descriptors[0], EfiLoaderCode, 0x40000000, 2);
  // 0x40001000 is the second of the two pages taken above. A clash here is a mistake in the test
  // itself, so it is a test failure and not a status.
  EXPECT_NONFATAL_FAILURE(sim::take_pages(0x40001000, 1), "not free conventional memory");
}

TEST_F(firmware_test, RegionInUseByTheProcessIsReported) {
  sim::setup s = sim::default_setup();
  s.map.push_back({EfiConventionalMemory, 0x20000000, 0x10});  // the sanitizer's shadow
  EXPECT_NONFATAL_FAILURE(sim::reset(s), "cannot be reserved");
  // The reset goes on after the failure, but the region it could not reserve is not handed out.
  allocate_pages(AllocateAddress, 1, 0x20000000, EFI_NOT_FOUND);
}

// Scripts and hooks.

TEST_F(firmware_test, ScriptedResultsCountFromTheirSetting) {
  void *first = allocate_pool(8);
  // The count starts here, so the allocation before this line does not matter: the next call
  // succeeds, the one after it fails, and the fourth works again.
  sim::fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  void *second = allocate_pool(8);
  // The variable points to itself, a value that is neither null nor a pool address. If the failing
  // call wrote anything to it, the comparison below would show it.
  void *buffer = &buffer;
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, &buffer);  // no effect
  void *fourth = allocate_pool(8);
  const std::vector<sim::call> pool = sim::calls_named("AllocatePool");
  // Calls stopped by a script are in the log as well, with the status they returned; the failed
  // one is at index 2.
  ASSERT_EQ(pool.size(), 4u);
  EXPECT_EQ(pool[2].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pool[2].args,
            (std::vector<uint64_t>{EfiLoaderData, 8, reinterpret_cast<uintptr_t>(&buffer)}));

  // A count of 0 makes every later call fail. The service does not run at all then, so the three
  // blocks stay allocated and have to be kept at the end.
  sim::fail_call("FreePool", 0, EFI_DEVICE_ERROR);
  for (void *p : {first, second, fourth}) EXPECT_EQ(bs()->FreePool(p), EFI_DEVICE_ERROR);
  EXPECT_EQ(sim::outstanding().size(), 3u);
  EXPECT_NONFATAL_FAILURE(sim::fail_call("AllocatePools", 1, EFI_SUCCESS), "no service named");
  sim::keep_outstanding();
}

TEST_F(firmware_test, HookReplacesOrDefersToTheService) {
  int calls = 0;
  // The hook answers the first call itself and returns run_own_behaviour from the second on, which
  // passes the call to the simulated service.
  sim::hook().get_memory_map = [&](UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *ds,
                                   uint32_t *) -> EFI_STATUS {
    if (++calls > 1) return sim::run_own_behaviour;
    *size = 0;
    *ds = 0;
    return EFI_SUCCESS;
  };
  UINTN size = 4096, key = 0, descriptor_size = 1;
  uint32_t version = 0;
  std::vector<uint8_t> buffer(size);
  auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
  EXPECT_EQ(bs()->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
  EXPECT_EQ(descriptor_size, 0u);
  // The hook set the size to 0 on the first call, so it has to be restored before the real service
  // can fill the buffer.
  size = 4096;
  EXPECT_EQ(bs()->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
  EXPECT_EQ(descriptor_size, 48u);
  EXPECT_EQ(size, 9 * 48u);
  const std::vector<sim::call> recorded = sim::calls_named("GetMemoryMap");
  ASSERT_EQ(recorded.size(), 2u);
  // Inputs are recorded on entry: the log has 4096, although the service has since overwritten the
  // size with 432.
  EXPECT_EQ(recorded[1].inputs, (std::vector<uint64_t>{4096}));
}

TEST_F(firmware_test, BootServicesAfterExitFailTheTest) {
  ASSERT_EQ(bs()->ExitBootServices(sim::image_handle(), sim::map_key()), EFI_SUCCESS);
  void *buffer = nullptr;
  // Exactly one failure is accepted, so this also proves that the call returned EFI_UNSUPPORTED; a
  // wrong status would add a second.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &buffer), EFI_UNSUPPORTED),
                          "AllocatePool called after ExitBootServices");
  EXPECT_EQ(buffer, nullptr);
  const CHAR16 text[] = {'x', 0};
  EXPECT_NONFATAL_FAILURE(
      sim::system_table()->ConOut->OutputString(sim::system_table()->ConOut, text),
      "OutputString called after ExitBootServices");
  EXPECT_TRUE(sim::console_units().empty());
}

TEST_F(firmware_test, ServicesNotSimulatedFailTheTest) {
  // The entry is not a null pointer: calling it gives a test failure that names the service
  // instead of a crash.
  EXPECT_NONFATAL_FAILURE(reinterpret_cast<EFI_STATUS (*)()>(bs()->SetWatchdogTimer)(),
                          "SetWatchdogTimer called");
}

// Runtime services.

constexpr EFI_GUID vendor_guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
const CHAR16 secure_boot[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};

TEST_F(firmware_test, GetVariableReportsSizesAsUefiDoes) {
  EFI_RUNTIME_SERVICES *rt = sim::system_table()->RuntimeServices;
  // Filled with 0xEE so that each byte the service writes, or leaves alone, can be seen.
  uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  UINTN size = sizeof(data);
  uint32_t attributes = 0;
  EXPECT_EQ(rt->GetVariable(secure_boot, &vendor_guid, &attributes, &size, data), EFI_NOT_FOUND);

  sim::set_variable(u"SecureBoot", vendor_guid, {1, 2}, 0x2);
  // One byte for a value of two: the service reports the size needed and leaves the buffer
  // untouched.
  size = 1;
  EXPECT_EQ(rt->GetVariable(secure_boot, &vendor_guid, &attributes, &size, data),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[0], 0xEE);
  size = sizeof(data);
  EXPECT_EQ(rt->GetVariable(secure_boot, &vendor_guid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(attributes, 0x2u);
  EXPECT_EQ(data[1], 2);
  EXPECT_EQ(data[2], 0xEE);
  const EFI_GUID other = {9, 9, 9, {}};
  // A variable is found by name and GUID together. The attributes pointer may be null.
  EXPECT_EQ(rt->GetVariable(secure_boot, &other, nullptr, &size, data), EFI_NOT_FOUND);
  EXPECT_EQ(sim::calls_named("GetVariable")[1].text, u"SecureBoot");
  EXPECT_TRUE(guid_equal(sim::calls_named("GetVariable")[1].guid, vendor_guid));
  // Not for runtime access: gone after ExitBootServices.
  ASSERT_EQ(bs()->ExitBootServices(sim::image_handle(), sim::map_key()), EFI_SUCCESS);
  // Still allowed after ExitBootServices, unlike the boot services: the call just returns a
  // status, without a test failure.
  EXPECT_EQ(rt->GetVariable(secure_boot, &vendor_guid, nullptr, &size, data), EFI_NOT_FOUND);
}

TEST_F(firmware_test, VirtualMapIsTakenOnceAtRuntime) {
  EFI_RUNTIME_SERVICES *rt = sim::system_table()->RuntimeServices;
  // Room for two descriptors 48 bytes apart, longer than the structure. The second is copied to
  // offset 48 and differs only in its type, so reading that type back shows that the given
  // descriptor size was used as the step.
  uint8_t map[2 * 48] = {};
  EFI_MEMORY_DESCRIPTOR d = {EfiRuntimeServicesCode, 0x5FC00000, 0x20000000, 0x100,
                             EFI_MEMORY_RUNTIME};
  std::memcpy(map, &d, sizeof(d));
  d.Type = EfiRuntimeServicesData;
  std::memcpy(map + 48, &d, sizeof(d));
  auto *descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map);
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), 48, 1, descriptors), EFI_UNSUPPORTED);
  ASSERT_EQ(bs()->ExitBootServices(sim::image_handle(), sim::map_key()), EFI_SUCCESS);
  // An unknown version is refused without using up the one call that is allowed, so the correct
  // call below still succeeds.
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), 48, 2, descriptors), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(sim::virtual_map_called());
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), 48, 1, descriptors), EFI_SUCCESS);
  std::memset(map, 0, sizeof(map));  // the firmware kept a copy
  ASSERT_TRUE(sim::virtual_map_called());
  ASSERT_EQ(sim::virtual_map_received().size(), 2u);
  EXPECT_EQ(sim::virtual_map_received()[1].Type, EfiRuntimeServicesData);
  EXPECT_EQ(sim::virtual_map_received()[1].VirtualStart, 0x20000000u);
  // The console pointer outlives ExitBootServices, as the test of calls after the exit relies on,
  // but is gone once the virtual map is set.
  EXPECT_EQ(sim::system_table()->ConOut, nullptr);
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof(map), 48, 1, descriptors), EFI_UNSUPPORTED);
}

// Configuration tables.

TEST_F(firmware_test, ConfigurationTablesAreAddedReplacedAndRemoved) {
  EFI_SYSTEM_TABLE *st = sim::system_table();
  int first = 0, second = 0;
  const EFI_GUID other = {7, 7, 7, {}};
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  EXPECT_EQ(bs()->InstallConfigurationTable(&vendor_guid, &first), EFI_SUCCESS);
  sim::add_config_table(other, &second);
  // Installing a GUID a second time replaces its pointer in place: the count stays 2 and the entry
  // stays at index 0.
  EXPECT_EQ(bs()->InstallConfigurationTable(&vendor_guid, &second), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_TRUE(guid_equal(st->ConfigurationTable[0].VendorGuid, vendor_guid));
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &second);
  // A null table removes the entry, and the one behind it moves up to index 0. Removing it again
  // finds nothing.
  EXPECT_EQ(bs()->InstallConfigurationTable(&vendor_guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs()->InstallConfigurationTable(&vendor_guid, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(sim::config_table_count(), 1u);
  EXPECT_EQ(sim::config_table(other), &second);
  EXPECT_EQ(sim::config_table(vendor_guid), nullptr);
  EXPECT_TRUE(guid_equal(st->ConfigurationTable[0].VendorGuid, other));
  EXPECT_TRUE(sim::outstanding().empty());
}

// Handles and protocols.

TEST_F(firmware_test, LocateHandleReportsSizesAndOrder) {
  const EFI_GUID protocol = {0x4cf5b200, 0x68b8, 0x4ca5, {}};
  int interface = 0;
  EFI_HANDLE a = sim::new_handle(), b = sim::new_handle();
  // Installed on the second handle first. The results below still list the first handle first, so
  // the order is that of the handles and not of the installation.
  sim::install_protocol(b, protocol, &interface);
  sim::install_protocol(a, protocol, &interface);
  UINTN size = 0;
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &protocol, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // Two handles of four bytes each, as pointers are 32 bits wide here.
  EXPECT_EQ(size, 8u);
  EFI_HANDLE found[3] = {};
  size = sizeof(found);
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &protocol, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1], b);
  const EFI_GUID missing = {1, 1, 1, {}};
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &missing, nullptr, &size, found), EFI_NOT_FOUND);

  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &protocol, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[1], b);
  // The firmware allocates this buffer, but the caller has to free it, so the ledger counts it and
  // names LocateHandleBuffer as its origin.
  EXPECT_NONFATAL_FAILURE(sim::check_ledger(), "from LocateHandleBuffer call 1");
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);

  void *got = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(b, &protocol, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &interface);
  EXPECT_EQ(bs()->HandleProtocol(b, &missing, &got), EFI_UNSUPPORTED);
  // A failed lookup clears the result: it still held the interface from the call before.
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(bs()->LocateProtocol(&protocol, nullptr, &got), EFI_SUCCESS);
  EXPECT_EQ(bs()->OpenProtocol(a, &protocol, &got, sim::image_handle(), nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseProtocol(a, &protocol, sim::image_handle(), nullptr), EFI_SUCCESS);
  // The first close removed the only record of this agent opening the protocol, so there is
  // nothing left to close.
  EXPECT_EQ(bs()->CloseProtocol(a, &protocol, sim::image_handle(), nullptr), EFI_NOT_FOUND);
  void *image = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(sim::image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image),
            EFI_SUCCESS);
  EXPECT_EQ(image, sim::loaded_image());
}

// A vendor media node of the given tag, then the end node.
struct media_path {
  // The third and fourth bytes are the node's length, low byte first: 20, the size of this array.
  // The tag is the first byte after that header, and the remaining bytes are zero.
  uint8_t node[20];
  uint8_t end[4] = {0x7F, 0xFF, 4, 0};
  explicit media_path(uint8_t tag) : node{4, 3, 20, 0, tag} {}
};

TEST_F(firmware_test, LocateDevicePathTakesTheLongestPrefix) {
  const EFI_GUID load_file2 = {0x4006c0c1, 0xfcb3, 0x403e, {}};
  int interface = 0;
  // The initrd's path: two media nodes and the end.
  struct {
    uint8_t first[20] = {4, 3, 20, 0, 1};
    uint8_t second[20] = {4, 3, 20, 0, 2};
    uint8_t end[4] = {0x7F, 0xFF, 4, 0};
  } wanted;
  media_path short_path(1);
  struct {
    uint8_t first[20] = {4, 3, 20, 0, 1};
    uint8_t second[20] = {4, 3, 20, 0, 2};
    uint8_t end[4] = {0x7F, 0xFF, 4, 0};
  } full_path;
  media_path unrelated(9);
  EFI_HANDLE shorter = sim::new_handle(), longer = sim::new_handle(), other = sim::new_handle();
  for (EFI_HANDLE h : {shorter, longer, other}) sim::install_protocol(h, load_file2, &interface);
  sim::install_protocol(shorter, sim::device_path_protocol_guid, &short_path);
  sim::install_protocol(longer, sim::device_path_protocol_guid, &full_path);
  sim::install_protocol(other, sim::device_path_protocol_guid, &unrelated);

  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&wanted);
  EFI_HANDLE device = nullptr;
  // The shorter path matches one node of the wanted one and the longer path two, so the longer
  // wins. The unrelated path differs in its first node and never matches.
  ASSERT_EQ(bs()->LocateDevicePath(&load_file2, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, longer);
  // The path pointer is moved past what matched. Here that is everything, so it stands on the end
  // node; callers must set it again before the next search.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(path), wanted.end);

  // Without the longer one, the first node matches and the rest is left.
  sim::install_protocol(longer, sim::device_path_protocol_guid, &unrelated);
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&wanted);
  ASSERT_EQ(bs()->LocateDevicePath(&load_file2, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, shorter);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(path), wanted.second);

  const EFI_GUID missing = {1, 1, 1, {}};
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&wanted);
  EXPECT_EQ(bs()->LocateDevicePath(&missing, &path, &device), EFI_NOT_FOUND);
  EXPECT_EQ(sim::calls_named("LocateDevicePath")[2].inputs,
            (std::vector<uint64_t>{reinterpret_cast<uintptr_t>(&wanted)}));
}

TEST_F(firmware_test, LoadOptionsAreExactlyTheirSize) {
  sim::set_load_options(u"dtb=a");
  // Five characters and the terminator, six units of two bytes. Without the terminator it is 10,
  // so readers must go by the size and not look for a zero.
  EXPECT_EQ(sim::loaded_image()->LoadOptionsSize, 12u);
  EXPECT_EQ(static_cast<const uint16_t *>(sim::loaded_image()->LoadOptions)[5], 0);
  sim::set_load_options(u"dtb=a", false);
  EXPECT_EQ(sim::loaded_image()->LoadOptionsSize, 10u);
  // An odd number of bytes, which cannot be whole UTF-16 units. The size must be passed on as it
  // is, without rounding.
  const uint8_t odd[] = {'x', 0, 'y'};
  sim::set_load_options_raw(odd, sizeof(odd));
  EXPECT_EQ(sim::loaded_image()->LoadOptionsSize, 3u);
  EXPECT_EQ(static_cast<const uint8_t *>(sim::loaded_image()->LoadOptions)[2], 'y');
}

// Consoles and events.

TEST_F(firmware_test, ConsoleTextJoinsSurrogatesAcrossCalls) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = sim::system_table()->ConOut;
  // The first call ends in the first half of a surrogate pair, and the second call starts with the
  // other half: together they are U+1F600, four bytes in UTF-8. The 0xDC00 after it has no partner
  // and becomes U+FFFD.
  const CHAR16 first[] = {'a', 0xD83D, 0};
  const CHAR16 second[] = {0xDE00, 0xDC00, 'b', 0};
  out->OutputString(out, first);
  out->OutputString(out, second);
  // The literal is split before the last letter because b is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(sim::console_text(),
            "a\xF0\x9F\x98\x80\xEF\xBF\xBD"
            "b");
  // The raw units are kept per call, unpaired halves included; only console_text() joins and
  // converts them.
  ASSERT_EQ(sim::console_units().size(), 2u);
  EXPECT_EQ(sim::console_units()[1],
            u"\xDE00\xDC00"
            u"b");
}

TEST_F(firmware_test, ConsolesCanBeAbsent) {
  sim::setup s = sim::default_setup();
  s.console_in = false;
  s.console_out = false;
  sim::reset(s);
  EXPECT_EQ(sim::system_table()->ConIn, nullptr);
  EXPECT_EQ(sim::system_table()->ConOut, nullptr);
  EXPECT_EQ(sim::system_table()->StdErr, nullptr);
}

TEST_F(firmware_test, WaitForEventReportsAKeyBeforeATimer) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = sim::system_table()->ConIn;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  EFI_EVENT events[2] = {in->WaitForKey, timer};
  // Neither 0 nor 1, so a correct index below must have been written by the service.
  UINTN index = 9;
  // No key is queued and the timer is not set, so nothing could ever end this wait. The simulation
  // reports that as a failure instead of hanging.
  EXPECT_NONFATAL_FAILURE(bs()->WaitForEvent(2, events, &index), "wait forever");
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 1000), EFI_SUCCESS);
  EXPECT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // A relative timer fires once.
  EXPECT_NONFATAL_FAILURE(bs()->WaitForEvent(2, events, &index), "wait forever");

  sim::queue_key({0, u'y'});
  // A relative time of 0 is due at once, so key and timer are both ready for the next wait, and
  // the key is the one reported.
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 0), EFI_SUCCESS);
  EXPECT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  // The stroke read above was the only one queued, and reading it removed it.
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(sim::calls_named("WaitForEvent")[0].inputs,
            (std::vector<uint64_t>{reinterpret_cast<uintptr_t>(events[0]),
                                   reinterpret_cast<uintptr_t>(timer)}));
}

// Processor and hand-over.

TEST_F(firmware_test, HsctlrIsReadableInHypModeOnly) {
  sim::cpu().hsctlr = 0x30C5180D;
  // The default processor state is not in HYP mode. The read reports that as a failure.
  EXPECT_NONFATAL_FAILURE(read_hsctlr(), "outside HYP mode");
  // The low five bits select the mode: 0x600001DA & 0x1F is 0x1A, which is HYP.
  sim::cpu().cpsr = 0x600001DA;
  EXPECT_EQ(read_hsctlr(), 0x30C5180Du);
  EXPECT_EQ(read_cpsr(), 0x600001DAu);
  EXPECT_EQ(read_sctlr(), 0x00C5187Du);
  EXPECT_EQ(read_id_mmfr0(), 0x10201105u);
}

TEST_F(firmware_test, HandOverIsRecordedAndLeavesTheStub) {
  EXPECT_FALSE(sim::last_handover().entered);
  // The entry point never returns: it stores its three arguments and then throws, so the record is
  // complete when the exception arrives. run_entry() catches the same exception and turns it into
  // EFI_SUCCESS.
  EXPECT_THROW(stub_handover_entry(0x40008000, 0x48000000, 0x1234), sim::handed_over);
  EXPECT_TRUE(sim::last_handover().entered);
  EXPECT_EQ(sim::last_handover().r0, 0x40008000u);
  EXPECT_EQ(sim::last_handover().r1, 0x48000000u);
  EXPECT_EQ(sim::last_handover().r2, 0x1234u);
  // The record must not survive a reset, or a later test could take this hand-over for its own.
  sim::reset();
  EXPECT_FALSE(sim::last_handover().entered);
}

}  // namespace

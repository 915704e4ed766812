// The random seed table: fresh bytes, the earlier seed carried over, and no
// seed material left in freed memory.
#include "uefi/random_seed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/efi/efi_rng.h"
#include "uefi/system_table.h"

namespace {

// An RNG instance whose GetRNG answers from a script, and the calls it saw.
struct scripted_rng {
  EFI_RNG_PROTOCOL protocol;
  EFI_STATUS raw_status = EFI_SUCCESS;
  EFI_STATUS default_status = EFI_SUCCESS;
  std::vector<bool> raw_asked;  // per call: the raw algorithm, else the default
};
// At file scope because get_rng is a plain function pointer with no context argument, and because
// the address of rng.protocol is what SetUp() installs as the interface.
scripted_rng rng;

// Logs every call, failed ones included, so raw_asked gives the order in which algorithms were
// tried. value is written only on success: a 32-byte request receives 0x40 to 0x5F.
EFI_STATUS get_rng(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                   uint8_t *value) {
  const bool raw = algorithm != nullptr;
  if (raw) {
    EXPECT_TRUE(guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW));
  }
  rng.raw_asked.push_back(raw);
  const EFI_STATUS status = raw ? rng.raw_status : rng.default_status;
  if (status == EFI_SUCCESS) {
    for (UINTN i = 0; i < length; i++) value[i] = static_cast<uint8_t>(0x40 + i);
  }
  return status;
}

class random_seed_test : public sim::firmware_test {
 protected:
  void SetUp() override {
    // Must come first: the base class builds the firmware that the new handle and protocol are
    // added to.
    firmware_test::SetUp();
    // Clears the statuses and calls of the previous test. The two function pointers are set after
    // this because the assignment overwrites them as well.
    rng = scripted_rng{};
    rng.protocol.GetInfo = nullptr;
    rng.protocol.GetRNG = get_rng;
    sim::install_protocol(sim::new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.protocol);
  }

  // An earlier table in pool memory, as a boot loader leaves it.
  random_seed_record *install_earlier(uint32_t size) {
    void *block = nullptr;
    // Goes through the simulated service so that the ledger knows the block and accepts a later
    // FreePool of it. The 4 extra bytes hold the size field in front of the seed.
    EXPECT_EQ(
        sim::system_table()->BootServices->AllocatePool(EfiACPIReclaimMemory, 4 + size, &block),
        EFI_SUCCESS);
    auto *earlier = static_cast<random_seed_record *>(block);
    earlier->size = size;
    // Setting the lowest bit keeps every byte nonzero (1, 1, 3, 3, 5, ...), so seed bytes can be
    // told from wiped ones.
    for (uint32_t i = 0; i < size; i++) earlier->bits[i] = static_cast<uint8_t>(i | 1);
    sim::add_config_table(random_seed_table_guid, earlier);
    // Drops the AllocatePool made here, leaving only the calls of the code under test in the log.
    sim::clear_calls();
    return earlier;
  }

  const random_seed_record *published() {
    return static_cast<const random_seed_record *>(sim::config_table(random_seed_table_guid));
  }
};

TEST_F(random_seed_test, FreshBytesAlone) {
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  const random_seed_record *record = published();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, 32u);
  EXPECT_EQ(record->bits[0], 0x40);
  EXPECT_EQ(record->bits[31], 0x40 + 31);
  EXPECT_EQ(rng.raw_asked, std::vector<bool>{true});
  const auto pools = sim::calls_named("AllocatePool");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].args[0], EfiACPIReclaimMemory);
  // 4 bytes of size field plus 32 seed bytes.
  EXPECT_EQ(pools[0].args[1], 36u);
  EXPECT_EQ(sim::console_text(), "");
  // The published record stays allocated on purpose; without this the ledger check in TearDown()
  // would report it as a leak.
  sim::keep_outstanding();
}

TEST_F(random_seed_test, DefaultAlgorithmWhenRawIsUnsupported) {
  rng.raw_status = EFI_UNSUPPORTED;
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  // The raw algorithm is asked first, and the default only after it was refused.
  EXPECT_EQ(rng.raw_asked, (std::vector<bool>{true, false}));
  ASSERT_NE(published(), nullptr);
  sim::keep_outstanding();
}

// Sizes of the earlier seed: carried over (wiped and freed) up to 512 bytes.
struct carry_case {
  uint32_t earlier_size;
  // 32 fresh bytes plus whatever is carried over, so 512 earlier bytes give 544.
  uint32_t record_size;
  bool earlier_freed;
};

class carry_test : public random_seed_test, public ::testing::WithParamInterface<carry_case> {};

TEST_P(carry_test, CarriesAtMost512Bytes) {
  const carry_case &c = GetParam();
  random_seed_record *earlier = install_earlier(c.earlier_size);
  // Kept as a number, because the block may be gone after the call and the log stores pointers as
  // 64-bit addresses.
  const uint64_t earlier_address = reinterpret_cast<uintptr_t>(earlier);
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  const random_seed_record *record = published();
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record, earlier);
  EXPECT_EQ(record->size, c.record_size);
  // The fresh bytes fill 0 to 31, so bits[32] must equal the first earlier byte, 1. For a record
  // of 32 bytes the loop does not run.
  for (uint32_t i = 32; i < c.record_size; i++) {
    ASSERT_EQ(record->bits[i], static_cast<uint8_t>((i - 32) | 1)) << i;
  }
  EXPECT_EQ(sim::is_allocated(earlier_address, 4 + c.earlier_size), !c.earlier_freed);
  // The old block may be read only in the cases that keep it; a freed one is no longer accessible.
  if (!c.earlier_freed) {
    EXPECT_EQ(earlier->size, c.earlier_size);
  }
  // Whatever is freed must be the earlier block, never the record just published.
  for (const sim::call &free : sim::calls_named("FreePool")) {
    EXPECT_EQ(free.args[0], earlier_address);
  }
  sim::keep_outstanding();
}

// Both sides of the limit and both small ends: 512 is carried, 513 is ignored and left allocated,
// 0 has nothing to carry and is also left, and 1 gives 33.
INSTANTIATE_TEST_SUITE_P(random_seed, carry_test,
                         ::testing::Values(carry_case{512, 544, true}, carry_case{513, 32, false},
                                           carry_case{0, 32, false}, carry_case{1, 33, true}));

// Seed material is zeroed before it goes back to the firmware: the carried
// earlier seed after the copy, and a new record that could not be published.
TEST_F(random_seed_test, SeedWipedBeforeItIsFreed) {
  install_earlier(16);
  std::vector<std::vector<uint8_t>> freed;
  // The contents have to be copied inside the hook, before the service frees the block and poisons
  // its bytes. Returning run_own_behaviour lets the real free follow.
  sim::hook().free_pool = [&](void *block) {
    const auto *record = static_cast<const random_seed_record *>(block);
    freed.emplace_back(record->bits, record->bits + 16);
    return sim::run_own_behaviour;
  };
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0], std::vector<uint8_t>(16, 0));

  // The record published above, 32 fresh and 16 carried bytes, is now the earlier seed for the
  // second call.
  freed.clear();
  // The count starts at this line, so the successful install made by the first publish does not
  // use up the failure.
  sim::fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(publish_random_seed(), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0], std::vector<uint8_t>(16, 0));
  sim::keep_outstanding();
}

struct seed_failure_case {
  const char *name;
  const char *service;  // scripted to fail, or "GetRNG"
  EFI_STATUS raw_status;
  bool earlier;
  std::string printed;
};

class seed_failure_test : public random_seed_test,
                          public ::testing::WithParamInterface<seed_failure_case> {};

TEST_P(seed_failure_test, LeavesTheEarlierTable) {
  const seed_failure_case &c = GetParam();
  // Must precede fail_call(): in the Allocation case the AllocatePool made here would otherwise
  // take the scripted failure.
  random_seed_record *earlier = c.earlier ? install_earlier(8) : nullptr;
  // GetRNG is not a service fail_call() knows, and naming it would fail the test; that failure
  // comes from raw_status instead.
  if (std::string(c.service) != "GetRNG") sim::fail_call(c.service, 1, EFI_OUT_OF_RESOURCES);
  rng.raw_status = c.raw_status;
  EXPECT_NE(publish_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(sim::console_text(), c.printed);
  EXPECT_EQ(published(), earlier);
  if (earlier != nullptr) {
    // The first earlier byte is 0 | 1 = 1, so a wiped seed would show up as 0.
    EXPECT_EQ(earlier->bits[0], 1);
  }
  // A device error, unlike EFI_UNSUPPORTED, must not lead to a second try with the default
  // algorithm.
  if (c.raw_status == EFI_DEVICE_ERROR) {
    EXPECT_EQ(rng.raw_asked, std::vector<bool>{true});
  }
  // Without an earlier table nothing may remain allocated, so the ledger is left to report a
  // record that was not freed.
  if (earlier != nullptr) sim::keep_outstanding();
}

#define OBTAIN "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n"
#define RETAIN "EFI stub: WARNING: Retaining bootloader-supplied seed only"

INSTANTIATE_TEST_SUITE_P(
    random_seed, seed_failure_test,
    ::testing::Values(
        seed_failure_case{"NoProtocol", "LocateProtocol", EFI_SUCCESS, true, ""},
        seed_failure_case{"Allocation", "AllocatePool", EFI_SUCCESS, true,
                          "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n" RETAIN},
        seed_failure_case{"GetRng", "GetRNG", EFI_DEVICE_ERROR, false, OBTAIN},
        seed_failure_case{"GetRngWithEarlier", "GetRNG", EFI_DEVICE_ERROR, true, OBTAIN RETAIN},
        seed_failure_case{"Install", "InstallConfigurationTable", EFI_SUCCESS, false, OBTAIN}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

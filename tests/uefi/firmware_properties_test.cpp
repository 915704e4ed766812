// The firmware-properties, runtime-virtual-base and memory-reservation steps
// on the simulated firmware, with random-number protocol instances that the
// tests script.
#include "uefi/firmware_properties.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/boot_options.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_properties_table.h"
#include "uefi/efi/efi_rng.h"
#include "uefi/memreserve_table.h"
#include "uefi/runtime_virtual_base.h"
#include "uefi/system_table.h"

namespace {

// The empty subclass gives the suite its own name; the set-up comes from sim::firmware_test.
class FirmwarePropertiesTest : public sim::firmware_test {};

// An EFI_RNG_PROTOCOL instance that hands out the bytes it was given, or
// fails with status without writing anything.
struct scripted_rng {
  // Must stay the first member: scripted_get_rng casts the protocol pointer it receives straight
  // back to scripted_rng.
  EFI_RNG_PROTOCOL protocol;
  uint8_t bytes[16];
  EFI_STATUS status;
  int calls;
  const EFI_RNG_ALGORITHM *algorithm;
  UINTN length;
};

// Present so that a stray GetInfo call fails the test with a message instead of jumping through a
// null pointer.
EFI_STATUS scripted_get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) {
  ADD_FAILURE() << "GetInfo is never asked";
  return EFI_UNSUPPORTED;
}

EFI_STATUS scripted_get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm,
                            UINTN length, uint8_t *value) {
  scripted_rng *rng = reinterpret_cast<scripted_rng *>(self);
  // The call is recorded before any failure is returned, so tests can tell a GetRNG that failed
  // (calls is 1) from one that was not reached (calls is 0).
  rng->calls++;
  rng->algorithm = algorithm;
  rng->length = length;
  if (rng->status != EFI_SUCCESS) return rng->status;
  // Checked ahead of the copy, which would otherwise read past the 16 scripted bytes.
  if (length > sizeof(rng->bytes)) {
    ADD_FAILURE() << "more bytes asked than scripted: " << length;
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(value, rng->bytes, length);
  return EFI_SUCCESS;
}

// Takes at most 16 bytes, the size of the array they are copied into. Bytes beyond those given
// stay zero from the initialiser, as do calls, algorithm and length.
scripted_rng make_rng(std::vector<uint8_t> bytes, EFI_STATUS status = EFI_SUCCESS) {
  scripted_rng rng = {};
  rng.protocol.GetInfo = scripted_get_info;
  rng.protocol.GetRNG = scripted_get_rng;
  std::memcpy(rng.bytes, bytes.data(), bytes.size());
  rng.status = status;
  return rng;
}

// Registers the address of the caller's own object, hence the reference: the rng must stay in
// place while the code under test runs, and the test reads the recorded calls from that same
// object.
void install_rng(scripted_rng &rng) {
  sim::install_protocol(sim::new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.protocol);
}

// Tests compare the whole console text with this line, so the prefix and the line ending are part
// of the expectation and any further output fails them.
std::string error_line(const char *text) {
  return std::string("EFI stub: ERROR: ") + text + "\r\n";
}

// --- firmware properties -------------------------------------------------

TEST_F(FirmwarePropertiesTest, RuntimeDataFlagIsBitZeroOfTheProtectionAttribute) {
  struct Case {
    const char *what;
    bool table;
    uint64_t attribute;
    uint8_t flag_before;
    uint8_t flag;
  };
  // The flag is assigned on every pass, not just raised: a missing table or a clear bit 0 turns an
  // earlier 1 into 0. The high-half case has bit 32 set, which must not be mistaken for bit 0.
  const Case cases[] = {
      {"no table", false, 0, 0, 0},
      {"no table clears an earlier 1", false, 0, 1, 0},
      {"bit 0 alone", true, 0x1, 0, 1},
      {"bit 0 among others", true, 0xFFFFFFFFFFFFFFFFull, 0, 1},
      {"other bits only", true, 0xFFFFFFFEull, 0, 0},
      {"high half only", true, 0x0000000100000000ull, 0, 0},
      {"table with bit 0 clear clears an earlier 1", true, 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    EFI_PROPERTIES_TABLE table = {0x00010000, sizeof(EFI_PROPERTIES_TABLE), c.attribute};
    if (c.table) sim::add_config_table(EFI_PROPERTIES_TABLE_GUID, &table);
    // Set after the reset and before the call, so that the case starts from exactly this value.
    runtime_data_nx_flag = c.flag_before;
    boot_option_flags.no_virtual_map = 0;

    read_firmware_properties();
    EXPECT_EQ(runtime_data_nx_flag, c.flag);
    EXPECT_EQ(boot_option_flags.no_virtual_map, 0);
    // The tables have to be found without any recorded firmware call, and reading them prints
    // nothing.
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_EQ(sim::console_text(), "");
  }
}

TEST_F(FirmwarePropertiesTest, UnsupportedSetVirtualAddressMapOnlyEverSetsNoVirtualMap) {
  struct Case {
    const char *what;
    bool table;
    uint32_t supported;
    uint8_t novamap_before;
    uint8_t novamap;
  };
  // SetVirtualAddressMap is bit 7, 0x80, so 0x3F7F is all fourteen services (0x3FFF) without it.
  // Only a table that is present with this bit clear sets no_virtual_map; a missing table leaves
  // the option as it was, and no case turns a 1 back into 0.
  const Case cases[] = {
      {"no table", false, 0, 0, 0},
      {"no table keeps novamap", false, 0, 1, 1},
      {"all services", true, 0x3FFF, 0, 0},
      {"SetVirtualAddressMap alone", true, 0x80, 0, 0},
      {"all but SetVirtualAddressMap", true, 0x3F7F, 0, 1},
      {"no service at all", true, 0, 0, 1},
      {"only bits above the fourteen services", true, 0xFFFFC000, 0, 1},
      {"bits above the services beside SetVirtualAddressMap", true, 0xFFFFC080, 0, 0},
      {"supported never clears novamap", true, 0x3FFF, 1, 1},
      {"unsupported with novamap already set", true, 0x3F7F, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    EFI_RT_PROPERTIES_TABLE table = {1, sizeof(EFI_RT_PROPERTIES_TABLE), c.supported};
    if (c.table) sim::add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &table);
    boot_option_flags.no_virtual_map = c.novamap_before;

    read_firmware_properties();
    EXPECT_EQ(boot_option_flags.no_virtual_map, c.novamap);
    EXPECT_EQ(runtime_data_nx_flag, 0);
    EXPECT_TRUE(sim::calls().empty());
  }
}

TEST_F(FirmwarePropertiesTest, BothTablesAreReadInOnePass) {
  EFI_PROPERTIES_TABLE properties = {0x00010000, sizeof(EFI_PROPERTIES_TABLE), 0x1};
  // 0x0010 has bit 7 clear, so this table must set no_virtual_map while the other one sets the
  // runtime data flag. Finding one table must not end the search for the other.
  EFI_RT_PROPERTIES_TABLE rt_properties = {1, sizeof(EFI_RT_PROPERTIES_TABLE), 0x0010};
  sim::add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &rt_properties);
  sim::add_config_table(EFI_PROPERTIES_TABLE_GUID, &properties);

  read_firmware_properties();
  EXPECT_EQ(runtime_data_nx_flag, 1);
  EXPECT_EQ(boot_option_flags.no_virtual_map, 1);
}

// --- random bytes --------------------------------------------------------

TEST_F(FirmwarePropertiesTest, RandomBytesComeFromTheDefaultAlgorithm) {
  scripted_rng rng = make_rng({1, 2, 3, 4, 5, 6, 7});
  install_rng(rng);
  // One byte longer than the request: the last 0xAA shows that nothing is written past the seven
  // bytes asked for.
  uint8_t buffer[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

  EXPECT_EQ(read_rng_bytes(7, buffer), EFI_SUCCESS);
  const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 0xAA};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof(buffer)), 0);
  EXPECT_EQ(rng.calls, 1);
  // A null algorithm is how EFI_RNG_PROTOCOL is asked for its default one.
  EXPECT_EQ(rng.algorithm, nullptr);
  EXPECT_EQ(rng.length, 7u);

  const std::vector<sim::call> locate = sim::calls_named("LocateProtocol");
  ASSERT_EQ(locate.size(), 1u);
  EXPECT_TRUE(guid_equal(locate[0].guid, EFI_RNG_PROTOCOL_GUID));
  EXPECT_EQ(locate[0].args[1], 0u);  // no registration
  EXPECT_EQ(sim::console_text(), "");
}

TEST_F(FirmwarePropertiesTest, FailedRandomBytesReturnTheFailingStatus) {
  struct Case {
    const char *what;
    bool installed;
    EFI_STATUS locate_status;  // scripted for LocateProtocol, or EFI_SUCCESS
    EFI_STATUS rng_status;
    EFI_STATUS expected;
    int rng_calls;
  };
  // The status comes back unchanged from whichever step failed. The last column tells the steps
  // apart: GetRNG is not reached when the lookup fails, and it is called just once when it fails
  // itself, so there is no second try with another algorithm.
  const Case cases[] = {
      {"no protocol", false, EFI_SUCCESS, EFI_SUCCESS, EFI_NOT_FOUND, 0},
      {"LocateProtocol fails", true, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, 0},
      {"GetRNG fails", true, EFI_SUCCESS, EFI_NOT_READY, EFI_NOT_READY, 1},
      {"GetRNG refuses the default", true, EFI_SUCCESS, EFI_UNSUPPORTED, EFI_UNSUPPORTED, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    scripted_rng rng = make_rng({1, 2, 3, 4}, c.rng_status);
    if (c.installed) install_rng(rng);
    // Makes the first LocateProtocol call fail even though the protocol is installed.
    if (c.locate_status != EFI_SUCCESS) sim::fail_call("LocateProtocol", 1, c.locate_status);
    uint8_t buffer[4] = {0xAA, 0xBB, 0xCC, 0xDD};

    EXPECT_EQ(read_rng_bytes(4, buffer), c.expected);
    // On failure the caller's buffer keeps its former contents, so a caller has to check the
    // status before using the bytes.
    const uint8_t untouched[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(std::memcmp(buffer, untouched, sizeof(buffer)), 0);
    EXPECT_EQ(rng.calls, c.rng_calls);
    EXPECT_EQ(sim::console_text(), "");
  }
}

// --- runtime virtual base ------------------------------------------------

TEST_F(FirmwarePropertiesTest, BaseIsTheDrawnFractionOfTheWindow) {
  struct Case {
    std::vector<uint8_t> bytes;  // as GetRNG writes them
    uint64_t base;
  };
  // The expected values follow 0x20000000 + (r * 0x7F000000 >> 32), where r is the four bytes as a
  // little-endian number; r * 1016 >> 11 gives the same offset. For r = 0x12345678 the offset is
  // 0x0907F6E5. The product needs more than 32 bits. The largest r gives offset 0x7EFFFFFF, so the
  // end of the window, 0x9F000000, is not reached.
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0x20000000},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0x9EFFFFFF},
      // Little-endian: the first byte is the lowest.
      {{0x01, 0x00, 0x00, 0x00}, 0x20000000},
      {{0x00, 0x00, 0x00, 0x01}, 0x207F0000},
      {{0x00, 0x00, 0x00, 0x80}, 0x5F800000},  // half the window
      {{0x00, 0x08, 0x00, 0x00}, 0x200003F8},  // r = 2^11: offset 1016
      {{0x03, 0x00, 0x00, 0x00}, 0x20000001},  // 3 x 1016 = 3048, shifted: 1
      {{0x78, 0x56, 0x34, 0x12}, 0x2907F6E5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    sim::reset();
    scripted_rng rng = make_rng(c.bytes);
    install_rng(rng);
    // Both values must be 0 for a draw to happen; either one alone keeps the base fixed.
    boot_option_flags.no_random_placement = 0;
    runtime_data_nx_flag = 0;
    // Put back for each case, so that a base drawn by the previous one cannot pass for this one's
    // result.
    runtime_virtual_base = default_runtime_virtual_base;

    choose_runtime_virtual_base();
    EXPECT_EQ(runtime_virtual_base, c.base);
    EXPECT_EQ(rng.calls, 1);
    EXPECT_EQ(rng.length, 4u);
    EXPECT_EQ(sim::console_text(), "");
  }
}

TEST_F(FirmwarePropertiesTest, BaseStaysFixedWhenNoDrawingIsAllowed) {
  struct Case {
    const char *what;
    uint8_t no_random_placement;
    uint8_t nx_flag;
  };
  const Case cases[] = {
      {"shipped no_random_placement", 1, 0},
      {"runtime data kept apart", 0, 1},
      {"both", 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    // All ones would move the base to 0x9EFFFFFF, so a draw made by mistake cannot go unnoticed;
    // zero bytes would give the default base and hide it.
    scripted_rng rng = make_rng({0xFF, 0xFF, 0xFF, 0xFF});
    install_rng(rng);
    boot_option_flags.no_random_placement = c.no_random_placement;
    runtime_data_nx_flag = c.nx_flag;

    choose_runtime_virtual_base();
    EXPECT_EQ(runtime_virtual_base, 0x20000000u);
    EXPECT_EQ(rng.calls, 0);
    // The options are tested before the protocol is looked up, so no firmware call is spent on a
    // number that would not be used.
    EXPECT_TRUE(sim::calls_named("LocateProtocol").empty());
  }
}

TEST_F(FirmwarePropertiesTest, ShippedOptionsKeepTheDefaultBase) {
  scripted_rng rng = make_rng({0x12, 0x34, 0x56, 0x78});
  install_rng(rng);
  // Checked before anything runs: these are the values a boot starts with, and the rest of the
  // test relies on them.
  EXPECT_EQ(boot_option_flags.no_random_placement, 1);
  EXPECT_EQ(runtime_virtual_base, 0x20000000u);

  // The order matters in general, since the base choice depends on runtime_data_nx_flag, which
  // this call sets.
  read_firmware_properties();
  choose_runtime_virtual_base();
  EXPECT_EQ(runtime_virtual_base, 0x20000000u);
  EXPECT_EQ(rng.calls, 0);
}

TEST_F(FirmwarePropertiesTest, BaseStaysFixedWithoutRandomBytes) {
  struct Case {
    const char *what;
    bool installed;
    EFI_STATUS rng_status;
  };
  // Drawing is allowed in both cases, but no bytes arrive: the first fails in the lookup and the
  // second in GetRNG. The base then keeps its default and the failure is silent.
  const Case cases[] = {
      {"no protocol", false, EFI_SUCCESS},
      {"GetRNG fails", true, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    scripted_rng rng = make_rng({0xFF, 0xFF, 0xFF, 0xFF}, c.rng_status);
    if (c.installed) install_rng(rng);
    boot_option_flags.no_random_placement = 0;
    runtime_data_nx_flag = 0;

    choose_runtime_virtual_base();
    EXPECT_EQ(runtime_virtual_base, 0x20000000u);
    // One lookup shows that the draw was really tried, unlike the cases where the options forbid
    // it.
    EXPECT_EQ(sim::calls_named("LocateProtocol").size(), 1u);
    EXPECT_EQ(sim::console_text(), "");
  }
}

// --- memory-reservation table --------------------------------------------

TEST_F(FirmwarePropertiesTest, ReservationHeadIsPublishedZero) {
  install_memreserve_table();

  const std::vector<sim::call> pool = sim::calls_named("AllocatePool");
  ASSERT_EQ(pool.size(), 1u);
  // The head is loader data of 16 bytes, and the published table must point at that very block,
  // still allocated after the function returns.
  EXPECT_EQ(pool[0].args[0], EfiLoaderData);
  EXPECT_EQ(pool[0].args[1], 16u);

  const auto *head = static_cast<const uint8_t *>(sim::config_table(memreserve_table_guid));
  ASSERT_NE(head, nullptr);
  EXPECT_TRUE(sim::is_allocated(reinterpret_cast<uintptr_t>(head), 16));
  // The simulated pool does not hand out zeroed memory, so the zeros must have been written by the
  // code under test.
  const uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(head, zero, sizeof(zero)), 0);

  // The GUID in the EFI_GUID byte layout: the first three fields little-endian.
  const uint8_t guid_bytes[16] = {0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f,
                                  0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2};
  EXPECT_EQ(std::memcmp(&memreserve_table_guid, guid_bytes, sizeof(guid_bytes)), 0);

  EXPECT_TRUE(sim::calls_named("FreePool").empty());
  EXPECT_EQ(sim::console_text(), "");
  // The installed table still points at the block, so success leaves it allocated on purpose.
  sim::keep_outstanding();  // the kernel's from now on
}

TEST_F(FirmwarePropertiesTest, ReservationHeadThatCannotBeHadIsReported) {
  // With no block there is nothing to publish: the function reports the failure and returns before
  // InstallConfigurationTable.
  sim::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);

  install_memreserve_table();
  EXPECT_EQ(sim::console_text(), error_line("Failed to allocate memreserve entry!"));
  EXPECT_TRUE(sim::calls_named("InstallConfigurationTable").empty());
  EXPECT_EQ(sim::config_table(memreserve_table_guid), nullptr);
}

TEST_F(FirmwarePropertiesTest, ReservationHeadThatCannotBeInstalledIsReportedAndFreed) {
  // Here the block already exists when the step fails, so besides the message the function has to
  // give it back, or it would leak with no table pointing at it.
  sim::fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);

  install_memreserve_table();
  EXPECT_EQ(sim::console_text(), error_line("Failed to install memreserve config table!"));
  EXPECT_EQ(sim::config_table(memreserve_table_guid), nullptr);

  // The ledger refuses a free of anything but the head the stub was given.
  EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
  EXPECT_TRUE(sim::outstanding().empty());
}

}  // namespace

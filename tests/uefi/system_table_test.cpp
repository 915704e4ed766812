// The system-table signature test and the configuration-table lookup.
#include "uefi/system_table.h"

#include <gtest/gtest.h>

#include "tests/uefi/sim/firmware.h"

namespace {

class SystemTableTest : public sim::firmware_test {};

constexpr EFI_GUID dtb_guid = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
// Differs from dtb_guid in its last byte only.
constexpr EFI_GUID near_guid = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe1}};

TEST_F(SystemTableTest, SignatureMustMatchInBothHalves) {
  struct Case {
    const char *what;
    uint64_t signature;
    bool valid;
  };
  // Each spoiled value changes a single bit, bit 0 or bit 63, so a check of just one 32-bit word
  // would accept one of them. The swapped row holds both correct words in the wrong order.
  const Case cases[] = {
      {"IBI SYST", EFI_SYSTEM_TABLE_SIGNATURE, true},
      {"low word wrong", EFI_SYSTEM_TABLE_SIGNATURE ^ 0x1, false},
      {"high word wrong", EFI_SYSTEM_TABLE_SIGNATURE ^ (uint64_t{0x1} << 63), false},
      {"halves swapped", 0x2049424954535953ull, false},
      {"zero", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::system_table()->Hdr.Signature = c.signature;
    EXPECT_EQ(system_table_signature_valid(sim::system_table()), c.valid);
  }
}

TEST_F(SystemTableTest, FirstEntryOfAGuidWins) {
  int first = 0, second = 0, other = 0;
  // near_guid comes first so that a comparison stopping short of the last byte would return &other
  // for dtb_guid. The two dtb_guid entries carry different pointers, which shows which one was
  // taken.
  const EFI_CONFIGURATION_TABLE entries[] = {
      {near_guid, &other}, {dtb_guid, &first}, {dtb_guid, &second}};
  sim::system_table()->ConfigurationTable = const_cast<EFI_CONFIGURATION_TABLE *>(entries);
  sim::system_table()->NumberOfTableEntries = 3;
  EXPECT_EQ(find_configuration_table(dtb_guid), &first);
  EXPECT_EQ(find_configuration_table(near_guid), &other);
  constexpr EFI_GUID absent = {0x1, 0x2, 0x3, {0x4}};
  EXPECT_EQ(find_configuration_table(absent), nullptr);
  // The count bounds the search.
  sim::system_table()->NumberOfTableEntries = 1;
  // dtb_guid still sits at index 1, but with a count of 1 only index 0 may be examined.
  EXPECT_EQ(find_configuration_table(dtb_guid), nullptr);
}

TEST_F(SystemTableTest, FindsWhatTheFirmwareInstalled) {
  int table = 0;
  sim::add_config_table(dtb_guid, &table);
  EXPECT_EQ(find_configuration_table(dtb_guid), &table);
  EXPECT_EQ(find_configuration_table(near_guid), nullptr);
}

// The array pointer is an unallocated page of the simulated RAM: any read of
// it would fault.
TEST_F(SystemTableTest, CountOfZeroOrWithTheTopBitReadsNothing) {
  sim::system_table()->ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(0x40000000);
  // As signed 32-bit numbers the two nonzero counts are negative, 0xFFFFFFFF being -1. The lookup
  // must treat them like zero and return null before it touches the array.
  for (const UINTN count : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    sim::system_table()->NumberOfTableEntries = count;
    EXPECT_EQ(find_configuration_table(dtb_guid), nullptr);
  }
}

}  // namespace

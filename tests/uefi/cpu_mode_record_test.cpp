// The processor-mode table and the LPAE check, on the simulated firmware and
// processor.
#include "uefi/cpu_mode_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/console.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/system_table.h"

namespace {

// Most tests here call record_cpu_mode_and_check_lpae on a simulated processor and check the
// console, the configuration table and the pool. The call reports the mode, allocates and installs
// the record, then tests for LPAE; a failure must undo the steps before it and leave the global
// cpu_mode_record_address null. The test of record_cpu_mode_at_exit first needs a successful entry
// call, since the exit call fills in the second half of the same record.
constexpr uint32_t svc_mode = 0x600001D3;
constexpr uint32_t system_mode = 0x600001DF;
constexpr uint32_t hyp_mode = 0x600001DA;
// The on and off values differ in bit 0 alone, here and in the HYP pair, so a changed result can
// only come from that bit.
constexpr uint32_t mmu_on = 0x00C5187D;
constexpr uint32_t mmu_off = 0x00C5187C;
constexpr uint32_t hyp_mmu_on = 0x30C5180D;
constexpr uint32_t hyp_mmu_off = 0x30C5180C;
// ID_MMFR0 with its VMSA field (bits 3..0) cleared.
constexpr uint32_t id_mmfr0_other_fields = 0x10201100;

class CpuModeRecordTest : public sim::firmware_test {
 protected:
  // The record is the kernel's once installed.
  void keep_record() { sim::keep_outstanding(); }
};

std::string mode_message(const char *mode, const char *mmu) {
  return std::string("EFI stub: Entering in ") + mode + " mode with MMU " + mmu + "abled\r\n";
}

TEST_F(CpuModeRecordTest, EntryStateIsReportedAndRecorded) {
  struct Case {
    const char *what;
    sim::cpu_state cpu;
    const char *mode;
    const char *mmu;
    uint32_t control;
  };
  // The two control values in a row have opposite MMU bits, so reading the register of the wrong
  // mode would give both a wrong message and a wrong recorded value. System mode is reported as
  // SVC. The last value, ending in 5, passes the LPAE check.
  const Case cases[] = {
      {"SVC, MMU on", {svc_mode, mmu_on, hyp_mmu_off, 0x10201105}, "SVC", "en", mmu_on},
      {"system mode, MMU off",
       {system_mode, mmu_off, hyp_mmu_on, 0x10201105},
       "SVC",
       "dis",
       mmu_off},
      {"HYP, HYP MMU off", {hyp_mode, mmu_on, hyp_mmu_off, 0x10201105}, "HYP", "dis", hyp_mmu_off},
      {"HYP, HYP MMU on", {hyp_mode, mmu_off, hyp_mmu_on, 0x10201105}, "HYP", "en", hyp_mmu_on},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The reset gives each row an empty call log. It must come before the registers are set, as it
    // puts the processor back to its defaults.
    sim::reset();
    sim::cpu() = c.cpu;

    ASSERT_EQ(record_cpu_mode_and_check_lpae(), EFI_SUCCESS);
    EXPECT_EQ(sim::console_text(), mode_message(c.mode, c.mmu));

    const cpu_mode_record *record = cpu_mode_record_address;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(sim::config_table(cpu_mode_table_guid), record);
    EXPECT_EQ(record->entry_cpsr, c.cpu.cpsr);
    EXPECT_EQ(record->entry_control, c.control);

    const std::vector<sim::call> pool = sim::calls_named("AllocatePool");
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].args[0], EfiLoaderData);
    EXPECT_EQ(pool[0].args[1], sizeof(cpu_mode_record));
    EXPECT_TRUE(sim::is_allocated(reinterpret_cast<uintptr_t>(record), sizeof(cpu_mode_record)));
    EXPECT_TRUE(sim::calls_named("FreePool").empty());
    keep_record();
  }
}

TEST_F(CpuModeRecordTest, OnlyVmsaFieldsFiveToSevenHaveLpae) {
  for (uint32_t vmsa = 0; vmsa <= 15; vmsa++) {
    SCOPED_TRACE("VMSA field " + std::to_string(vmsa));
    sim::reset();
    // The other fields stay set, so a check that compared the whole register instead of bits 3..0
    // would fail here: a field of 5 gives 0x10201105.
    sim::cpu().id_mmfr0 = id_mmfr0_other_fields | vmsa;
    const bool accepted = vmsa >= 5 && vmsa <= 7;

    const EFI_STATUS status = record_cpu_mode_and_check_lpae();
    if (accepted) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(sim::console_text(), mode_message("SVC", "en"));
      EXPECT_NE(sim::config_table(cpu_mode_table_guid), nullptr);
      keep_record();
      continue;
    }
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(sim::console_text(),
              mode_message("SVC", "en") +
                  "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
    // Installed, then withdrawn by a null table, then freed.
    const std::vector<sim::call> install = sim::calls_named("InstallConfigurationTable");
    ASSERT_EQ(install.size(), 2u);
    EXPECT_TRUE(guid_equal(install[1].guid, cpu_mode_table_guid));
    EXPECT_EQ(install[1].args[1], 0u);
    const std::vector<sim::call> free = sim::calls_named("FreePool");
    ASSERT_EQ(free.size(), 1u);
    // This ties the freed pointer to the one installed first; the counts alone would also pass if
    // some other block were freed.
    EXPECT_EQ(free[0].args[0], install[0].args[1]);
    EXPECT_EQ(sim::config_table(cpu_mode_table_guid), nullptr);
    EXPECT_TRUE(sim::outstanding().empty());
    EXPECT_EQ(cpu_mode_record_address, nullptr);
  }
}

TEST_F(CpuModeRecordTest, FailingAllocationInstallsNothing) {
  sim::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record_cpu_mode_and_check_lpae(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sim::console_text(),
            mode_message("SVC", "en") + "EFI stub: ERROR: allocate_pool() failed\r\n");
  EXPECT_TRUE(sim::calls_named("InstallConfigurationTable").empty());
  EXPECT_EQ(sim::config_table(cpu_mode_table_guid), nullptr);
  EXPECT_EQ(cpu_mode_record_address, nullptr);
}

TEST_F(CpuModeRecordTest, FailingInstallationFreesTheRecord) {
  sim::fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record_cpu_mode_and_check_lpae(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sim::console_text(), mode_message("SVC", "en") +
                                     "EFI stub: ERROR: install_configuration_table() failed\r\n");
  // With nothing installed there is nothing to withdraw, so a second call with a null table must
  // not follow; only the record is freed.
  EXPECT_EQ(sim::calls_named("InstallConfigurationTable").size(), 1u);
  EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
  EXPECT_EQ(sim::config_table(cpu_mode_table_guid), nullptr);
  EXPECT_TRUE(sim::outstanding().empty());
  EXPECT_EQ(cpu_mode_record_address, nullptr);
}

// The record's bytes at offsets 8 and 12, as the kernel reads them.
TEST_F(CpuModeRecordTest, ExitStateIsAddedWithoutFirmwareCalls) {
  struct Case {
    const char *what;
    uint32_t cpsr;
    uint32_t expected_control;
  };
  const Case cases[] = {
      {"handed over in SVC", svc_mode, mmu_off},
      {"handed over in HYP", hyp_mode, hyp_mmu_off},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    // Entry has both MMUs on and exit has both off, so the control values of entry and exit cannot
    // be mistaken for each other.
    sim::cpu() = {hyp_mode, mmu_on, hyp_mmu_on, 0x10201105};
    ASSERT_EQ(record_cpu_mode_and_check_lpae(), EFI_SUCCESS);
    keep_record();

    sim::cpu() = {c.cpsr, mmu_off, hyp_mmu_off, 0x10201105};
    sim::clear_calls();
    sim::clear_console();
    record_cpu_mode_at_exit();
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_TRUE(sim::console_units().empty());

    const uint32_t *words = reinterpret_cast<const uint32_t *>(cpu_mode_record_address);
    EXPECT_EQ(words[0], hyp_mode);
    EXPECT_EQ(words[1], hyp_mmu_on);
    EXPECT_EQ(words[2], c.cpsr);
    // The control value follows the mode at exit, not at entry: entering in HYP and leaving in SVC
    // gives hyp_mmu_on in word 1 and mmu_off in word 3.
    EXPECT_EQ(words[3], c.expected_control);
  }
}

TEST(CpuModeTableGuid, HasTheEfiGuidLayout) {
  const uint8_t expected[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                                0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};
  // Raw bytes are compared because an EFI GUID keeps its first three fields little-endian and its
  // last eight bytes in written order; comparing field by field would not pin that layout.
  EXPECT_EQ(std::memcmp(&cpu_mode_table_guid, expected, sizeof(expected)), 0);
}

}  // namespace

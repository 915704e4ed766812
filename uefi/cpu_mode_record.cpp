/*
 * Samples the processor's mode and system control register at entry, publishes them in a pool
 * record registered as a configuration table, and completes that record at exit.
 * cpu_mode_record_address links the two steps. It is null after any failed entry step, so the exit
 * step may run only once the entry step has succeeded.
 */
#include "uefi/cpu_mode_record.h"

#include "boot/arm.h"
#include "uefi/console.h"
#include "uefi/cpu_registers.h"
#include "uefi/system_table.h"

cpu_mode_record *cpu_mode_record_address = nullptr;

namespace {

// Lets one mask test the MMU bit whichever of the two registers was read.
static_assert(SCTLR_M_BIT == HSCTLR_M_BIT);

// VMSA field values from VMSAv7 with long descriptors on; 8 to 15 are
// negative as a signed 4-bit field and mean no LPAE either.
constexpr int32_t vmsa_with_long_descriptors = 5;

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP; }

// HSCTLR is only readable in HYP mode.
uint32_t control_register(uint32_t cpsr) {
  return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

bool has_lpae(uint32_t id_mmfr0) {
  // Moves the field to the top four bits and shifts back with its sign: 5 stays 5 and passes, 8
  // becomes -8 and fails.
  const int32_t vmsa = static_cast<int32_t>((id_mmfr0 & ID_MMFR0_VMSA_MASK) << 28) >> 28;
  return vmsa >= vmsa_with_long_descriptors;
}

}  // namespace

EFI_STATUS record_cpu_mode_and_check_lpae() {
  const uint32_t cpsr = read_cpsr();
  const uint32_t control = control_register(cpsr);
  console_message(LEVEL_INFO "Entering in %s mode with MMU %sabled\n",
                  in_hyp_mode(cpsr) ? "HYP" : "SVC", (control & SCTLR_M_BIT) != 0 ? "en" : "dis");

  EFI_BOOT_SERVICES *services = boot_services();
  void *block;
  EFI_STATUS status = services->AllocatePool(EfiLoaderData, sizeof(cpu_mode_record), &block);
  if (efi_error(status)) {
    console_message(LEVEL_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_mode_record *record = static_cast<cpu_mode_record *>(block);
  cpu_mode_record_address = record;
  record->entry_cpsr = cpsr;
  record->entry_control = control;

  status = services->InstallConfigurationTable(&cpu_mode_table_guid, record);
  if (efi_error(status)) {
    console_message(LEVEL_ERROR "ERROR: install_configuration_table() failed\n");
    services->FreePool(record);
    cpu_mode_record_address = nullptr;
    return status;
  }

  if (!has_lpae(read_id_mmfr0())) {
    console_message(LEVEL_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
    // Installing null removes the entry. This has to precede FreePool, or the table would point at
    // freed memory.
    services->InstallConfigurationTable(&cpu_mode_table_guid, nullptr);
    services->FreePool(record);
    cpu_mode_record_address = nullptr;
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void record_cpu_mode_at_exit() {
  const uint32_t cpsr = read_cpsr();
  // Written without a null check and without firmware calls, as boot services are gone by now.
  cpu_mode_record_address->exit_cpsr = cpsr;
  cpu_mode_record_address->exit_control = control_register(cpsr);
}

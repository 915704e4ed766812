// The processor-mode configuration table and the LPAE check.
//
// The kernel is built for LPAE, so processors without it are refused before
// anything else is set up. The kernel is told, through a configuration table,
// in which mode and with which system control register the firmware ran the
// stub, and in which state the stub handed over.
#pragma once

#include "uefi/efi/efi_types.h"

// The table's record: 16 bytes of EfiLoaderData pool, read by the kernel.
// The control words are HSCTLR when the CPSR beside them is in HYP mode, else
// SCTLR. The record is not cleared: the exit words hold whatever the pool
// block held until record_cpu_mode_at_exit writes them.
struct cpu_mode_record {
  uint32_t entry_cpsr;
  uint32_t entry_control;
  uint32_t exit_cpsr;
  uint32_t exit_control;
};
static_assert(sizeof(cpu_mode_record) == 16);
static_assert(offsetof(cpu_mode_record, entry_cpsr) == 0);
static_assert(offsetof(cpu_mode_record, entry_control) == 4);
static_assert(offsetof(cpu_mode_record, exit_cpsr) == 8);
static_assert(offsetof(cpu_mode_record, exit_control) == 12);

// ef79e4aa-3c3d-4989-b902-07a943e550d2
constexpr EFI_GUID cpu_mode_table_guid = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};

// The installed record; null before the allocation and again after the
// record was freed by a failure or a refusal.
extern cpu_mode_record *cpu_mode_record_address;

// Prints level 6 "Entering in <HYP|SVC> mode with MMU <en|dis>abled", then
// allocates the record (never freed once installed), stores the entry CPSR
// and control word, installs it under cpu_mode_table_guid and checks LPAE
// (the VMSA field of ID_MMFR0 read as a signed 4-bit number above 4).
// Returns 0 when the record is installed and the processor has LPAE; the
// AllocatePool status when that fails (nothing installed); the
// InstallConfigurationTable status when that fails (record freed);
// EFI_UNSUPPORTED without LPAE (table removed, record freed). Each failure
// prints its level 3 error.
EFI_STATUS record_cpu_mode_and_check_lpae();

// Stores CPSR and its control word at the exit offsets of the installed
// record. Runs after ExitBootServices: calls no firmware service, prints
// nothing.
void record_cpu_mode_at_exit();

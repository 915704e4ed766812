// The TPM event log handed to the kernel: a copy of the firmware's log of the
// measurements it extended into the TPM, taken while boot services still run,
// published as a configuration table.
#pragma once

#include "uefi/efi/efi_types.h"

// b7799cb0-eca2-4943-9667-1fae07b747fa
constexpr EFI_GUID tpm_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The table's layout, packed and little-endian as the kernel reads it: the log
// begins at offset 9, unaligned. The record is one pool block of log_size +
// tpm_log_record_overhead bytes: the header, the log, then three zero bytes.
struct __attribute__((packed)) tpm_log_record {
  uint32_t log_size;           // bytes of log_bytes
  uint32_t final_events_size;  // bytes of final events at the copy; 0 for TCG 1.2
  uint8_t log_format;          // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  uint8_t log_bytes[];
};
static_assert(offsetof(tpm_log_record, final_events_size) == 4);
static_assert(offsetof(tpm_log_record, log_format) == 8);
static_assert(offsetof(tpm_log_record, log_bytes) == 9);
constexpr uint32_t tpm_log_record_overhead = 12;

// Byte size of the crypto-agile event at event, or 0 when it cannot be sized.
// first is the log's first event and last the start of its last event (first
// itself when the log holds only that one). first must be a Spec ID
// event: PCR 0, EV_NO_ACTION, a zero digest, the "Spec ID Event03" signature
// and a numberOfAlgorithms that is not 0 and equals the event's digest count;
// its event data must hold the whole digest-size table, and unless it is the
// last event it must end at or before last, so that no byte past the log is
// read for it. Each of the event's digests must name an algorithm of that
// table (the first row with its identifier gives the digest size), so no more
// digests are read than the table has rows. An event whose EventType and
// EventSize are both 0 sizes 0, and so does one that would reach past the top
// of the 32-bit address space: event + size never wraps.
uint32_t pcr_event2_size(const uint8_t *event, const uint8_t *first, const uint8_t *last);

// Copies the firmware's TPM event log into a tpm_log_record of
// EfiACPIReclaimMemory pool and installs it under tpm_log_table_guid, where
// it stays for the kernel. Asks EFI_TCG2_PROTOCOL for the crypto-agile log,
// else the TCG 1.2 one; for the crypto-agile log it also sums the sizes of the
// events in EFI_TCG2_FINAL_EVENTS_TABLE, stopping at the first that cannot be
// sized. A last-entry address of 0 publishes an empty log. A crypto-agile
// last event that cannot be sized is left out of the copy. Publishes nothing,
// silently, without the protocol or a log, when the log's location or last
// entry lies at or above 4 GiB, when the last entry lies below the log's
// start, when the log (its last event's size included, summed without
// wrapping) would reach past the top of the 32-bit address space, or when the
// record's size would not fit in 32 bits; nor, after printing level 3 "ERROR:
// Unable to allocate memory for event log\n", when AllocatePool fails. When
// InstallConfigurationTable fails the record is freed.
void publish_tpm_event_log();

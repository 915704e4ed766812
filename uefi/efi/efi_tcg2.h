// The TCG2 protocol of a TPM 2.0 platform, and the event logs it keeps: the
// firmware's measurements, in the TCG 1.2 (SHA-1 only) or the crypto-agile
// format, and the final-events table of events logged after the log was
// first handed out.
#pragma once

#include "uefi/efi/efi_types.h"

// 607f766c-7455-42be-930b-e4d76db2720f
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// 1e2ed096-30e2-4254-bd89-863bbef82325
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

typedef uint32_t EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

// Hash algorithm identifiers of the TPM 2.0 library.
constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
constexpr uint16_t TPM_ALG_SHA384 = 0x000C;
constexpr uint16_t TPM_ALG_SHA512 = 0x000D;

// Event type of the TCG Spec ID event: logged, never extended.
constexpr uint32_t EV_NO_ACTION = 0x00000003;

// Records the stub never reads; only pointers to them cross the protocol.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY;
struct EFI_TCG2_EVENT;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(*GetCapability)
  (EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *protocol_capability);
  // The log in the given format: the address of its first event and of the
  // start of its last event (0 when the log holds no event), and whether an
  // event did not fit. Addresses are 64-bit whatever the pointer size.
  EFI_STATUS(*GetEventLog)
  (EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT event_log_format,
   EFI_PHYSICAL_ADDRESS *event_log_location, EFI_PHYSICAL_ADDRESS *event_log_last_entry,
   BOOLEAN *event_log_truncated);
  EFI_STATUS(*HashLogExtendEvent)
  (EFI_TCG2_PROTOCOL *self, uint64_t flags, uint64_t data_to_hash, uint64_t data_to_hash_len,
   EFI_TCG2_EVENT *efi_tcg_event);
  EFI_STATUS(*SubmitCommand)
  (EFI_TCG2_PROTOCOL *self, uint32_t input_parameter_block_size, uint8_t *input_parameter_block,
   uint32_t output_parameter_block_size, uint8_t *output_parameter_block);
  EFI_STATUS (*GetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, uint32_t *active_pcr_banks);
  EFI_STATUS (*SetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, uint32_t active_pcr_banks);
  EFI_STATUS(*GetResultOfSetActivePcrBanks)
  (EFI_TCG2_PROTOCOL *self, uint32_t *operation_present, uint32_t *response);
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetCapability) == 0);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8);
static_assert(offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 12);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 16);
static_assert(offsetof(EFI_TCG2_PROTOCOL, SetActivePcrBanks) == 20);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks) == 24);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28);

// The events below are byte streams in the log: little-endian, and from the
// digests on at any alignment, so they are read byte by byte at these
// offsets, never through a pointer to the record.

// An event of the TCG 1.2 format, and the first event (the TCG Spec ID
// event) of a crypto-agile log: EventSize bytes of event data follow.
struct TCG_PCR_EVENT {
  uint32_t PCRIndex;
  uint32_t EventType;
  uint8_t Digest[20];
  uint32_t EventSize;
};
static_assert(offsetof(TCG_PCR_EVENT, PCRIndex) == 0);
static_assert(offsetof(TCG_PCR_EVENT, EventType) == 4);
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8);
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(sizeof(TCG_PCR_EVENT) == 32);

// The fixed start of a crypto-agile event. DigestCount digests follow, each a
// 16-bit algorithm identifier and the digest bytes of that algorithm, then the
// 32-bit EventSize and the event data.
struct TCG_PCR_EVENT2 {
  uint32_t PCRIndex;
  uint32_t EventType;
  uint32_t DigestCount;
};
static_assert(offsetof(TCG_PCR_EVENT2, EventType) == 4);
static_assert(offsetof(TCG_PCR_EVENT2, DigestCount) == 8);
static_assert(sizeof(TCG_PCR_EVENT2) == 12);

// One row of the TCG Spec ID event's digest-size table.
struct TCG_EfiSpecIdEventAlgorithmSize {
  uint16_t algorithmId;
  uint16_t digestSize;
};
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4);

// Event data of the TCG Spec ID event. numberOfAlgorithms table rows
// follow, then an 8-bit vendorInfoSize and that many bytes of vendor data.
struct TCG_EfiSpecIDEventStruct {
  uint8_t signature[16];
  uint32_t platformClass;
  uint8_t specVersionMinor;
  uint8_t specVersionMajor;
  uint8_t specErrata;
  uint8_t uintnSize;
  uint32_t numberOfAlgorithms;
  TCG_EfiSpecIdEventAlgorithmSize digestSizes[];
};
static_assert(offsetof(TCG_EfiSpecIDEventStruct, platformClass) == 16);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, uintnSize) == 23);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 24);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, digestSizes) == 28);

// The signature of a crypto-agile log's Spec ID event, NUL included.
constexpr char spec_id_event03_signature[16] = "Spec ID Event03";

constexpr uint64_t EFI_TCG2_FINAL_EVENTS_TABLE_VERSION = 1;

// Crypto-agile events that the firmware logged after the log was first
// handed out, NumberOfEvents of them back to back from Event.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  efi_uint64 Version;
  efi_uint64 NumberOfEvents;
  uint8_t Event[];
};
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event) == 16);

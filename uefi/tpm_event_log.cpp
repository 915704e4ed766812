#include "uefi/tpm_event_log.h"

#include "common/unaligned.h"
#include "uefi/console.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_tcg2.h"
#include "uefi/system_table.h"

namespace {

uintptr_t address_of(const uint8_t *p) { return reinterpret_cast<uintptr_t>(p); }
const uint8_t *at(uintptr_t address) { return reinterpret_cast<const uint8_t *>(address); }

// True when bytes bytes from address stay below the top of the address space,
// so that neither a read nor the address after them wraps.
bool fits(uintptr_t address, uint64_t bytes) { return bytes <= UINTPTR_MAX - address; }

constexpr uint32_t spec_id_table_offset =
    sizeof(TCG_PCR_EVENT) + offsetof(TCG_EfiSpecIDEventStruct, digestSizes);

// Rows of the digest-size table of the TCG Spec ID event at first, or 0
// when first is no such event or does not lie inside the log (before last, or
// last itself) with the whole table inside its own event data.
uint32_t spec_id_algorithms(const uint8_t *first, const uint8_t *last) {
  if (qv::load_le32(first + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0) return 0;
  if (qv::load_le32(first + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION) return 0;
  for (uint32_t i = 0; i < sizeof(TCG_PCR_EVENT::Digest); i++) {
    if (first[offsetof(TCG_PCR_EVENT, Digest) + i] != 0) return 0;
  }
  const uint32_t data_size = qv::load_le32(first + offsetof(TCG_PCR_EVENT, EventSize));
  uint64_t room = 0;
  if (first == last) {
    room = UINTPTR_MAX - address_of(first);
  } else if (last > first) {
    room = address_of(last) - address_of(first);
  }
  if (sizeof(TCG_PCR_EVENT) + static_cast<uint64_t>(data_size) > room) return 0;
  if (data_size < offsetof(TCG_EfiSpecIDEventStruct, digestSizes)) return 0;

  const uint8_t *spec = first + sizeof(TCG_PCR_EVENT);
  if (qv::memcmp(spec, spec_id_event03_signature, sizeof(spec_id_event03_signature)) != 0) {
    return 0;
  }
  const uint32_t algorithms =
      qv::load_le32(spec + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms));
  const uint32_t table_room = data_size - offsetof(TCG_EfiSpecIDEventStruct, digestSizes);
  if (static_cast<uint64_t>(algorithms) * sizeof(TCG_EfiSpecIdEventAlgorithmSize) > table_room) {
    return 0;
  }
  return algorithms;
}

// Bytes of the final-events table's events, summed up to the first that cannot
// be sized: where it ends is unknown, so nothing after it can be found.
uint32_t final_events_bytes(const uint8_t *first, const uint8_t *last) {
  const auto *table = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
      find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  if (table == nullptr || table->NumberOfEvents == 0) return 0;
  uint32_t offset = 0;
  for (auto n = static_cast<int32_t>(static_cast<uint32_t>(table->NumberOfEvents)); n > 0; n--) {
    // A sized event never reaches the top of the address space, so the next
    // address does not wrap.
    const uint32_t size = pcr_event2_size(table->Event + offset, first, last);
    if (size == 0) break;
    offset += size;
  }
  return offset;
}

}  // namespace

uint32_t pcr_event2_size(const uint8_t *event, const uint8_t *first, const uint8_t *last) {
  if (!fits(address_of(event), sizeof(TCG_PCR_EVENT2))) return 0;
  const uint32_t event_type = qv::load_le32(event + offsetof(TCG_PCR_EVENT2, EventType));
  const uint32_t count = qv::load_le32(event + offsetof(TCG_PCR_EVENT2, DigestCount));
  const uint32_t algorithms = spec_id_algorithms(first, last);
  if (algorithms == 0 || algorithms != count) return 0;

  const uint8_t *table = first + spec_id_table_offset;
  uintptr_t position = address_of(event) + sizeof(TCG_PCR_EVENT2);
  for (uint32_t digest = 0; digest < count; digest++) {
    if (!fits(position, sizeof(uint16_t))) return 0;
    const uint16_t algorithm = qv::load_le16(at(position));
    uint32_t row = 0;
    while (row < algorithms &&
           qv::load_le16(table + row * sizeof(TCG_EfiSpecIdEventAlgorithmSize) +
                         offsetof(TCG_EfiSpecIdEventAlgorithmSize, algorithmId)) != algorithm) {
      row++;
    }
    if (row == algorithms) return 0;
    const uint16_t digest_size =
        qv::load_le16(table + row * sizeof(TCG_EfiSpecIdEventAlgorithmSize) +
                      offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize));
    if (!fits(position, sizeof(uint16_t) + static_cast<uint64_t>(digest_size))) return 0;
    position += sizeof(uint16_t) + digest_size;
  }

  if (!fits(position, sizeof(uint32_t))) return 0;
  const uint32_t event_size = qv::load_le32(at(position));
  position += sizeof(uint32_t);
  if (!fits(position, event_size)) return 0;
  if (event_type == 0 && event_size == 0) return 0;
  return position + event_size - address_of(event);
}

void publish_tpm_event_log() {
  EFI_BOOT_SERVICES *bs = boot_services();
  void *interface = nullptr;
  if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS) return;
  auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);

  // Each request starts from zero addresses, so that a failed one leaves
  // nothing for the next to be mistaken by.
  EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
  if (status != EFI_SUCCESS || location == 0) {
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    location = 0;
    last_entry = 0;
    status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
    if (status != EFI_SUCCESS || location == 0) return;
  }

  // The firmware's addresses are only trusted as far as they describe a log
  // that lies in order and inside the 32-bit address space: the stub can
  // reach nothing above it, and a truncated address names other memory.
  if (location > UINT32_MAX || last_entry > UINT32_MAX) return;
  const uint8_t *log = at(static_cast<uint32_t>(location));
  const uint8_t *last = at(static_cast<uint32_t>(last_entry));
  uint64_t log_size = 0;
  if (last_entry != 0) {
    if (last < log) return;
    log_size = address_of(last) - address_of(log);
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
      if (!fits(address_of(last), sizeof(TCG_PCR_EVENT))) return;
      log_size += uint64_t{sizeof(TCG_PCR_EVENT)} +
                  qv::load_le32(last + offsetof(TCG_PCR_EVENT, EventSize));
    } else {
      // Unsized, the last event is left out and the copy ends where it begins.
      log_size += pcr_event2_size(last, log, last);
    }
  }
  if (!fits(address_of(log), log_size) || log_size > UINT32_MAX - tpm_log_record_overhead) return;

  const uint32_t record_size = static_cast<uint32_t>(log_size) + tpm_log_record_overhead;
  void *block = nullptr;
  if (bs->AllocatePool(EfiACPIReclaimMemory, record_size, &block) != EFI_SUCCESS) {
    console_message(LEVEL_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  // Without a last entry the log has no event, not even the
  // Spec ID event that final events are sized by.
  uint32_t final_events_size = 0;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && last_entry != 0) {
    final_events_size = final_events_bytes(log, last);
  }

  qv::memset(block, 0, record_size);
  auto *record = static_cast<tpm_log_record *>(block);
  record->log_size = static_cast<uint32_t>(log_size);
  record->final_events_size = final_events_size;
  record->log_format = static_cast<uint8_t>(format);
  qv::memcpy(record->log_bytes, log, static_cast<uint32_t>(log_size));

  // Once installed the record belongs to the table, for the kernel.
  if (bs->InstallConfigurationTable(&tpm_log_table_guid, record) != EFI_SUCCESS) {
    bs->FreePool(record);
  }
}

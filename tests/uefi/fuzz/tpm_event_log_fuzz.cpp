// libFuzzer target: the TPM event log as the TCG2 protocol hands it out,
// copied and published by publish_tpm_event_log, and pcr_event2_size on the
// same bytes.
//
// Input: a 12-byte header, then the log's bytes and, at the end, those of an
// optional final-events table.
//   0      flags: 1 a TCG 1.2 log (else crypto-agile), 2 no TCG2 protocol,
//          4 GetEventLog fails, 8 a final-events table, 16
//          InstallConfigurationTable fails; bits 5-6 the location: 0 the
//          copy, 1 the copy with bits above 32 set, 2 those bits only (the
//          low 32 bits 0), 3 location 0
//   1      the bits above 32 for locations 1 and 2 (0 taken as 1)
//   2      the nth AllocatePool fails (0 never)
//   3      unused
//   4-7    the last entry's offset from the location, signed: the minimum
//          gives last entry 0, other negative values lie up to 64 KiB
//          before the log, the others are taken modulo the log's size + 1
//   8-9    offset of the event that pcr_event2_size is asked about
//   10-11  bytes at the end that form the final-events table (modulo the
//          bytes after the header + 1)
//
// The firmware's log holds whole events: the copy is padded with zero bytes
// to where the last event, the final events and the event asked about end,
// as far as the reads that size them go, so that the sanitizers catch only
// reads past what the firmware described.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "tests/uefi/fuzz/fuzz_firmware.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_tcg2.h"
#include "uefi/tpm_event_log.h"

namespace {

constexpr size_t header_size = 12;
// Logs and tables are padded to at most this; a log that would need more is
// skipped (a record that large cannot be had from the pool either).
constexpr uint64_t padding_limit = 1 << 20;
constexpr uint32_t spec_table_offset =
    60;  // TCG_PCR_EVENT, then 28 bytes of TCG_EfiSpecIDEventStruct

struct bytes_view {
  const std::vector<uint8_t> &bytes;
  uint8_t at(uint64_t offset) const { return offset < bytes.size() ? bytes[offset] : 0; }
  uint16_t le16(uint64_t offset) const {
    return static_cast<uint16_t>(at(offset) | at(offset + 1) << 8);
  }
  uint32_t le32(uint64_t offset) const {
    return le16(offset) | static_cast<uint32_t>(le16(offset + 2)) << 16;
  }
};

// The digest table of the log's first event (TCG_EfiSpecIDEventStruct), as far as the
// stub may read it: its rows, or 0 where the event's size already refuses it,
// and in *extent the end of the bytes read. The signature and header values
// are not judged, so this accepts more than the stub.
uint32_t spec_rows(const bytes_view &log, uint64_t last_offset, uint64_t *extent) {
  const uint32_t data_size = log.le32(28);
  *extent = 32;
  const uint64_t room = last_offset == 0 ? UINT64_MAX : last_offset;
  if (32 + uint64_t{data_size} > room || data_size < 28) return 0;
  *extent = spec_table_offset;
  const uint32_t rows = log.le32(56);
  if (rows == 0 || uint64_t{rows} * 4 > data_size - 28) return 0;
  *extent = spec_table_offset + uint64_t{rows} * 4;
  return rows;
}

// The size of the crypto-agile event at offset in events (0 when it cannot be
// sized), and in *extent the end of the bytes read to find it.
uint32_t event2_size(const bytes_view &events, uint64_t offset, const bytes_view &log,
                     uint32_t rows, uint64_t *extent) {
  *extent = offset + 12;
  const uint32_t type = events.le32(offset + 4);
  const uint32_t count = events.le32(offset + 8);
  if (rows == 0 || count != rows) return 0;
  uint64_t position = offset + 12;
  for (uint32_t digest = 0; digest < count; digest++) {
    if (position > padding_limit) {
      *extent = UINT64_MAX;
      return 0;
    }
    const uint16_t algorithm = events.le16(position);
    *extent = position + 2;
    uint32_t row = 0;
    while (row < rows && log.le16(spec_table_offset + row * 4) != algorithm) row++;
    if (row == rows) return 0;
    position += 2 + log.le16(spec_table_offset + row * 4 + 2);
  }
  const uint32_t event_size = events.le32(position);
  position += 4;
  *extent = position;
  if (type == 0 && event_size == 0) return 0;
  return static_cast<uint32_t>(position - offset + event_size);
}

struct tpm_setup {
  uint8_t flags;
  bool no_last_entry;
  uint64_t location;
  uint64_t last_entry;
};

tpm_setup setup;
EFI_TCG2_PROTOCOL tcg2;
void *installed;

uint32_t log_format() {
  return (setup.flags & 1) != 0 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
}

EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                         EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                         BOOLEAN *truncated) {
  if (self != &tcg2) fuzz::fail("GetEventLog on another protocol instance");
  if ((setup.flags & 4) != 0) return EFI_DEVICE_ERROR;
  if (format != log_format()) return EFI_INVALID_PARAMETER;
  *location = setup.location;
  *last_entry = setup.last_entry;
  *truncated = 0;
  return EFI_SUCCESS;
}

EFI_STATUS locate_protocol(const EFI_GUID *protocol, void *, void **interface) {
  if ((setup.flags & 2) != 0 || !guid_equal(*protocol, EFI_TCG2_PROTOCOL_GUID)) {
    return EFI_NOT_FOUND;
  }
  *interface = &tcg2;
  return EFI_SUCCESS;
}

EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table) {
  if (!guid_equal(*guid, tpm_log_table_guid)) fuzz::fail("a table under another GUID");
  if (installed != nullptr) fuzz::fail("the event log table installed twice");
  if ((setup.flags & 16) != 0) return EFI_OUT_OF_RESOURCES;
  installed = table;
  return EFI_SUCCESS;
}

// The record holds the firmware's bytes from the log's start, and for a TCG
// 1.2 log exactly up to the end of its last event.
void check_record(const std::vector<uint8_t> &log, int64_t last_offset) {
  const auto *record = static_cast<const tpm_log_record *>(installed);
  const uint32_t log_size = record->log_size;
  if (fuzz::pool_block_size(record) != int64_t{log_size} + tpm_log_record_overhead ||
      fuzz::pool_block_type(record) != EfiACPIReclaimMemory) {
    fuzz::fail("a record of %u log bytes in a pool block of %lld bytes", log_size,
               static_cast<long long>(fuzz::pool_block_size(record)));
  }
  if (record->log_format != log_format()) fuzz::fail("record format %u", record->log_format);
  if (setup.no_last_entry) {
    if (log_size != 0) fuzz::fail("%u bytes published of a log without events", log_size);
  } else if (last_offset < 0) {
    fuzz::fail("a log published whose last entry lies %lld bytes before it", -last_offset);
  } else if (log_format() == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
    const bytes_view view{log};
    const uint64_t end = last_offset + 32 + uint64_t{view.le32(last_offset + 28)};
    if (log_size != end) fuzz::fail("a TCG 1.2 log of %llu bytes published as %u", end, log_size);
    if (record->final_events_size != 0) fuzz::fail("final events in a TCG 1.2 record");
  } else if (log_size < static_cast<uint64_t>(last_offset)) {
    fuzz::fail("the copy of %u bytes ends before the last event at %lld", log_size, last_offset);
  }
  if (log_size > log.size() || memcmp(record->log_bytes, log.data(), log_size) != 0) {
    fuzz::fail("the record's %u bytes are not the log's", log_size);
  }
  for (uint32_t i = 0; i < 3; i++) {
    if (record->log_bytes[log_size + i] != 0) fuzz::fail("the record's tail is not zero");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input_reader in = {data, size, 0};
  setup.flags = fuzz::take8(in);
  uint64_t high = fuzz::take8(in);
  if (high == 0) high = 1;
  const uint8_t fail_pool_at = fuzz::take8(in);
  fuzz::take8(in);
  const auto raw_last = static_cast<int32_t>(fuzz::take32(in));
  const uint16_t raw_event = fuzz::take16(in);
  const uint16_t raw_table = fuzz::take16(in);

  const size_t rest = size > header_size ? size - header_size : 0;
  const size_t table_bytes = (setup.flags & 8) != 0 ? raw_table % (rest + 1) : 0;
  std::vector<uint8_t> log(data + size - rest, data + size - table_bytes);
  std::vector<uint8_t> table(data + size - table_bytes, data + size);

  int64_t last_offset = 0;
  setup.no_last_entry = raw_last == INT32_MIN;
  if (setup.no_last_entry) {
    last_offset = 0;
  } else if (raw_last < 0) {
    last_offset = -1 - (-(raw_last + 1) & 0xFFFF);
  } else {
    last_offset = raw_last % (log.size() + 1);
  }
  const uint64_t event_offset = raw_event % (log.size() + 1);

  // How far the firmware's description reaches, with zero bytes past the input.
  uint64_t log_end = log.size();
  uint64_t table_end = table.size() < 16 ? 16 : table.size();
  {
    const bytes_view log_view{log};
    const bytes_view table_view{table};
    const uint64_t last = last_offset < 0 ? 0 : static_cast<uint64_t>(last_offset);
    const bool last_read = !setup.no_last_entry && last_offset >= 0;
    uint64_t extent = 0;
    const uint32_t rows = spec_rows(log_view, last, &extent);
    if (extent > padding_limit) return 0;
    log_end = std::max(log_end, extent);
    event2_size(log_view, event_offset, log_view, rows, &extent);
    log_end = std::max(log_end, extent);
    if (last_read) {
      uint64_t whole = last + 32 + uint64_t{log_view.le32(last + 28)};
      if (log_format() == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        whole = last + event2_size(log_view, last, log_view, rows, &extent);
        log_end = std::max(log_end, extent);
      }
      log_end = std::max(log_end, last + 32);
      if (whole <= padding_limit) log_end = std::max(log_end, whole);
      int32_t events = static_cast<int32_t>(table_view.le32(8));
      for (uint64_t offset = 16; events > 0; events--) {
        const uint32_t n = event2_size(table_view, offset, log_view, rows, &extent);
        table_end = std::max(table_end, extent);
        if (n == 0 || extent > padding_limit) break;
        offset += n;
      }
    }
    if (log_end > padding_limit || table_end > padding_limit) return 0;
  }
  log.resize(log_end);
  table.resize(table_end);

  fuzz::reset_firmware();
  fuzz::knobs.fail_pool_at = fail_pool_at;
  fuzz::boot_services_table.LocateProtocol = locate_protocol;
  fuzz::boot_services_table.InstallConfigurationTable = install_configuration_table;
  tcg2 = {};
  tcg2.GetEventLog = get_event_log;
  installed = nullptr;

  // Exact-size blocks, so that the sanitizer sees where the firmware's data end.
  auto *log_copy = static_cast<uint8_t *>(malloc(log.size() ? log.size() : 1));
  if (!log.empty()) memcpy(log_copy, log.data(), log.size());
  auto *table_copy = static_cast<uint8_t *>(malloc(table.size()));
  memcpy(table_copy, table.data(), table.size());
  EFI_CONFIGURATION_TABLE entry = {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table_copy};
  if ((setup.flags & 8) != 0) {
    fuzz::system_table.NumberOfTableEntries = 1;
    fuzz::system_table.ConfigurationTable = &entry;
  }

  const uint64_t copy = reinterpret_cast<uintptr_t>(log_copy);
  switch (setup.flags >> 5 & 3) {
    case 0:
      setup.location = copy;
      break;
    case 1:
      setup.location = high << 32 | copy;
      break;
    case 2:
      setup.location = high << 32;
      break;
    default:
      setup.location = 0;
      break;
  }
  setup.last_entry = setup.no_last_entry ? 0 : setup.location + last_offset;

  const uint8_t *last = log_copy + (last_offset < 0 ? 0 : last_offset);
  pcr_event2_size(log_copy + event_offset, log_copy, last);

  publish_tpm_event_log();
  if (installed != nullptr) {
    check_record(log, last_offset);
    fuzz::boot_services_table.FreePool(installed);
  }
  free(table_copy);
  free(log_copy);
  fuzz::check_nothing_held();
  return 0;
}

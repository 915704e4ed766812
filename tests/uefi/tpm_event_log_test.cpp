// The TPM event log table: both log formats, the TCG Spec ID event that
// crypto-agile events are sized by, the final-events table, logs whose bounds
// are refused, and the failing firmware calls. Logs live in exactly sized
// host buffers, so a read past one is an AddressSanitizer error.
#include "uefi/tpm_event_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_tcg2.h"
#include "uefi/system_table.h"

namespace {

using bytes = std::vector<uint8_t>;

uint64_t address_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

void put16(bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(bytes &b, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
void put64(bytes &b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v));
  put32(b, static_cast<uint32_t>(v >> 32));
}
void set32(bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct algorithm {
  uint16_t id;
  uint16_t size;
};
const std::vector<algorithm> sha1_sha256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};

// Offsets in the TCG Spec ID event, for cases that spoil one field.
constexpr size_t spec_event_size_at = 28;
constexpr size_t spec_signature_at = 32;
constexpr size_t spec_algorithms_at = 56;

// The first event of a crypto-agile log, listing the algorithms, with no
// vendor data.
bytes spec_id_event(const std::vector<algorithm> &algorithms) {
  bytes e;
  put32(e, 0);
  put32(e, EV_NO_ACTION);
  e.insert(e.end(), 20, 0);
  put32(e, static_cast<uint32_t>(28 + 4 * algorithms.size() + 1));
  e.insert(e.end(), spec_id_event03_signature, spec_id_event03_signature + 16);
  put32(e, 0);     // platformClass
  e.push_back(0);  // specVersionMinor
  e.push_back(2);  // specVersionMajor
  e.push_back(0);  // specErrata
  e.push_back(1);  // uintnSize: 32-bit
  put32(e, static_cast<uint32_t>(algorithms.size()));
  for (const algorithm &a : algorithms) {
    put16(e, a.id);
    put16(e, a.size);
  }
  e.push_back(0);  // vendorInfoSize
  return e;
}

// A crypto-agile event with the given digests (bytes of the algorithm's low
// byte) and event_size bytes of data.
bytes event2(uint32_t pcr, uint32_t type, const std::vector<algorithm> &digests,
             uint32_t event_size) {
  bytes e;
  put32(e, pcr);
  put32(e, type);
  put32(e, static_cast<uint32_t>(digests.size()));
  for (const algorithm &d : digests) {
    put16(e, d.id);
    e.insert(e.end(), d.size, static_cast<uint8_t>(d.id));
  }
  put32(e, event_size);
  e.insert(e.end(), event_size, 0x5E);
  return e;
}

// A TCG 1.2 event with event_size bytes of data.
bytes event1(uint32_t pcr, uint32_t type, uint32_t event_size) {
  bytes e;
  put32(e, pcr);
  put32(e, type);
  e.insert(e.end(), 20, static_cast<uint8_t>(pcr + 1));
  put32(e, event_size);
  e.insert(e.end(), event_size, 0x1E);
  return e;
}

// The 82-byte event: two digests of 20 and 32 bytes and 10 bytes of data.
bytes example_event() { return event2(7, 0x800000E0, sha1_sha256, 10); }

// Events back to back, and where the last one begins.
struct event_log {
  bytes data;
  size_t last = 0;
  const uint8_t *first_event() const { return data.data(); }
  const uint8_t *last_event() const { return data.data() + last; }
};
event_log make_log(const std::vector<bytes> &events) {
  event_log log;
  for (const bytes &e : events) {
    log.last = log.data.size();
    log.data.insert(log.data.end(), e.begin(), e.end());
  }
  return log;
}

event_log agile_log() {
  return make_log(
      {spec_id_event(sha1_sha256), event2(0, 0x80000008, sha1_sha256, 16), example_event()});
}

// An EFI_TCG2_FINAL_EVENTS_TABLE in 8-byte aligned storage.
struct final_table {
  std::vector<uint64_t> storage;
  void *table() { return storage.data(); }
};
final_table make_final_table(uint64_t number_of_events, const std::vector<bytes> &events) {
  bytes b;
  put64(b, EFI_TCG2_FINAL_EVENTS_TABLE_VERSION);
  put64(b, number_of_events);
  for (const bytes &e : events) b.insert(b.end(), e.begin(), e.end());
  final_table t;
  t.storage.resize((b.size() + 7) / 8);
  std::memcpy(t.storage.data(), b.data(), b.size());
  return t;
}

// A TCG2 instance whose GetEventLog answers per format from a script.
struct log_answer {
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  uint64_t location = 0;
  uint64_t last_entry = 0;
};
struct scripted_tcg2 {
  EFI_TCG2_PROTOCOL protocol{};
  log_answer agile;
  log_answer legacy;
  std::vector<uint32_t> formats_asked;
};
scripted_tcg2 tcg2;

EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                         EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                         BOOLEAN *truncated) {
  EXPECT_EQ(self, &tcg2.protocol);
  // Every request starts from zero addresses, whatever an earlier one wrote.
  EXPECT_EQ(*location, 0u);
  EXPECT_EQ(*last_entry, 0u);
  tcg2.formats_asked.push_back(format);
  const log_answer &a = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? tcg2.agile : tcg2.legacy;
  *location = a.location;
  *last_entry = a.last_entry;
  *truncated = 0;
  return a.status;
}

log_answer answer_with(const event_log &log) {
  return {EFI_SUCCESS, address_of(log.first_event()), address_of(log.last_event())};
}

const std::vector<uint32_t> agile_only = {EFI_TCG2_EVENT_LOG_FORMAT_TCG_2};
const std::vector<uint32_t> agile_then_legacy = {EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                                                 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2};

class tpm_event_log_test : public sim::firmware_test {
 protected:
  void SetUp() override {
    firmware_test::SetUp();
    tcg2 = scripted_tcg2{};
    tcg2.protocol.GetEventLog = get_event_log;
    sim::install_protocol(sim::new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
  }

  const tpm_log_record *published() {
    return static_cast<const tpm_log_record *>(sim::config_table(tpm_log_table_guid));
  }

  // The installed record: its header, the first log_size bytes of log, three
  // zero bytes, all in one EfiACPIReclaimMemory pool block of log_size + 12.
  // The record then stays, as it does for the kernel.
  void expect_record(uint32_t log_size, uint32_t final_events_size, uint8_t format,
                     const uint8_t *log) {
    const tpm_log_record *record = published();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->log_size, log_size);
    EXPECT_EQ(record->final_events_size, final_events_size);
    EXPECT_EQ(record->log_format, format);
    if (log_size > 0) {
      EXPECT_EQ(std::memcmp(record->log_bytes, log, log_size), 0);
    }
    EXPECT_EQ(bytes(record->log_bytes + log_size, record->log_bytes + log_size + 3), bytes(3, 0));
    const auto pools = sim::calls_named("AllocatePool");
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].args[0], EfiACPIReclaimMemory);
    EXPECT_EQ(pools[0].args[1], log_size + 12u);
    const auto installs = sim::calls_named("InstallConfigurationTable");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_TRUE(guid_equal(installs[0].guid, tpm_log_table_guid));
    EXPECT_EQ(installs[0].args[1], address_of(record));
    EXPECT_EQ(sim::console_text(), "");
    sim::keep_outstanding();
  }

  void expect_nothing_published() {
    EXPECT_TRUE(sim::calls_named("AllocatePool").empty());
    EXPECT_TRUE(sim::calls_named("InstallConfigurationTable").empty());
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(sim::console_text(), "");
  }
};

TEST_F(tpm_event_log_test, CryptoAgileLogCopiedWhole) {
  const event_log log = agile_log();
  tcg2.agile = answer_with(log);
  publish_tpm_event_log();
  EXPECT_EQ(tcg2.formats_asked, agile_only);
  const auto located = sim::calls_named("LocateProtocol");
  ASSERT_EQ(located.size(), 1u);
  EXPECT_TRUE(guid_equal(located[0].guid, EFI_TCG2_PROTOCOL_GUID));
  EXPECT_EQ(located[0].args[1], 0u);
  expect_record(static_cast<uint32_t>(log.data.size()), 0, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                log.first_event());
}

// The final-events table is not consulted for a TCG 1.2 log: its entry points
// at memory that is not backed, so reading it would fault.
struct legacy_case {
  const char *name;
  log_answer agile;
};
class legacy_test : public tpm_event_log_test, public ::testing::WithParamInterface<legacy_case> {};

TEST_P(legacy_test, Tcg12LogWhenCryptoAgileIsNotOffered) {
  const event_log log = make_log({event1(0, 8, 12), event1(4, 1, 40), event1(7, 0x80000001, 3)});
  tcg2.agile = GetParam().agile;
  tcg2.legacy = answer_with(log);
  sim::add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<void *>(0x40000000));
  publish_tpm_event_log();
  EXPECT_EQ(tcg2.formats_asked, agile_then_legacy);
  expect_record(static_cast<uint32_t>(log.data.size()), 0, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2,
                log.first_event());
}

INSTANTIATE_TEST_SUITE_P(tpm_event_log, legacy_test,
                         ::testing::Values(legacy_case{"Unsupported",
                                                       {EFI_UNSUPPORTED, 0x1000, 0x1000}},
                                           legacy_case{"NoLocation", {EFI_SUCCESS, 0, 0x1000}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(tpm_event_log_test, EmptyLogWhenTheLastEntryIsZero) {
  const event_log log = make_log({spec_id_event(sha1_sha256)});
  // Final events are sized by the TCG Spec ID event, which an empty log
  // does not have.
  final_table final = make_final_table(1, {example_event()});
  sim::add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final.table());
  for (const uint32_t format :
       {EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2}) {
    SCOPED_TRACE(format);
    log_answer empty{EFI_SUCCESS, address_of(log.first_event()), 0};
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) tcg2.agile = empty;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) tcg2.legacy = empty;
    sim::clear_calls();
    publish_tpm_event_log();
    expect_record(0, 0, static_cast<uint8_t>(format), nullptr);
    tcg2.agile = log_answer{};
  }
}

// Sizing one crypto-agile event that follows a Spec ID event.
struct sizing_case {
  const char *name;
  std::vector<algorithm> table;    // rows of the TCG Spec ID event
  std::vector<algorithm> digests;  // digests the event carries
  uint32_t type;
  uint32_t event_size;
  uint32_t expected;
};
class sizing_test : public ::testing::TestWithParam<sizing_case> {};

TEST_P(sizing_test, Pcr2EventSize) {
  const sizing_case &c = GetParam();
  const event_log log =
      make_log({spec_id_event(c.table), event2(3, c.type, c.digests, c.event_size)});
  EXPECT_EQ(pcr_event2_size(log.last_event(), log.first_event(), log.last_event()), c.expected);
}

const std::vector<algorithm> four_banks = {
    {TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}, {TPM_ALG_SHA384, 48}, {TPM_ALG_SHA512, 64}};

INSTANTIATE_TEST_SUITE_P(
    tpm_event_log, sizing_test,
    ::testing::Values(
        sizing_case{"TwoAlgorithms", sha1_sha256, sha1_sha256, 0x800000E0, 10, 82},
        sizing_case{"DigestsInOtherOrder",
                    sha1_sha256,
                    {{TPM_ALG_SHA256, 32}, {TPM_ALG_SHA1, 20}},
                    0x800000E0,
                    10,
                    82},
        sizing_case{"FourBanks", four_banks, four_banks, 1, 6, 12 + 22 + 34 + 50 + 66 + 4 + 6},
        sizing_case{"FirstRowWins",
                    {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}, {TPM_ALG_SHA1, 48}},
                    {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}, {TPM_ALG_SHA1, 20}},
                    1,
                    0,
                    12 + 22 + 34 + 22 + 4},
        sizing_case{"AlgorithmNotInTable",
                    sha1_sha256,
                    {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 48}},
                    1,
                    10,
                    0},
        sizing_case{"FewerDigestsThanTheTable", sha1_sha256, {{TPM_ALG_SHA1, 20}}, 1, 10, 0},
        sizing_case{"TypeAndSizeZero", sha1_sha256, sha1_sha256, 0, 0, 0},
        sizing_case{"TypeZeroOnly", sha1_sha256, sha1_sha256, 0, 1, 73},
        sizing_case{"SizeZeroOnly", sha1_sha256, sha1_sha256, EV_NO_ACTION, 0, 72}),
    [](const auto &info) { return std::string(info.param.name); });

// A first event that is no usable Spec ID event: the last event
// cannot be sized and the log is published without it.
struct spoiled_case {
  const char *name;
  size_t at;
  uint32_t value;
  bool byte;  // one byte at at, else a 32-bit word
};
class spoiled_test : public tpm_event_log_test,
                     public ::testing::WithParamInterface<spoiled_case> {};

TEST_P(spoiled_test, LastEventLeftOut) {
  const spoiled_case &c = GetParam();
  event_log log = agile_log();
  if (c.byte) {
    log.data[c.at] = static_cast<uint8_t>(c.value);
  } else {
    set32(log.data, c.at, c.value);
  }
  EXPECT_EQ(pcr_event2_size(log.last_event(), log.first_event(), log.last_event()), 0u);
  tcg2.agile = answer_with(log);
  final_table final = make_final_table(1, {example_event()});
  sim::add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final.table());
  publish_tpm_event_log();
  expect_record(static_cast<uint32_t>(log.last), 0, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                log.first_event());
}

INSTANTIATE_TEST_SUITE_P(
    tpm_event_log, spoiled_test,
    ::testing::Values(spoiled_case{"PcrNotZero", 0, 1, false},
                      spoiled_case{"NotNoAction", 4, 4, false},
                      spoiled_case{"DigestNotZero", 27, 1, true},
                      spoiled_case{"OlderSignature", spec_signature_at + 14, '2', true},
                      spoiled_case{"SignatureWithoutNul", spec_signature_at + 15, ' ', true},
                      spoiled_case{"NoAlgorithms", spec_algorithms_at, 0, false},
                      spoiled_case{"AlgorithmsDifferFromDigestCount", spec_algorithms_at, 1, false},
                      // The event data must hold the whole table: here only one row.
                      spoiled_case{"TableBeyondTheEventData", spec_event_size_at, 28 + 4, false},
                      spoiled_case{"EventDataTooShortForTheHeader", spec_event_size_at, 20, false},
                      // The first event would reach into the last: the log is not in order.
                      spoiled_case{"FirstEventOverrunsTheLast", spec_event_size_at, 0x1000, false},
                      spoiled_case{"FirstEventWrapsTheAddressSpace", spec_event_size_at, 0xFFFFFFF0,
                                   false}),
    [](const auto &info) { return std::string(info.param.name); });

// A Spec ID event whose count claims more rows than the log holds:
// no row past its event data is read, however many digests the event claims.
TEST(pcr_event2_size_test, SpecIdTableReadOnlyInsideTheLog) {
  event_log log = make_log({spec_id_event(sha1_sha256), example_event()});
  set32(log.data, spec_algorithms_at, 64);
  set32(log.data, spec_event_size_at, 28 + 4 * 64 + 1);
  set32(log.data, log.last + 8, 64);
  log.data[log.last + 12] = 0xFF;  // no such algorithm: every row would be compared
  EXPECT_EQ(pcr_event2_size(log.last_event(), log.first_event(), log.last_event()), 0u);
}

// A log of the TCG Spec ID event alone sizes its last event (itself) as
// 0, yet final events are sized by it.
TEST_F(tpm_event_log_test, LogOfTheSpecIdEventAlone) {
  const event_log log = make_log({spec_id_event(sha1_sha256)});
  tcg2.agile = answer_with(log);
  final_table final = make_final_table(1, {example_event()});
  sim::add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final.table());
  publish_tpm_event_log();
  expect_record(0, 82, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, nullptr);
}

// An event reaching past the top of the address space cannot be sized.
TEST(pcr_event2_size_test, EventSizeBeyondTheAddressSpace) {
  event_log log = make_log({spec_id_event(sha1_sha256), example_event()});
  const uint64_t end_of_digests = address_of(log.last_event()) + 12 + 22 + 34 + 4;
  set32(log.data, log.last + 12 + 22 + 34, static_cast<uint32_t>(0xFFFFFFFF - end_of_digests + 1));
  EXPECT_EQ(pcr_event2_size(log.last_event(), log.first_event(), log.last_event()), 0u);
  set32(log.data, log.last + 12 + 22 + 34, static_cast<uint32_t>(0xFFFFFFFF - end_of_digests));
  EXPECT_EQ(pcr_event2_size(log.last_event(), log.first_event(), log.last_event()),
            0xFFFFFFFF - address_of(log.last_event()));
}

struct final_case {
  const char *name;
  bool table;
  uint64_t number_of_events;
  bool second_sizable;
  uint32_t expected;
};
class final_events_test : public tpm_event_log_test,
                          public ::testing::WithParamInterface<final_case> {};

// Events of 82, 77 and 88 bytes; the second one may name an algorithm that
// the log does not list (SM3_256).
TEST_P(final_events_test, FinalEventsSize) {
  const final_case &c = GetParam();
  const event_log log = agile_log();
  tcg2.agile = answer_with(log);
  const std::vector<algorithm> second =
      c.second_sizable ? sha1_sha256 : std::vector<algorithm>{{TPM_ALG_SHA1, 20}, {0x0012, 32}};
  final_table final =
      make_final_table(c.number_of_events,
                       {example_event(), event2(1, 6, second, 5), event2(2, 6, sha1_sha256, 16)});
  if (c.table) sim::add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final.table());
  publish_tpm_event_log();
  expect_record(static_cast<uint32_t>(log.data.size()), c.expected, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                log.first_event());
}

INSTANTIATE_TEST_SUITE_P(
    tpm_event_log, final_events_test,
    ::testing::Values(final_case{"NoTable", false, 3, true, 0},
                      final_case{"NoEvents", true, 0, true, 0},
                      final_case{"OneEvent", true, 1, true, 82},
                      final_case{"ThreeEvents", true, 3, true, 82 + 77 + 88},
                      final_case{"CountFromTheLow32Bits", true, 0x100000002, true, 82 + 77},
                      final_case{"Low32BitsZero", true, 0x100000000, true, 0},
                      final_case{"Bit31Set", true, 0x80000003, true, 0},
                      // Where the unsizable event ends is unknown: nothing after
                      // it is counted.
                      final_case{"StopsAtAnUnsizableEvent", true, 3, false, 82}),
    [](const auto &info) { return std::string(info.param.name); });

// Log bounds that the firmware's addresses cannot describe: nothing is
// allocated or published.
TEST_F(tpm_event_log_test, LastEntryBelowTheLog) {
  const event_log log = agile_log();
  tcg2.agile = {EFI_SUCCESS, address_of(log.last_event()), address_of(log.first_event())};
  publish_tpm_event_log();
  expect_nothing_published();

  sim::clear_calls();
  tcg2.agile = log_answer{};
  tcg2.legacy = {EFI_SUCCESS, address_of(log.last_event()), address_of(log.first_event())};
  publish_tpm_event_log();
  expect_nothing_published();
}

// The stub reaches nothing at or above 4 GiB, and the low 32 bits of such an
// address name other memory: a log located there, or ending there, is not
// published, in either format.
TEST_F(tpm_event_log_test, AddressesAtOrAbove4GiBPublishNothing) {
  const event_log log = agile_log();
  const uint64_t first = address_of(log.first_event());
  const uint64_t last = address_of(log.last_event());
  constexpr uint64_t four_gib = uint64_t{1} << 32;
  const log_answer answers[] = {
      {EFI_SUCCESS, four_gib, last},          // low 32 bits 0: never read as null
      {EFI_SUCCESS, four_gib + first, last},  // low 32 bits the log's own
      {EFI_SUCCESS, first, four_gib + last},
      {EFI_SUCCESS, first, four_gib},
  };
  for (const log_answer &a : answers) {
    for (const bool agile : {true, false}) {
      SCOPED_TRACE(testing::Message() << std::hex << a.location << " " << a.last_entry << agile);
      sim::clear_calls();
      tcg2.agile = agile ? a : log_answer{};
      tcg2.legacy = agile ? log_answer{} : a;
      publish_tpm_event_log();
      expect_nothing_published();
    }
  }
}

// A TCG 1.2 last event whose EventSize, added to its 32-byte header in 32
// bits, would wrap to a record that cuts the event's own header.
TEST_F(tpm_event_log_test, Tcg12LastEventSizeThatWouldWrap) {
  event_log log = make_log({event1(0, 8, 12), event1(7, 1, 4)});
  set32(log.data, log.last + 28, 0xFFFFFFF0);
  tcg2.legacy = answer_with(log);
  publish_tpm_event_log();
  expect_nothing_published();
}

// TCG 1.2 sizes from the last event's EventSize: one that takes the sum past
// 32 bits, past the top of the address space, or leaves no room for the
// record's 12 bytes.
struct bounds_case {
  const char *name;
  bool location_4;  // the log claims to start at address 4 (never read)
  uint64_t log_size;
};
class bounds_test : public tpm_event_log_test, public ::testing::WithParamInterface<bounds_case> {};

TEST_P(bounds_test, Tcg12SizeRefused) {
  const bounds_case &c = GetParam();
  event_log log = make_log({event1(0, 8, 12), event1(7, 1, 4)});
  const uint64_t location = c.location_4 ? 4 : address_of(log.first_event());
  const uint64_t last_entry = address_of(log.last_event());
  const uint64_t event_size = c.log_size - (last_entry - location) - 32;
  ASSERT_LE(event_size, 0xFFFFFFFFu);
  set32(log.data, log.last + 28, static_cast<uint32_t>(event_size));
  tcg2.legacy = {EFI_SUCCESS, location, last_entry};
  publish_tpm_event_log();
  expect_nothing_published();
}

INSTANTIATE_TEST_SUITE_P(tpm_event_log, bounds_test,
                         ::testing::Values(bounds_case{"SumBeyond32Bits", false, 0x100000010},
                                           bounds_case{"PastTheTopOfTheAddressSpace", false,
                                                       0xFFFFFF00},
                                           bounds_case{"RecordSizeWraps", true, 0xFFFFFFF8}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(tpm_event_log_test, NoProtocolPublishesNothing) {
  sim::reset();
  publish_tpm_event_log();
  ASSERT_EQ(sim::calls().size(), 1u);
  EXPECT_EQ(sim::calls()[0].name, "LocateProtocol");
  EXPECT_TRUE(tcg2.formats_asked.empty());
  expect_nothing_published();
}

TEST_F(tpm_event_log_test, NeitherFormatPublishesNothing) {
  tcg2.agile = {EFI_DEVICE_ERROR, 0x1000, 0x1000};
  tcg2.legacy = {EFI_SUCCESS, 0, 0x1000};
  publish_tpm_event_log();
  EXPECT_EQ(tcg2.formats_asked, agile_then_legacy);
  expect_nothing_published();
}

TEST_F(tpm_event_log_test, AllocationFailurePrintsAndPublishesNothing) {
  const event_log log = agile_log();
  tcg2.agile = answer_with(log);
  sim::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  publish_tpm_event_log();
  EXPECT_TRUE(sim::calls_named("InstallConfigurationTable").empty());
  EXPECT_EQ(published(), nullptr);
  EXPECT_EQ(sim::console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

TEST_F(tpm_event_log_test, InstallationFailureFreesTheRecord) {
  const event_log log = agile_log();
  tcg2.agile = answer_with(log);
  sim::fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  publish_tpm_event_log();
  const auto pools = sim::calls_named("AllocatePool");
  const auto frees = sim::calls_named("FreePool");
  ASSERT_EQ(pools.size(), 1u);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].args[0], sim::calls_named("InstallConfigurationTable")[0].args[1]);
  EXPECT_TRUE(sim::outstanding().empty());
  EXPECT_EQ(published(), nullptr);
  EXPECT_EQ(sim::console_text(), "");
}

}  // namespace

// The simulated firmware's core: the system table and its service tables, the
// call log and scripts, configuration tables, variables, ExitBootServices and
// SetVirtualAddressMap, and the ledger check.
#include "tests/uefi/sim/firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/uefi/sim/firmware_internal.h"
#include "uefi/efi/efi_variables.h"
#include "uefi/system_table.h"

namespace sim {

namespace detail {

// Built on first use and never replaced as an object: reset() assigns a new value into it, so a
// reference to it stays valid while its contents change.
firmware &fw() {
  static firmware state;
  return state;
}

// No zero padding: 4096 becomes 0x1000. The longest result, 0x and 16 digits, fits the buffer with
// its terminator.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string guid_text(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The position in the array is the UEFI type number, so the order must not change: 7 gives
// EfiConventionalMemory. Numbers past the end, from 15 on, come out as "memory type 0xf" and so
// on.
std::string memory_type_name(uint32_t type) {
  static const char *const names[] = {"EfiReservedMemoryType",
                                      "EfiLoaderCode",
                                      "EfiLoaderData",
                                      "EfiBootServicesCode",
                                      "EfiBootServicesData",
                                      "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData",
                                      "EfiConventionalMemory",
                                      "EfiUnusableMemory",
                                      "EfiACPIReclaimMemory",
                                      "EfiACPIMemoryNVS",
                                      "EfiMemoryMappedIO",
                                      "EfiMemoryMappedIOPortSpace",
                                      "EfiPalCode",
                                      "EfiPersistentMemory"};
  if (type < std::size(names)) return names[type];
  return "memory type " + hex(type);
}

namespace {

// The names fail_call() accepts. Each has to match the string its service passes to service_call,
// or a script for it would be accepted and never take effect.
const char *const service_names[] = {"AllocatePages",
                                     "FreePages",
                                     "GetMemoryMap",
                                     "AllocatePool",
                                     "FreePool",
                                     "CreateEvent",
                                     "SetTimer",
                                     "WaitForEvent",
                                     "CloseEvent",
                                     "HandleProtocol",
                                     "LocateHandle",
                                     "LocateDevicePath",
                                     "InstallConfigurationTable",
                                     "ExitBootServices",
                                     "Stall",
                                     "DisconnectController",
                                     "OpenProtocol",
                                     "CloseProtocol",
                                     "LocateHandleBuffer",
                                     "LocateProtocol",
                                     "SetVirtualAddressMap",
                                     "GetVariable",
                                     "OutputString",
                                     "ReadKeyStroke",
                                     "ConIn.Reset",
                                     "ConOut.Reset"};

}  // namespace

// Made at the start of each service: it logs the call, numbers it and decides whether the service
// may act. When intercepted() is true the service must return status() without touching anything;
// otherwise it leaves through finish().
service_call::service_call(const char *name, std::initializer_list<uint64_t> args,
                           service_kind kind) {
  firmware &f = fw();
  // An index rather than a reference, because a nested call may grow the log and move its entries.
  // The log must therefore not be cleared while a service is still running.
  index_ = f.log.size();
  f.log.push_back(call{name, args, EFI_SUCCESS, {}, {}, {}});
  sequence_ = ++f.call_counts[name];
  // Checked before the scripts, so after ExitBootServices a scripted result cannot hide a
  // forbidden call. Runtime services skip this check and can still be scripted.
  if (f.exited && kind != service_kind::runtime) {
    ADD_FAILURE() << name << " called after ExitBootServices";
    intercepted_ = true;
    status_ = EFI_UNSUPPORTED;
  } else {
    for (const script &s : f.scripts) {
      // A target of 0 matches every call numbered above after; any other target matches exactly
      // one call. The break lets the earliest matching script win.
      if (s.name == name && (s.target == 0 ? sequence_ > s.after : sequence_ == s.target)) {
        intercepted_ = true;
        status_ = s.status;
        break;
      }
    }
  }
  // Other calls keep the EFI_SUCCESS they were logged with until finish() stores the real result.
  if (intercepted_) f.log[index_].status = status_;
}

void service_call::input(uint64_t value) { fw().log[index_].inputs.push_back(value); }

// A null pointer leaves the logged GUID zero, so services can record the argument before they
// validate it.
void service_call::guid(const EFI_GUID *guid) {
  if (guid != nullptr) fw().log[index_].guid = *guid;
}

void service_call::text(const CHAR16 *text) {
  if (text == nullptr) return;
  std::u16string &out = fw().log[index_].text;
  // Copied unit by unit up to the zero, which is not stored, so the string must be terminated.
  for (const CHAR16 *p = text; *p != 0; p++) out.push_back(static_cast<char16_t>(*p));
}

// Returns its argument, so a service can log and return its result in one statement.
EFI_STATUS service_call::finish(EFI_STATUS status) {
  fw().log[index_].status = status;
  return status;
}

// Gives text such as "AllocatePool call 2", numbered by service rather than by position in the
// log.
std::string service_call::origin() const {
  return fw().log[index_].name + " call " + std::to_string(sequence_);
}

void clear_handover();

namespace {

// Fails the test but still returns an error, so the caller goes on and the test can finish.
EFI_STATUS unsimulated(const char *name) {
  ADD_FAILURE() << name << " called: the simulated firmware does not provide it";
  return EFI_UNSUPPORTED;
}

// Unused service slots answer with a test failure that names the service.
#define SIM_UNSIMULATED(table, field) \
  (table).field = reinterpret_cast<void *>(+[]() { return unsimulated(#field); })

// Each slot gets a lambda of its own without captures, which the unary plus turns into a plain
// function pointer. It can hold no state, so the service name is compiled in from the field name.
void fill_unsimulated_slots(EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &rt,
                            EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL &out) {
  SIM_UNSIMULATED(bs, RaiseTPL);
  SIM_UNSIMULATED(bs, RestoreTPL);
  SIM_UNSIMULATED(bs, SignalEvent);
  SIM_UNSIMULATED(bs, CheckEvent);
  SIM_UNSIMULATED(bs, InstallProtocolInterface);
  SIM_UNSIMULATED(bs, ReinstallProtocolInterface);
  SIM_UNSIMULATED(bs, UninstallProtocolInterface);
  SIM_UNSIMULATED(bs, RegisterProtocolNotify);
  SIM_UNSIMULATED(bs, LoadImage);
  SIM_UNSIMULATED(bs, StartImage);
  SIM_UNSIMULATED(bs, Exit);
  SIM_UNSIMULATED(bs, UnloadImage);
  SIM_UNSIMULATED(bs, GetNextMonotonicCount);
  SIM_UNSIMULATED(bs, SetWatchdogTimer);
  SIM_UNSIMULATED(bs, ConnectController);
  SIM_UNSIMULATED(bs, OpenProtocolInformation);
  SIM_UNSIMULATED(bs, ProtocolsPerHandle);
  SIM_UNSIMULATED(bs, InstallMultipleProtocolInterfaces);
  SIM_UNSIMULATED(bs, UninstallMultipleProtocolInterfaces);
  SIM_UNSIMULATED(bs, CalculateCrc32);
  SIM_UNSIMULATED(bs, CopyMem);
  SIM_UNSIMULATED(bs, SetMem);
  SIM_UNSIMULATED(bs, CreateEventEx);
  SIM_UNSIMULATED(rt, GetTime);
  SIM_UNSIMULATED(rt, SetTime);
  SIM_UNSIMULATED(rt, GetWakeupTime);
  SIM_UNSIMULATED(rt, SetWakeupTime);
  SIM_UNSIMULATED(rt, ConvertPointer);
  SIM_UNSIMULATED(rt, GetNextVariableName);
  SIM_UNSIMULATED(rt, SetVariable);
  SIM_UNSIMULATED(rt, GetNextHighMonotonicCount);
  SIM_UNSIMULATED(rt, ResetSystem);
  SIM_UNSIMULATED(rt, UpdateCapsule);
  SIM_UNSIMULATED(rt, QueryCapsuleCapabilities);
  SIM_UNSIMULATED(rt, QueryVariableInfo);
  SIM_UNSIMULATED(out, TestString);
  SIM_UNSIMULATED(out, QueryMode);
  SIM_UNSIMULATED(out, SetMode);
  SIM_UNSIMULATED(out, SetAttribute);
  SIM_UNSIMULATED(out, ClearScreen);
  SIM_UNSIMULATED(out, SetCursorPosition);
  SIM_UNSIMULATED(out, EnableCursor);
}

#undef SIM_UNSIMULATED

// The array the system table points to is rebuilt on every change, as a
// firmware that grows it would, so a pointer kept across a change is stale.
void publish_tables(std::vector<EFI_CONFIGURATION_TABLE> tables) {
  firmware &f = fw();
  f.tables = std::move(tables);
  f.tables.shrink_to_fit();
  // The count and the pointer must change together with the array, since readers of the system
  // table walk it by these two fields. An empty list is shown as a null pointer.
  f.system_table.NumberOfTableEntries = static_cast<UINTN>(f.tables.size());
  f.system_table.ConfigurationTable = f.tables.empty() ? nullptr : f.tables.data();
}

// Adds, replaces (table not null) or removes (null) the entry of guid; false
// when there was nothing to remove.
bool change_table(const EFI_GUID &guid, void *table) {
  // Works on a copy, so the new array is allocated while the old one still exists and gets a
  // different address. Publishing it then frees the old array, which is what makes a stale pointer
  // detectable.
  std::vector<EFI_CONFIGURATION_TABLE> tables = fw().tables;
  auto it = std::find_if(tables.begin(), tables.end(), [&](const EFI_CONFIGURATION_TABLE &t) {
    return guid_equal(t.VendorGuid, guid);
  });
  if (table == nullptr) {
    // Returns before publishing, so a failed removal leaves the current array and pointers to it
    // valid.
    if (it == tables.end()) return false;
    tables.erase(it);
  } else if (it != tables.end()) {
    it->VendorTable = table;
  } else {
    tables.push_back({guid, table});
  }
  publish_tables(std::move(tables));
  return true;
}

EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table) {
  service_call c("InstallConfigurationTable", {address_of(guid), address_of(table)});
  // Recorded before the interception check, so that a scripted failure still shows which table was
  // meant.
  c.guid(guid);
  if (c.intercepted()) return c.status();
  if (guid == nullptr) return c.finish(EFI_INVALID_PARAMETER);
  // Only the removal of an absent entry can fail here, that is, a null table for a GUID that is
  // not listed.
  return c.finish(change_table(*guid, table) ? EFI_SUCCESS : EFI_NOT_FOUND);
}

// The order is script, then hook, then own behaviour; the other services with a hook here follow
// the same order.
EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key) {
  service_call c("ExitBootServices", {address_of(image), key});
  if (c.intercepted()) return c.status();
  firmware &f = fw();
  if (f.hook.exit_boot_services) {
    const EFI_STATUS status = f.hook.exit_boot_services(image, key);
    if (status != run_own_behaviour) return c.finish(status);
  }
  // A wrong handle is a caller's mistake and fails the test. A stale key below is only answered
  // with an error, because a caller is expected to fetch the map again and retry.
  if (image != f.image) {
    ADD_FAILURE() << "ExitBootServices with " << hex(address_of(image)) << ", not the image handle";
    return c.finish(EFI_INVALID_PARAMETER);
  }
  // Compared after the hook has run, so a hook that changes the memory map makes the caller's key
  // stale, as a late allocation in real firmware would.
  if (key != f.key) return c.finish(EFI_INVALID_PARAMETER);
  // From here on service_call rejects every call that is not marked as runtime.
  f.exited = true;
  return c.finish(EFI_SUCCESS);
}

EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes,
                        UINTN *data_size, void *data) {
  service_call c("GetVariable",
                 {address_of(name), address_of(guid), address_of(attributes), address_of(data_size),
                  address_of(data)},
                 service_kind::runtime);
  c.guid(guid);
  c.text(name);
  // Read on entry because the service later overwrites it with the size of the variable.
  if (data_size != nullptr) c.input(*data_size);
  if (c.intercepted()) return c.status();
  firmware &f = fw();
  if (f.hook.get_variable) {
    const EFI_STATUS status = f.hook.get_variable(name, guid, attributes, data_size, data);
    if (status != run_own_behaviour) return c.finish(status);
  }
  if (name == nullptr || guid == nullptr || data_size == nullptr) {
    return c.finish(EFI_INVALID_PARAMETER);
  }
  std::u16string wanted;
  for (const CHAR16 *p = name; *p != 0; p++) wanted.push_back(static_cast<char16_t>(*p));
  for (const variable &v : f.variables) {
    if (v.name != wanted || !guid_equal(v.guid, *guid)) continue;
    // Leaves the loop for EFI_NOT_FOUND: set_variable() keeps each name and GUID pair unique, so
    // no later entry could match.
    if (f.exited && (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) break;
    const UINTN size = static_cast<UINTN>(v.data.size());
    // Written even when the buffer turns out too small, so a size query also learns the
    // attributes.
    if (attributes != nullptr) *attributes = v.attributes;
    // A caller can pass size 0 and null data first: for a 5-byte variable it gets
    // EFI_BUFFER_TOO_SMALL and 5, and then calls again with a buffer.
    if (*data_size < size) {
      *data_size = size;
      return c.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (data == nullptr && size != 0) return c.finish(EFI_INVALID_PARAMETER);
    // An empty variable skips the copy, since both pointers may be null then.
    if (size != 0) std::memcpy(data, v.data.data(), size);
    *data_size = size;
    return c.finish(EFI_SUCCESS);
  }
  return c.finish(EFI_NOT_FOUND);
}

// Records the map for the test to inspect and moves nothing. The map is refused before
// ExitBootServices and after a first success, while a call rejected for its arguments may be
// repeated.
EFI_STATUS set_virtual_address_map(UINTN map_size, UINTN descriptor_size, uint32_t version,
                                   EFI_MEMORY_DESCRIPTOR *map) {
  service_call c("SetVirtualAddressMap", {map_size, descriptor_size, version, address_of(map)},
                 service_kind::runtime);
  if (c.intercepted()) return c.status();
  firmware &f = fw();
  if (f.hook.set_virtual_address_map) {
    const EFI_STATUS status =
        f.hook.set_virtual_address_map(map_size, descriptor_size, version, map);
    if (status != run_own_behaviour) return c.finish(status);
  }
  // Only at runtime, and only once.
  if (!f.exited || f.virtual_map_set) return c.finish(EFI_UNSUPPORTED);
  // Besides matching the interface, the size check keeps the loop below finite and each copy
  // within its own step.
  if (version != EFI_MEMORY_DESCRIPTOR_VERSION || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      (map == nullptr && map_size != 0)) {
    return c.finish(EFI_INVALID_PARAMETER);
  }
  f.virtual_map.clear();
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(map);
  // offset never exceeds map_size, so the unsigned subtraction cannot wrap. With 100 bytes and a
  // step of 48 two descriptors are read and the last 4 bytes ignored; with a size of 0 the map is
  // not touched.
  for (UINTN offset = 0; map_size - offset >= descriptor_size; offset += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    // Steps by the caller's descriptor size but copies only the known structure, dropping any
    // bytes that follow it.
    std::memcpy(&d, bytes + offset, sizeof(d));
    f.virtual_map.push_back(d);
  }
  f.virtual_map_set = true;
  // AAVMF leaves the consoles unusable at runtime and says so in the table.
  f.system_table.ConsoleInHandle = nullptr;
  f.system_table.ConIn = nullptr;
  f.system_table.ConsoleOutHandle = nullptr;
  f.system_table.ConOut = nullptr;
  f.system_table.StandardErrorHandle = nullptr;
  f.system_table.StdErr = nullptr;
  return c.finish(EFI_SUCCESS);
}

// Has static storage because the system table keeps a pointer to it.
const CHAR16 firmware_vendor[] = {'Q', 'u', 'o', 'r', 'v', 'e', 'l', ' ', 's', 'i', 'm', 0};

// Connects the tables inside fw() with each other. It reads f.config, so reset() must have stored
// the setup before this runs.
void build_tables() {
  firmware &f = fw();
  EFI_BOOT_SERVICES &bs = f.boot_services;
  bs.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  bs.Hdr.Revision = (2u << 16) | 70;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  install_memory_services(bs);
  install_console_services(bs);
  install_protocol_services(bs);
  bs.InstallConfigurationTable = install_configuration_table;
  bs.ExitBootServices = exit_boot_services;

  EFI_RUNTIME_SERVICES &rt = f.runtime_services;
  rt.Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
  rt.Hdr.Revision = (2u << 16) | 70;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt.GetVariable = get_variable;
  rt.SetVirtualAddressMap = set_virtual_address_map;
  // The console output slots are filled even when the setup has no console; the system table then
  // simply does not point to them.
  fill_unsimulated_slots(bs, rt, f.con_out);

  EFI_SYSTEM_TABLE &st = f.system_table;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = (2u << 16) | 70;
  st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st.FirmwareVendor = const_cast<CHAR16 *>(firmware_vendor);
  st.FirmwareRevision = 0x10000;
  st.RuntimeServices = &rt;
  st.BootServices = &bs;
  // Without the console the fields keep the values of the fresh firmware.
  if (f.config.console_in) {
    st.ConsoleInHandle = f.con_in_handle;
    st.ConIn = &f.con_in;
  }
  // ConOut and StdErr share one protocol object, so output to either is captured in the same text.
  if (f.config.console_out) {
    st.ConsoleOutHandle = f.con_out_handle;
    st.ConOut = &f.con_out;
    st.StandardErrorHandle = f.con_out_handle;
    st.StdErr = &f.con_out;
  }
  // Starts with no configuration tables: a count of 0 and a null pointer.
  publish_tables({});
}

}  // namespace
}  // namespace detail

using namespace detail;

// The RAM regions follow each other without a gap: 0x1E000 pages from 0x40000000 end at
// 0x5E000000, where the next one starts, and the last ends at 0x60000000. Keep that when changing
// a size. The MMIO regions come last although their addresses are lower.
std::vector<region> default_map() {
  constexpr uint64_t ram = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  constexpr uint64_t runtime = ram | EFI_MEMORY_RUNTIME;
  constexpr uint64_t mmio = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;
  return {
      {EfiConventionalMemory, 0x40000000, 0x1E000, ram},
      {EfiBootServicesData, 0x5E000000, 0x1000, ram},
      {EfiRuntimeServicesData, 0x5F000000, 0x200, runtime},
      {EfiConventionalMemory, 0x5F200000, 0x600, ram},
      {EfiBootServicesCode, 0x5F800000, 0x400, ram},
      {EfiRuntimeServicesCode, 0x5FC00000, 0x100, runtime},
      {EfiBootServicesData, 0x5FD00000, 0x300, ram},
      {EfiMemoryMappedIO, 0x04000000, 0x4000, mmio},
      {EfiMemoryMappedIO, 0x09010000, 0x1, mmio},
  };
}

setup default_setup() { return setup{}; }

// The order matters: the old firmware's memory is released before the assignment overwrites its
// state, and the setup is stored before the tables and the memory are built from it.
void reset(const setup &s) {
  release_memory();
  fw() = firmware{};
  firmware &f = fw();
  f.config = s;
  f.cpu = s.cpu;
  clear_handover();
  reset_handles();
  build_tables();
  build_memory();
  // As the entry stores it first thing, so that a step can be run alone.
  firmware_system_table = &f.system_table;
}

EFI_SYSTEM_TABLE *system_table() { return &fw().system_table; }
EFI_HANDLE image_handle() { return fw().image; }

// Refers to the live log, which later calls extend and may move; calls_named() gives copies that
// stay as they were.
const std::vector<call> &calls() { return fw().log; }

std::vector<call> calls_named(const std::string &name) {
  std::vector<call> named;
  for (const call &c : fw().log) {
    if (c.name == name) named.push_back(c);
  }
  return named;
}

// Empties the log only. The call counters go on, so a failure scripted earlier still hits the call
// it was meant for.
void clear_calls() { fw().log.clear(); }

void fail_call(const std::string &name, int n, EFI_STATUS status) {
  // Catches a misspelled name at once; otherwise the script would never match and the test would
  // run without its failure.
  if (std::find(std::begin(service_names), std::end(service_names), name) ==
      std::end(service_names)) {
    ADD_FAILURE() << "fail_call: the simulated firmware has no service named " << name;
    return;
  }
  if (n < 0) {
    ADD_FAILURE() << "fail_call: call number " << n << " of " << name;
    return;
  }
  firmware &f = fw();
  const uint64_t count = f.call_counts[name];
  // Turns the relative n into an absolute call number: after 3 calls, n = 2 gives target 5. For n
  // = 0 the target is 0 and the stored count marks where the script begins to apply.
  f.scripts.push_back({name, n == 0 ? 0 : count + static_cast<uint64_t>(n), count, status});
}

hooks &hook() { return fw().hook; }

// Null means that there is no entry, because change_table() treats a null table as a removal and
// never stores one.
void *config_table(const EFI_GUID &guid) {
  for (const EFI_CONFIGURATION_TABLE &t : fw().tables) {
    if (guid_equal(t.VendorGuid, guid)) return t.VendorTable;
  }
  return nullptr;
}

// Bypasses the service, so nothing is logged and no script applies. A null table removes the
// entry, and removing an absent one is silently ignored.
void add_config_table(const EFI_GUID &guid, void *table) { change_table(guid, table); }

size_t config_table_count() { return fw().tables.size(); }

void set_variable(const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> data,
                  uint32_t attributes) {
  firmware &f = fw();
  // Replacing in place keeps each name and GUID pair unique, which the lookup in get_variable()
  // relies on.
  for (variable &v : f.variables) {
    if (v.name == name && guid_equal(v.guid, guid)) {
      v.data = std::move(data);
      v.attributes = attributes;
      return;
    }
  }
  f.variables.push_back({name, guid, std::move(data), attributes});
}

// Set only by the service's own behaviour: a success returned by a script or a hook leaves it
// false and the recorded map unchanged.
bool virtual_map_called() { return fw().virtual_map_set; }
const std::vector<EFI_MEMORY_DESCRIPTOR> &virtual_map_received() { return fw().virtual_map; }

bool boot_services_exited() { return fw().exited; }

// Runs both checks regardless of the first one's findings, so one test can report memory and event
// leaks together.
void check_ledger() {
  check_memory_ledger();
  check_event_ledger();
}

}  // namespace sim

// A simulated UEFI firmware for the host tests of the stub.
//
// The tests are built for 32-bit x86, so the stub's records have the layout
// they have on the target. The simulated RAM is a reserved address range of
// the test process: every page the memory map lists below 4 GiB that is not
// of an MMIO type is backed by real memory at that very address, so what the
// stub writes through the addresses it computes is really written and
// checked. Pages that are not allocated are inaccessible (PROT_NONE): a write
// outside an allocation faults at once ("SEGV on unknown address").
//
// Address windows. In a 32-bit AddressSanitizer process the shadow memory
// takes 0x1FFFF000-0x3FFFFFFF, the test executable is linked without PIE
// (qv_uefi_sim asks for it) so it sits at 0x08048000 with its heap after it,
// and shared libraries and the sanitizer's heap grow down from about
// 0xF7000000 (past 0xD9000000 with 200 MB in use). Simulated RAM may
// therefore lie at 0x00010000-0x07FFFFFF and 0x40000000-0xBFFFFFFF; reset()
// fails the test when a region cannot be reserved and names the mapping in
// the way. Regions above 4 GiB are listed in the map but never backed, and
// nothing is ever allocated there.
//
// Every boot-service, runtime-service and console call is recorded in order.
// The page and pool ledger fails the running test on a double free, a free of
// memory never handed out, a pool block whose guard bytes were overwritten,
// and (at the end of each test, see firmware_test) on a leak. Any call can be
// given a scripted result, and a few services can be replaced by hooks.
// Services called after a successful ExitBootServices fail the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/uefi/sim/stub_state.h"
#include "uefi/efi/efi_console.h"
#include "uefi/efi/efi_loaded_image.h"
#include "uefi/efi/efi_system_table.h"

// The stub's PE entry point (uefi/uefi_image_entry.cpp), called by run_entry().
extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

namespace sim {

// One region of the firmware's memory map, in the order the map lists it.
// Conventional memory is allocated from only where it starts on a page
// boundary, lies below 4 GiB and is not also covered by a region of another
// type; other regions are listed exactly as given.
struct region {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute = EFI_MEMORY_WB;
  uint64_t virtual_start = 0;
};

// The processor state that the stub reads (cpu_registers.h).
struct cpu_state {
  uint32_t cpsr = 0x600001D3;   // SVC, IRQ/FIQ masked
  uint32_t sctlr = 0x00C5187D;  // MMU and caches on
  uint32_t hsctlr = 0;
  uint32_t id_mmfr0 = 0x10201105;  // VMSAv7 with LPAE
};

// The map of the default setup (below).
std::vector<region> default_map();

// What reset() builds; a setup made without arguments is default_setup().
struct setup {
  std::vector<region> map = default_map();
  uint32_t descriptor_size = 48;  // 40 or more; bytes past the 40 of a descriptor read as 0
  uint32_t descriptor_version = 1;
  bool console_out = true;  // ConOut (and StdErr) present
  bool console_in = true;   // ConIn present
  cpu_state cpu;
};

// The default setup: QEMU's virt board with 512 MiB under AAVMF. RAM is
// 0x40000000-0x5FFFFFFF; the map lists, in this order:
//   EfiConventionalMemory   0x40000000  480 MiB  (UC|WC|WT|WB)
//   EfiBootServicesData     0x5E000000   16 MiB
//   EfiRuntimeServicesData  0x5F000000    2 MiB  (RUNTIME)
//   EfiConventionalMemory   0x5F200000    6 MiB
//   EfiBootServicesCode     0x5F800000    4 MiB
//   EfiRuntimeServicesCode  0x5FC00000    1 MiB  (RUNTIME)
//   EfiBootServicesData     0x5FD00000    3 MiB
//   EfiMemoryMappedIO       0x04000000   64 MiB  (flash, UC|RUNTIME, not backed)
//   EfiMemoryMappedIO       0x09010000    4 KiB  (RTC, UC|RUNTIME, not backed)
// with 48-byte descriptors (AAVMF's size), both consoles, and the processor
// in SVC mode with the MMU on.
setup default_setup();

// One recorded firmware call: the service name as in the UEFI tables
// ("AllocatePages", "GetMemoryMap", "OutputString", "ReadKeyStroke", ...;
// the consoles' Reset functions are "ConIn.Reset" and "ConOut.Reset"), its
// arguments widened to 64 bits in call order (pointers as addresses), and the
// status returned.
struct call {
  std::string name;
  std::vector<uint64_t> args;
  EFI_STATUS status;
  // Values read through pointer arguments on entry, where the service reads
  // them: AllocatePages *Memory, GetMemoryMap *MemoryMapSize, LocateHandle
  // *BufferSize, GetVariable *DataSize, LocateDevicePath *DevicePath, and the
  // events of WaitForEvent (none for a null pointer).
  std::vector<uint64_t> inputs;
  // The GUID argument of the services that take one (zero otherwise).
  EFI_GUID guid{};
  // The string of OutputString and the variable name of GetVariable.
  std::u16string text;
};

// Builds a fresh firmware: system table, boot and runtime services, consoles,
// memory map and simulated RAM. Forgets everything of the previous firmware
// (calls, allocations without a check, scripts, hooks, tables, handles,
// variables, keys, console text, the hand-over record), and points the stub's
// firmware_system_table at the new system table.
void reset(const setup &s = default_setup());
EFI_SYSTEM_TABLE *system_table();
EFI_HANDLE image_handle();
// The processor state read_cpsr() and friends report; set from the setup by
// reset() and changeable by the test.
cpu_state &cpu();

// Call log. calls_named() returns copies of the calls of one service.
const std::vector<call> &calls();
std::vector<call> calls_named(const std::string &name);
void clear_calls();

// Scripting. The nth (1-based) call of the service counted from this
// fail_call() returns status without doing anything (the call is recorded
// with that status); n = 0 means every call from now on. The first matching
// script wins. An unknown service name fails the test.
void fail_call(const std::string &name, int n, EFI_STATUS status);
// A hook runs instead of the service's own behaviour for every call while it
// is set; it returns the status. Hooks take the raw arguments of the service.
// (Set by tests that need full control, e.g. a GetMemoryMap that answers
// with a descriptor size of 0.) Scripts from fail_call() come first.
struct hooks {
  std::function<EFI_STATUS(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, uint32_t *)>
      get_memory_map;
  std::function<EFI_STATUS(EFI_HANDLE, UINTN)> exit_boot_services;
  std::function<EFI_STATUS(UINTN, UINTN, uint32_t, EFI_MEMORY_DESCRIPTOR *)>
      set_virtual_address_map;
  std::function<EFI_STATUS(const CHAR16 *, const EFI_GUID *, uint32_t *, UINTN *, void *)>
      get_variable;
  // Sees a pool block before it is freed (its bytes are poisoned after).
  std::function<EFI_STATUS(void *)> free_pool;
};
hooks &hook();
// A hook that returns this lets the service go on with its own behaviour
// (for example a hook that changes the map on the first ExitBootServices only).
constexpr EFI_STATUS run_own_behaviour = 0x7FFFFFFF;

// Memory. The map the firmware reports is the setup's map with every
// allocation carved out of its conventional region as a descriptor of the
// allocation's memory type (adjacent pieces of one type merged, runtime types
// with EFI_MEMORY_RUNTIME added to the region's attributes); the map key
// changes with every allocation and free.
//
// AllocatePages takes the highest fitting pages below 4 GiB (AllocateAnyPages)
// or at or below the given address (AllocateMaxAddress); both answer
// EFI_OUT_OF_RESOURCES when nothing fits. AllocateAddress answers EFI_NOT_FOUND
// unless every page is free conventional memory. Fresh pages and pool blocks
// are filled with 0xA5. FreePages may give back any part of allocated pages.
// A pool block has pages of its own: it starts 8 bytes into its first page
// (so it is 8-byte but not 16-byte aligned), and the 8 bytes before it and
// the rest of its last page after it are guard bytes, poisoned for
// AddressSanitizer and checked at FreePool and by check_ledger().
struct allocation {
  uint64_t address;
  uint64_t size;  // bytes (pages x 4096 for page allocations)
  uint32_t memory_type;
  bool pool;
};
// Live allocations made by the stub (also kept ones, not the test's own), in
// the order they were made; what remains of partly freed pages is listed
// piece by piece.
std::vector<allocation> outstanding();
// True when every byte of [address, address + size) lies in live allocations
// (pages, or the requested bytes of pool blocks), the stub's or the test's;
// a size of 0 asks about the byte at address.
bool is_allocated(uint64_t address, uint64_t size);
// Pages the test itself takes before the stub runs (not counted as leaks),
// at address, or at the highest free place below 4 GiB when address is 0.
// Changes the map key. Fails the test and returns null when the pages are not
// free conventional memory.
void *take_pages(uint64_t address, uint64_t pages, uint32_t memory_type = EfiBootServicesData);
// Declares that what the stub holds now (memory, not events) is meant to stay,
// for example what a successful boot leaves for the kernel: the ledger
// reports no leak for it. Call it after the stub has run; allocations made
// later are checked again.
void keep_outstanding();
// The map key GetMemoryMap reports now.
uint32_t map_key();

// Configuration tables (InstallConfigurationTable adds, replaces, removes).
// The array the system table points to is rebuilt on every change, so a
// stale ConfigurationTable pointer is a use after free.
void *config_table(const EFI_GUID &guid);
void add_config_table(const EFI_GUID &guid, void *table);
size_t config_table_count();

// Handles and protocols. Handles are listed by LocateHandle in the order
// they were made; the image handle comes first, then ConIn's and ConOut's.
constexpr EFI_GUID device_path_protocol_guid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
EFI_HANDLE new_handle();
// Installs (or replaces) one protocol interface on a handle. LocateDevicePath
// matches against the interfaces installed under device_path_protocol_guid.
void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
// The image's loaded-image protocol (installed on image_handle()); its
// DeviceHandle, FilePath, ImageBase and ImageSize are null until a test sets
// them. set_load_options() stores the UTF-16 units with a terminating zero
// unit unless terminate is false; set_load_options_raw() stores size bytes
// as they are. Either buffer is exactly as large as LoadOptionsSize.
EFI_LOADED_IMAGE_PROTOCOL *loaded_image();
void set_load_options(const std::u16string &units, bool terminate = true);
void set_load_options_raw(const void *data, uint32_t size);

// Variables for GetVariable. After ExitBootServices only variables with
// EFI_VARIABLE_RUNTIME_ACCESS (0x4) are found.
void set_variable(const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> data,
                  uint32_t attributes = 0x6);

// Runtime virtual map: whether SetVirtualAddressMap succeeded, and the
// descriptors it received (their first 40 bytes, one per descriptor size).
// A successful call clears the system table's console fields, as AAVMF does.
bool virtual_map_called();
const std::vector<EFI_MEMORY_DESCRIPTOR> &virtual_map_received();

// Consoles. console_text() is everything OutputString received, as UTF-8
// (surrogate pairs combined, also across calls; unpaired ones as U+FFFD);
// console_units() the raw UTF-16 units of each call. Calls with a scripted
// result capture nothing.
std::string console_text();
const std::vector<std::u16string> &console_units();
void clear_console();
// Key input: queued keys are delivered by WaitForEvent on ConIn's WaitForKey
// and ReadKeyStroke (EFI_NOT_READY when none is queued). WaitForEvent reports
// the first WaitForKey event while a key is queued, else the armed timer with
// the earliest trigger time (time passes at once); with neither it fails the
// test, since it would wait forever.
void queue_key(EFI_INPUT_KEY key);

// Boot services state: true once ExitBootServices succeeded; any boot service
// or console call after that fails the test and returns EFI_UNSUPPORTED.
bool boot_services_exited();

// What stub_handover_entry received. The host definition of
// stub_handover_entry records its registers and throws handed_over, which
// run_entry() catches.
struct handover {
  bool entered = false;
  uint32_t r0 = 0, r1 = 0, r2 = 0;
};
const handover &last_handover();
struct handed_over {};
// Calls uefi_image_entry(image_handle(), system_table()) and returns its
// status, or EFI_SUCCESS when it handed over (then last_handover().entered).
EFI_STATUS run_entry();

// Ledger check: fails the test (ADD_FAILURE) on each leaked allocation not
// kept by keep_outstanding(), on each event the stub did not close, and on
// guard bytes overwritten.
void check_ledger();

// Base fixture: resets the stub's globals and the firmware before each test
// and checks the ledger after it. Tests that need another setup call reset()
// themselves.
class firmware_test : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stub_state();
    reset();
  }
  void TearDown() override { check_ledger(); }
};

}  // namespace sim

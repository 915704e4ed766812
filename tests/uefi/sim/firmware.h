// A simulated UEFI firmware for the host tests of the stub.
//
// The tests are built for 32-bit x86, so the stub's records have the layout
// they have on the target. The simulated RAM is a reserved address range of
// the test process: every page the memory map lists below 4 GiB that is not
// reserved for MMIO is backed by real memory at that very address, so what
// the stub writes through the addresses it computes is really written and
// checked. Pages that are not allocated are inaccessible: a write outside an
// allocation faults at once.
//
// Every boot-service and runtime-service call is recorded in order. The page
// and pool ledger fails the running test on a double free, a free of memory
// never handed out, a pool block whose guard bytes were overwritten, and (at
// the end of each test, see firmware_test) on a leak. Any call can be given a
// scripted result.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "uefi/efi_console.h"
#include "uefi/efi_loaded_image.h"
#include "uefi/efi_system_table.h"

namespace sim {

// One region of the firmware's memory map, in the order the map lists it.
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

struct setup {
  // Default: a 512 MiB bank of conventional memory at 0x40000000 after a
  // boot-services region, as a board like QEMU's virt has.
  std::vector<region> map;
  uint32_t descriptor_size = 48;
  uint32_t descriptor_version = 1;
  bool console_out = true;  // ConOut present
  bool console_in = true;   // ConIn present
  cpu_state cpu;
};

// The default setup (see above).
setup default_setup();

// One recorded firmware call: the service name as in the UEFI tables
// ("AllocatePages", "GetMemoryMap", "OutputString", ...), its arguments widened
// to 64 bits in call order (pointers as addresses), and the status returned.
struct call {
  std::string name;
  std::vector<uint64_t> args;
  EFI_STATUS status;
};

// Builds a fresh firmware: system table, boot and runtime services, consoles,
// memory map and simulated RAM. Forgets everything of the previous firmware.
void reset(const setup &s = default_setup());
EFI_SYSTEM_TABLE *system_table();
EFI_HANDLE image_handle();
cpu_state &cpu();

// Call log.
const std::vector<call> &calls();
std::vector<call> calls_named(const std::string &name);
void clear_calls();

// Scripting. The nth (1-based) call of the service returns status without
// doing anything; n = 0 means every call from now on.
void fail_call(const std::string &name, int n, EFI_STATUS status);
// A hook runs instead of the service's own behaviour for every call while it
// is set; it returns the status. Hooks take the raw arguments of the service.
// (Set by tests that need full control, e.g. a GetMemoryMap that answers
// with a descriptor size of 0.)
struct hooks {
  std::function<EFI_STATUS(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, uint32_t *)>
      get_memory_map;
  std::function<EFI_STATUS(EFI_HANDLE, UINTN)> exit_boot_services;
  std::function<EFI_STATUS(UINTN, UINTN, uint32_t, EFI_MEMORY_DESCRIPTOR *)> set_virtual_address_map;
  std::function<EFI_STATUS(const CHAR16 *, const EFI_GUID *, uint32_t *, UINTN *, void *)>
      get_variable;
};
hooks &hook();

// Memory. The map the firmware reports is the setup's map with every
// allocation carved out of its region as a descriptor of the allocation's
// memory type; the map key changes with every allocation and free.
struct allocation {
  uint64_t address;
  uint64_t size;  // bytes (pages x 4096 for page allocations)
  uint32_t memory_type;
  bool pool;
};
std::vector<allocation> outstanding();  // live allocations made by the stub
bool is_allocated(uint64_t address, uint64_t size);
// Pages the test itself takes before the stub runs (not counted as leaks).
void *take_pages(uint64_t address, uint64_t pages, uint32_t memory_type = EfiBootServicesData);
// Declares that what the stub still holds is meant to stay (for example what
// a successful boot leaves for the kernel); the ledger then reports no leak.
void keep_outstanding();
// Releases everything the stub holds without recording calls (end of a test
// that kept memory on purpose).
uint32_t map_key();

// Configuration tables (InstallConfigurationTable adds, replaces, removes).
void *config_table(const EFI_GUID &guid);
void add_config_table(const EFI_GUID &guid, void *table);
size_t config_table_count();

// Handles and protocols.
EFI_HANDLE new_handle();
void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
// The image's loaded-image protocol (installed on image_handle()); options are
// given as UTF-8 and stored as UTF-16, with a terminating zero unit unless
// terminate is false.
EFI_LOADED_IMAGE_PROTOCOL *loaded_image();
void set_load_options(const std::u16string &units, bool terminate = true);
void set_load_options_raw(const void *data, uint32_t size);

// Variables for GetVariable.
void set_variable(const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> data,
                  uint32_t attributes = 0x6);

// Consoles. console_text() is everything OutputString received, as UTF-8;
// console_units() the raw UTF-16 units of each call.
std::string console_text();
const std::vector<std::u16string> &console_units();
void clear_console();
// Key input: queued keys are delivered by WaitForEvent on ConIn's WaitForKey
// and ReadKeyStroke; with no key queued WaitForEvent reports the timer.
void queue_key(EFI_INPUT_KEY key);

// Boot services state: true once ExitBootServices succeeded; any boot service
// called after that fails the test.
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

// Ledger check: fails the test (ADD_FAILURE) on each leak unless
// keep_outstanding() was called, and on guard bytes overwritten.
void check_ledger();

// Base fixture: resets the firmware before each test and checks the ledger
// after it. Tests that need another setup call reset() themselves.
class firmware_test : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { check_ledger(); }
};

}  // namespace sim

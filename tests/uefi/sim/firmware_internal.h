// State shared by the parts of the simulated firmware (firmware.cpp, memory.cpp,
// console.cpp, protocols.cpp). Not for tests: they use firmware.h.
#pragma once

#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"

namespace sim::detail {

constexpr uint64_t page_size = 4096;
constexpr uint64_t four_gib = 0x100000000ull;

// One run of allocated pages: a page allocation (or what is left of one), a
// pool block with its own pages, or pages the test took.
struct block {
  uint64_t start;
  uint64_t pages;
  uint32_t memory_type;
  bool by_test;
  bool kept;
  bool pool;
  uint64_t pool_address;  // pool blocks: the address handed out
  uint64_t pool_size;     // pool blocks: the bytes asked for
  uint64_t sequence;      // order of allocation, for outstanding()
  std::string origin;     // the call that made it, for leak reports
};

struct event {
  uint32_t type;
  bool wait_for_key;
  bool armed;
  uint32_t timer_type;
  uint64_t trigger_time;
  std::string origin;
};

struct handle_record {
  std::vector<std::pair<EFI_GUID, void *>> protocols;
};

struct open_record {
  EFI_HANDLE handle;
  EFI_GUID guid;
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  uint32_t attributes;
};

struct script {
  std::string name;
  uint64_t target;  // the count of calls of name at which it fires; 0: every later call
  uint64_t after;   // count when fail_call() was made
  EFI_STATUS status;
};

struct variable {
  std::u16string name;
  EFI_GUID guid;
  std::vector<uint8_t> data;
  uint32_t attributes;
};

struct firmware {
  setup config;
  cpu_state cpu;

  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot_services{};
  EFI_RUNTIME_SERVICES runtime_services{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::unique_ptr<uint8_t[]> load_options;

  std::vector<call> log;
  std::map<std::string, uint64_t> call_counts;
  std::vector<script> scripts;
  hooks hook;
  uint64_t call_sequence = 0;

  // Memory.
  std::map<uint64_t, block> blocks;                        // by start address
  std::vector<std::pair<uint64_t, uint64_t>> freed_pages;  // [start, end) ever freed
  std::set<uint64_t> freed_pool;                           // pool addresses ever freed
  uint64_t allocation_sequence = 0;
  uint32_t key = 1;

  std::vector<EFI_CONFIGURATION_TABLE> tables;

  std::vector<std::unique_ptr<handle_record>> handles;
  std::vector<open_record> opens;
  EFI_HANDLE image = nullptr;
  EFI_HANDLE con_in_handle = nullptr;
  EFI_HANDLE con_out_handle = nullptr;

  std::map<EFI_EVENT, std::unique_ptr<event>> events;
  EFI_EVENT wait_for_key = nullptr;
  std::deque<EFI_INPUT_KEY> keys;

  std::vector<std::u16string> console;

  std::vector<variable> variables;

  bool exited = false;
  bool virtual_map_set = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map;
};

firmware &fw();

inline uint64_t address_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }
std::string hex(uint64_t value);
std::string guid_text(const EFI_GUID &guid);
std::string memory_type_name(uint32_t type);

// The record of one service call. Construct it at the top of the service:
// it appends the call to the log. intercepted() is true when the call must
// not run its own behaviour (a script fires, or boot services are gone for a
// boot service); status() is then what to return. finish() stores and
// returns the status.
enum class service_kind { boot, runtime, console };
class service_call {
 public:
  service_call(const char *name, std::initializer_list<uint64_t> args,
               service_kind kind = service_kind::boot);
  void input(uint64_t value);
  void guid(const EFI_GUID *guid);
  void text(const CHAR16 *text);
  bool intercepted() const { return intercepted_; }
  EFI_STATUS status() const { return status_; }
  EFI_STATUS finish(EFI_STATUS status);
  // "AllocatePool call 3": for messages and leak reports.
  std::string origin() const;

 private:
  size_t index_;
  uint64_t sequence_;
  bool intercepted_ = false;
  EFI_STATUS status_ = EFI_SUCCESS;
};

// memory.cpp
// Gives the simulated RAM of the current firmware back to the process.
void release_memory();
// Reserves the simulated RAM of the current setup.
void build_memory();
void install_memory_services(EFI_BOOT_SERVICES &bs);
// A pool block of the firmware's own making (LocateHandleBuffer), counted in
// the ledger as the stub's; null when memory ran out.
void *firmware_pool(uint32_t memory_type, uint64_t size, const std::string &origin);
void check_memory_ledger();

// console.cpp
void install_console_services(EFI_BOOT_SERVICES &bs);
void check_event_ledger();

// protocols.cpp
void reset_handles();
void install_protocol_services(EFI_BOOT_SERVICES &bs);

}  // namespace sim::detail

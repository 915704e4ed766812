/*
 * Answers boot service calls with heap blocks or, for pages requested by address, with bare ledger
 * entries, and records what is handed out in pool and pages. A wrong release aborts at the call, a
 * leak at the end of the input. A target calls reset_firmware first, then sets knobs and adds its
 * own services, runs the code under test and finishes with check_nothing_held. Successful
 * allocations and releases advance generation, which doubles as the memory map key. Broken rules
 * end in fail, which does not return.
 */
#include "tests/uefi/fuzz/fuzz_firmware.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <unordered_map>
#include <vector>

#include "tests/uefi/sim/stub_state.h"
#include "uefi/cpu_registers.h"
#include "uefi/efi/efi_console.h"
#include "uefi/system_table.h"

namespace fuzz {

firmware_knobs knobs;
EFI_SYSTEM_TABLE system_table;
EFI_BOOT_SERVICES boot_services_table;
EFI_RUNTIME_SERVICES runtime_services_table;
bool boot_services_exited = false;

namespace {

// Larger requests fail as a firmware without that much free memory would:
// the fuzzer's memory limit must not be what ends an input.
constexpr UINTN pool_limit = 1 << 20;
// 4 MiB, applied only to runs that get real memory; a run requested by address costs one ledger
// entry and may be far larger.
constexpr uint64_t backed_pages_limit = 4 << 20;
constexpr uint64_t four_gib = 0x100000000ull;

struct pool_block {
  UINTN size;
  uint32_t type;
};

// A run of pages the stub holds. Pages given by address are not backed:
// placement never touches them. The others are one aligned block each.
struct page_run {
  uint64_t start;
  uint64_t bytes;
  void *backing;
};

std::unordered_map<const void *, pool_block> pool;
std::vector<page_run> pages;
uint32_t pool_calls = 0;
uint32_t page_calls = 0;
uint32_t address_calls = 0;
// Not reset between inputs; only a change of the value matters, since a key is compared with the
// current one.
UINTN generation = 0;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_out;

void refuse_after_exit(const char *service) {
  if (boot_services_exited) fail("%s called after ExitBootServices", service);
}

EFI_STATUS allocate_pool(uint32_t pool_type, UINTN size, void **buffer) {
  refuse_after_exit("AllocatePool");
  // The counter moves before the size is looked at, so oversized requests also count towards
  // fail_pool_at.
  if (++pool_calls == knobs.fail_pool_at || size > pool_limit) return EFI_OUT_OF_RESOURCES;
  void *block = malloc(size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  pool[block] = {size, pool_type};
  generation++;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS free_pool(void *buffer) {
  refuse_after_exit("FreePool");
  // The ledger is consulted before free, so a null pointer, a second release or an address inside
  // a block aborts here with a message.
  if (pool.erase(buffer) == 0) fail("FreePool(%p) of a block not held", buffer);
  free(buffer);
  generation++;
  return EFI_SUCCESS;
}

// Ranges are half-open, so neighbours do not collide: with 0x1000+0x1000 held, a request starting
// at 0x2000 is still free.
bool overlaps_held(uint64_t start, uint64_t bytes) {
  for (const page_run &r : pages) {
    if (start < r.start + r.bytes && r.start < start + bytes) return true;
  }
  return false;
}

EFI_STATUS allocate_pages(uint32_t type, uint32_t, UINTN count, EFI_PHYSICAL_ADDRESS *memory) {
  refuse_after_exit("AllocatePages");
  if (++page_calls == knobs.fail_pages_at) return EFI_OUT_OF_RESOURCES;
  if (count == 0) return EFI_INVALID_PARAMETER;
  // Widened before the multiplication: 0x100000 pages of 4 KiB are 4 GiB, which would wrap to 0 in
  // 32 bits.
  const uint64_t bytes = uint64_t{count} * EFI_PAGE_SIZE;
  if (type == AllocateAddress) {
    const uint64_t start = *memory;
    if (start % EFI_PAGE_SIZE != 0 || start + bytes > four_gib) {
      fail("AllocateAddress of %u pages at 0x%llx: not page-aligned or past 4 GiB", count,
           static_cast<unsigned long long>(start));
    }
    // Numbered from 0 and advanced by refused requests too: refuse_addresses of 5 refuses the
    // first and third. The n < 32 test keeps the shift within the width of the mask; later
    // requests fail only on overlap.
    const uint32_t n = address_calls++;
    if ((n < 32 && (knobs.refuse_addresses >> n & 1) != 0) || overlaps_held(start, bytes)) {
      return EFI_NOT_FOUND;
    }
    pages.push_back({start, bytes, nullptr});
    generation++;
    return EFI_SUCCESS;
  }
  if (type != AllocateAnyPages && type != AllocateMaxAddress) return EFI_INVALID_PARAMETER;
  if (bytes > backed_pages_limit) return EFI_OUT_OF_RESOURCES;
  void *block = aligned_alloc(EFI_PAGE_SIZE, bytes);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  const uint64_t start = reinterpret_cast<uintptr_t>(block);
  // The caller's limit is the highest address the run may include, hence the last byte is
  // compared: one page at 0x1FF000 satisfies a limit of 0x1FFFFF.
  if (type == AllocateMaxAddress && start + bytes - 1 > *memory) {
    free(block);
    return EFI_OUT_OF_RESOURCES;
  }
  pages.push_back({start, bytes, block});
  generation++;
  *memory = start;
  return EFI_SUCCESS;
}

// The range must lie inside a single run; one that spans two adjacent runs counts as not held and
// aborts.
EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN count) {
  refuse_after_exit("FreePages");
  if (count == 0) return EFI_INVALID_PARAMETER;
  const uint64_t start = memory;
  const uint64_t bytes = uint64_t{count} * EFI_PAGE_SIZE;
  for (size_t i = 0; i < pages.size(); i++) {
    // A copy, because the erase below would invalidate a reference while the start, size and
    // backing are still needed.
    const page_run r = pages[i];
    if (start < r.start || start + bytes > r.start + r.bytes) continue;
    if (r.backing != nullptr) {
      // The stub gives back what it read files into whole; the fake keeps
      // such pages as one block, so releasing some of them is a call it never makes.
      if (start != r.start || bytes != r.bytes) {
        fail("FreePages(0x%llx, %u) releases some pages of the backed run 0x%llx+0x%llx",
             static_cast<unsigned long long>(start), count,
             static_cast<unsigned long long>(r.start), static_cast<unsigned long long>(r.bytes));
      }
      free(r.backing);
    }
    pages.erase(pages.begin() + static_cast<ptrdiff_t>(i));
    // What remains on either side goes back as separate runs: releasing one page at 0x11000 from
    // 0x10000+0x4000 leaves 0x10000+0x1000 and 0x12000+0x2000.
    if (r.backing == nullptr) {
      if (start > r.start) pages.push_back({r.start, start - r.start, nullptr});
      if (start + bytes < r.start + r.bytes) {
        pages.push_back({start + bytes, r.start + r.bytes - (start + bytes), nullptr});
      }
    }
    generation++;
    return EFI_SUCCESS;
  }
  fail("FreePages(0x%llx, %u) of pages not held", static_cast<unsigned long long>(start), count);
}

EFI_STATUS no_protocol(const EFI_GUID *, void *, void **) { return EFI_NOT_FOUND; }
EFI_STATUS no_handle_protocol(EFI_HANDLE, const EFI_GUID *, void **) { return EFI_UNSUPPORTED; }

// Reads the text to its end, so that an unterminated one is a sanitizer report.
EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  refuse_after_exit("OutputString");
  // Volatile, so that the compiler cannot drop the reads whose only purpose is to touch each unit.
  volatile CHAR16 unit = 0;
  for (const CHAR16 *p = text; *p != 0; p++) unit = *p;
  (void)unit;
  return EFI_SUCCESS;
}

}  // namespace

uint8_t take8(input_reader &in) { return in.at < in.size ? in.data[in.at++] : 0; }
uint16_t take16(input_reader &in) { return static_cast<uint16_t>(take8(in) | take8(in) << 8); }
uint32_t take32(input_reader &in) { return take16(in) | static_cast<uint32_t>(take16(in)) << 16; }
uint64_t take64(input_reader &in) { return take32(in) | static_cast<uint64_t>(take32(in)) << 32; }

// The ledger itself is not cleared here: it is empty because check_nothing_held returned for the
// previous input, and it aborts otherwise.
void reset_firmware() {
  reset_stub_state();
  knobs = {};
  pool_calls = 0;
  page_calls = 0;
  address_calls = 0;
  boot_services_exited = false;

  // Clears services a target installed for the previous input, so targets must set theirs after
  // this call; entries not assigned below stay null.
  boot_services_table = {};
  boot_services_table.AllocatePages = allocate_pages;
  boot_services_table.FreePages = free_pages;
  boot_services_table.AllocatePool = allocate_pool;
  boot_services_table.FreePool = free_pool;
  boot_services_table.HandleProtocol = no_handle_protocol;
  boot_services_table.LocateProtocol = no_protocol;
  runtime_services_table = {};
  console_out = {};
  console_out.OutputString = output_string;

  system_table = {};
  system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table.ConOut = &console_out;
  system_table.RuntimeServices = &runtime_services_table;
  system_table.BootServices = &boot_services_table;
  firmware_system_table = &system_table;
}

void check_nothing_held() {
  if (pool.empty() && pages.empty()) return;
  for (const auto &[block, b] : pool) {
    fprintf(stderr, "leaked pool block %p of %u bytes (type %u)\n", block, b.size, b.type);
  }
  for (const page_run &r : pages) {
    fprintf(stderr, "leaked pages 0x%llx+0x%llx\n", static_cast<unsigned long long>(r.start),
            static_cast<unsigned long long>(r.bytes));
  }
  fail("%zu pool blocks and %zu page runs still held after the input", pool.size(), pages.size());
}

UINTN memory_map_key() { return generation; }

int64_t pool_block_size(const void *block) {
  const auto found = pool.find(block);
  return found == pool.end() ? -1 : found->second.size;
}

// An address that is not the start of a held block yields ~0u.
uint32_t pool_block_type(const void *block) {
  const auto found = pool.find(block);
  return found == pool.end() ? ~0u : found->second.type;
}

// As in free_pages, one run must contain the whole range. With backed set, a run granted by
// address is refused, as it has no memory to read.
bool pages_held(uint64_t address, uint64_t bytes, bool backed) {
  for (const page_run &r : pages) {
    if (address >= r.start && address + bytes <= r.start + r.bytes) {
      return !backed || r.backing != nullptr;
    }
  }
  return false;
}

void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("fuzz firmware: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  // Aborting lets libFuzzer catch the signal and save the input that led here.
  abort();
}

}  // namespace fuzz

// The seams of the stub's library that these targets never reach: the
// hand-over to the boot image, the division hook, and the processor registers
// of a firmware that runs the stub in SVC mode, MMU and caches on, with LPAE.
extern "C" [[noreturn]] void stub_handover_entry(uint32_t, uint32_t, uint32_t) {
  fuzz::fail("hand-over");
}
// Relies on fail not returning to keep its own noreturn promise.
extern "C" [[noreturn]] void report_division_by_zero() { fuzz::fail("division by zero"); }
uint32_t read_cpsr() { return 0x600001D3; }
uint32_t read_sctlr() { return 0x30C5187D; }
uint32_t read_hsctlr() { return 0; }
uint32_t read_id_mmfr0() { return 0x10201105; }

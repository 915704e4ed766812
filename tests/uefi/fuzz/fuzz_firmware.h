// The fake firmware that the stub's fuzz targets share: a system table with
// boot services whose pool blocks and pages are separate malloc'd blocks of
// exactly the size asked for, a ledger of what the stub holds, and a console
// that takes any text. Targets fill in the services their parsers reach.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/efi/efi_system_table.h"

namespace fuzz {

// Reads fixed-width little-endian fields from the front of a fuzz input; past
// its end every byte reads as 0.
struct input_reader {
  const uint8_t *data;
  size_t size;
  size_t at;
};
uint8_t take8(input_reader &in);
uint16_t take16(input_reader &in);
uint32_t take32(input_reader &in);
uint64_t take64(input_reader &in);

// What a target may change in the firmware's answers for one input.
struct firmware_knobs {
  uint32_t fail_pool_at;      // the nth AllocatePool fails (1 is the first; 0 never)
  uint32_t fail_pages_at;     // the nth AllocatePages fails
  uint32_t refuse_addresses;  // bit n: the nth AllocateAddress request is refused
};
extern firmware_knobs knobs;

// The tables the stub reaches through firmware_system_table.
extern EFI_SYSTEM_TABLE system_table;
extern EFI_BOOT_SERVICES boot_services_table;
extern EFI_RUNTIME_SERVICES runtime_services_table;

// Before each input: the stub's globals back at their load-time values, fresh
// tables with the shared services, knobs cleared, the ledger empty.
void reset_firmware();

// After each input, once the target has released what the stub handed it:
// aborts, listing them, when pool blocks or pages are still held.
void check_nothing_held();

// Set by a target's ExitBootServices: from then on only GetMemoryMap and
// ExitBootServices may be called, and any other service aborts.
extern bool boot_services_exited;

// Changes with every allocation and release, as a map key does.
UINTN memory_map_key();

// Bytes of the pool block that starts at block, or -1 when no block starts there.
int64_t pool_block_size(const void *block);
uint32_t pool_block_type(const void *block);

// True when the pages are held (inside one run the stub was given) and, for
// pages the fake backs with memory, that memory is there to be used.
bool pages_held(uint64_t address, uint64_t bytes, bool backed);

// Prints the message and aborts: a broken promise of the stub.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fuzz

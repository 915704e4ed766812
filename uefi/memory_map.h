// Snapshots of the firmware's memory map while boot services run.
#pragma once

#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_types.h"

// Descriptor slots that a snapshot's buffer always keeps free after the map:
// the exit of boot services fetches the map again into the same buffer, at a
// moment when it may not allocate.
constexpr UINTN map_spare_slots = 8;

// Where a snapshot leaves its results. The caller owns the record and the six
// variables it points to; desc_ver and map_key may be null, the others not.
struct memory_map_request {
  EFI_MEMORY_DESCRIPTOR **map;  // the pool buffer holding the descriptors
  UINTN *map_size;              // bytes of descriptors the firmware wrote
  UINTN *desc_size;             // descriptor size the firmware reported
  uint32_t *desc_ver;           // descriptor version (success only)
  UINTN *map_key;               // map key (success only)
  UINTN *buff_size;             // bytes allocated for the buffer now held
};
static_assert(sizeof(memory_map_request) == 24);
static_assert(offsetof(memory_map_request, map) == 0);
static_assert(offsetof(memory_map_request, map_size) == 4);
static_assert(offsetof(memory_map_request, desc_size) == 8);
static_assert(offsetof(memory_map_request, desc_ver) == 12);
static_assert(offsetof(memory_map_request, map_key) == 16);
static_assert(offsetof(memory_map_request, buff_size) == 20);

// Fetches the memory map into a new EfiLoaderData pool buffer that leaves at
// least map_spare_slots descriptors free behind the map, growing the buffer
// by map_spare_slots descriptors until it does.
//
// EFI_SUCCESS: the caller owns the buffer in *map and gives it back with
// FreePool; *map_size, *desc_size and *buff_size hold the map's geometry,
// which map_walkable accepts; *desc_ver and *map_key (where given) the
// firmware's version and key.
// Failure: the status of a failed AllocatePool or GetMemoryMap (other than
// EFI_BUFFER_TOO_SMALL), or EFI_UNSUPPORTED when the firmware reports a map
// that map_walkable refuses, or asks for a buffer that would pass the 32-bit
// space. No buffer is held then and *map is not written. Prints nothing.
EFI_STATUS snapshot_memory_map(const memory_map_request *request);

// Whether map_size bytes of descriptors in a buffer of buff_size bytes can be
// walked in steps of desc_size: at least sizeof(EFI_MEMORY_DESCRIPTOR) and a
// multiple of 4 (descriptors are copied out, so word alignment is enough), a
// whole number of descriptors, and no more bytes than the buffer holds.
// Every walk of a map from the firmware is made only after this test.
bool map_walkable(UINTN map_size, UINTN desc_size, UINTN buff_size);

// The descriptor offset bytes into map, copied out: at a descriptor size that
// is only a multiple of 4 its 64-bit fields are not 8-byte aligned.
EFI_MEMORY_DESCRIPTOR read_descriptor(const EFI_MEMORY_DESCRIPTOR *map, UINTN offset);

// Stores the VirtualStart of the descriptor offset bytes into map.
void write_virtual_start(EFI_MEMORY_DESCRIPTOR *map, UINTN offset, uint64_t virtual_start);

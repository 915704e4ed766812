// The random seed handed to the kernel as a configuration table: fresh bytes
// from the firmware's random number generator, followed by the seed of an
// earlier table that a boot loader may have installed.
#pragma once

#include "uefi/efi/efi_rng.h"
#include "uefi/efi/efi_types.h"

// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
constexpr EFI_GUID random_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

constexpr uint32_t random_seed_fresh_bytes = 32;
constexpr uint32_t random_seed_carried_max = 512;

// The table's layout: size is the number of seed bytes that follow.
struct random_seed_record {
  uint32_t size;
  uint8_t bits[];
};
static_assert(offsetof(random_seed_record, bits) == 4);

// Publishes a new random_seed_record (EfiACPIReclaimMemory pool, left for the
// kernel): 32 bytes from GetRNG (EFI_RNG_ALGORITHM_RAW, or the default
// algorithm when the firmware does not offer that), then the seed of an
// earlier table of the same GUID when it holds at most 512 bytes; that
// earlier table is then wiped and freed. Without an RNG protocol nothing
// happens. A failure after the allocation zeroes the new record before it is
// freed and leaves the earlier table installed; it prints level 4 warnings
// ("WARNING: Failed to allocate memory for RNG seed.", "WARNING: Failed to
// obtain seed from EFI_RNG_PROTOCOL", then "WARNING: Retaining
// bootloader-supplied seed only" without a line end when there is an earlier
// table). Returns the failing call's status, else EFI_SUCCESS.
EFI_STATUS publish_random_seed();

// Where the virtual window of the runtime regions starts: fixed, or drawn at
// random only when the option flags and the firmware's properties allow it.
// Runs after the firmware properties are read and before the
// memory-reservation table.
#pragma once

#include "uefi/efi/efi_types.h"

// Start of the runtime regions' virtual window when it is not drawn.
constexpr uint64_t default_runtime_virtual_base = 0x20000000;

// A drawn start lies below default_runtime_virtual_base +
// runtime_virtual_base_slots x 2 MiB.
constexpr uint32_t runtime_virtual_base_slots = 1016;

// First virtual address given to runtime regions; every build of the runtime
// map during the exit of boot services starts from it.
// default_runtime_virtual_base at load; final after
// choose_runtime_virtual_base.
extern uint64_t runtime_virtual_base;

// size random bytes into buffer from the firmware's EFI_RNG_PROTOCOL, by its
// default algorithm. Returns LocateProtocol's status when it fails (buffer
// untouched), else GetRNG's status: EFI_SUCCESS when the bytes were written.
// Prints nothing.
EFI_STATUS read_rng_bytes(UINTN size, void *buffer);

// Leaves runtime_virtual_base unchanged while
// boot_option_flags.no_random_placement or runtime_data_nx_flag is set (then
// no random bytes are asked for), and when read_rng_bytes fails. Otherwise
// takes 4 random bytes as a little-endian r and sets runtime_virtual_base to
// default_runtime_virtual_base + ((r x runtime_virtual_base_slots) >> 11):
// the fraction r / 2^32 of runtime_virtual_base_slots x 2 MiB. Prints nothing.
void choose_runtime_virtual_base();

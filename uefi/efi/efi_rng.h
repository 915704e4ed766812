// The random number generator protocol: random bytes from the firmware's
// entropy source, by its default algorithm unless one is named.
#pragma once

#include "uefi/efi/efi_types.h"

// 3152bca5-eade-433d-862e-c01cdc291f44
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};

// An algorithm is named by its GUID.
typedef EFI_GUID EFI_RNG_ALGORITHM;

// The raw entropy source, without a deterministic generator after it.
// e43176d7-b6e8-4827-b784-7ffdc4b68561
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

struct EFI_RNG_PROTOCOL;

// The GUIDs of the algorithms the instance offers; EFI_BUFFER_TOO_SMALL with
// the size needed when rng_algorithm_list_size is too small.
typedef EFI_STATUS (*EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *self, UINTN *rng_algorithm_list_size,
                                       EFI_RNG_ALGORITHM *rng_algorithm_list);

// rng_value_length random bytes into rng_value; a null rng_algorithm asks for
// the firmware's default algorithm.
typedef EFI_STATUS (*EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *self,
                                      const EFI_RNG_ALGORITHM *rng_algorithm,
                                      UINTN rng_value_length, uint8_t *rng_value);

struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetInfo) == 0);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8);

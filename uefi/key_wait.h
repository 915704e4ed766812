// The key wait of the graphics mode listing: one key stroke on ConIn, or a
// time-out. Its timer event is the only asynchronous object of the stub.
#pragma once

#include "uefi/efi/efi_console.h"
#include "uefi/efi/efi_types.h"

// Waits for one key stroke on ConIn for at most microseconds: EFI_SUCCESS with
// the key stored, EFI_TIMEOUT when the time ran out (key untouched),
// EFI_UNSUPPORTED without ConIn (no event created), or the status of the
// first failing call among CreateEvent, SetTimer, WaitForEvent and
// ReadKeyStroke. The timer event is closed on every return after it was
// created. Prints nothing.
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);

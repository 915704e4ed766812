/*
 * Draws the start of the runtime window from four firmware random bytes, keeping the default
 * whenever drawing is ruled out or fails.
 */
#include "uefi/runtime_virtual_base.h"

#include "uefi/boot_options.h"
#include "uefi/efi/efi_rng.h"
#include "uefi/firmware_properties.h"
#include "uefi/system_table.h"

uint64_t runtime_virtual_base = default_runtime_virtual_base;

EFI_STATUS read_rng_bytes(UINTN size, void *buffer) {
  void *interface;
  const EFI_STATUS status =
      boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  if (status != EFI_SUCCESS) return status;
  EFI_RNG_PROTOCOL *rng = static_cast<EFI_RNG_PROTOCOL *>(interface);
  return rng->GetRNG(rng, nullptr, size, static_cast<uint8_t *>(buffer));
}

void choose_runtime_virtual_base() {
  if (boot_option_flags.no_random_placement != 0 || runtime_data_nx_flag != 0) return;

  uint8_t bytes[4];
  if (read_rng_bytes(sizeof(bytes), bytes) != EFI_SUCCESS) return;
  // The top byte is cast before its shift because a promoted int could overflow into the sign bit.
  const uint32_t r =
      bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  // 2 MiB is 2^21: (r / 2^32) x slots x 2^21 = (r x slots) / 2^11.
  const uint32_t offset =
      static_cast<uint32_t>((static_cast<uint64_t>(r) * runtime_virtual_base_slots) >> 11);
  // For r = 0x80000000 the offset is 0x3F800000 and the base 0x5F800000; the largest r gives
  // 0x7EFFFFFF, so the offset fits 32 bits.
  runtime_virtual_base = default_runtime_virtual_base + offset;
}

/*
 * Builds one pool block from fresh firmware random bytes and an acceptable earlier seed, then
 * installs it as the configuration table. The earlier block is only read until that install
 * succeeds, so a failure can drop the new block and leave the old table in force.
 */
#include "uefi/random_seed.h"

#include "uefi/console.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_rng.h"
#include "uefi/system_table.h"

namespace {

// Seed material never goes back to the firmware without being wiped.
void wipe_and_free(random_seed_record *record, uint32_t bytes) {
  qv::memset(record, 0, bytes);
  boot_services()->FreePool(record);
}

EFI_STATUS warn_failure(const char *warning, bool earlier, EFI_STATUS status) {
  console_message(warning);
  if (earlier) console_message(LEVEL_WARNING "WARNING: Retaining bootloader-supplied seed only");
  return status;
}

}  // namespace

EFI_STATUS publish_random_seed() {
  EFI_BOOT_SERVICES *bs = boot_services();
  void *interface = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  if (status != EFI_SUCCESS) return status;
  EFI_RNG_PROTOCOL *rng = static_cast<EFI_RNG_PROTOCOL *>(interface);

  auto *earlier =
      static_cast<random_seed_record *>(find_configuration_table(random_seed_table_guid));
  // No earlier table and one above 512 bytes both give 0, and then the earlier block is neither
  // copied nor wiped below. An earlier size of 64 makes the record 4 + 32 + 64 = 100 bytes.
  const uint32_t carried =
      earlier != nullptr && earlier->size <= random_seed_carried_max ? earlier->size : 0;
  const uint32_t record_bytes = sizeof(random_seed_record) + random_seed_fresh_bytes + carried;

  void *block = nullptr;
  status = bs->AllocatePool(EfiACPIReclaimMemory, record_bytes, &block);
  if (status != EFI_SUCCESS) {
    return warn_failure(LEVEL_WARNING "WARNING: Failed to allocate memory for RNG seed.\n",
                        earlier != nullptr, status);
  }
  auto *record = static_cast<random_seed_record *>(block);

  status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, random_seed_fresh_bytes, record->bits);
  if (status == EFI_UNSUPPORTED) {
    status = rng->GetRNG(rng, nullptr, random_seed_fresh_bytes, record->bits);
  }
  if (status == EFI_SUCCESS) {
    record->size = random_seed_fresh_bytes + carried;
    if (carried > 0) qv::memcpy(record->bits + random_seed_fresh_bytes, earlier->bits, carried);
    status = bs->InstallConfigurationTable(&random_seed_table_guid, record);
  }
  // Catches a failed GetRNG and a failed install alike; after the latter the block already holds
  // the whole seed, hence the wipe.
  if (status != EFI_SUCCESS) {
    wipe_and_free(record, record_bytes);
    return warn_failure(LEVEL_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n",
                        earlier != nullptr, status);
  }

  // Must stay after the install: until then the configuration table still points at the earlier
  // block.
  if (carried > 0) {
    qv::memset(earlier->bits, 0, carried);
    bs->FreePool(earlier);
  }
  return EFI_SUCCESS;
}

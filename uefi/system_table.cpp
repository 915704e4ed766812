/*
 * Keeps the firmware's table pointer, tests a table's signature and searches the configuration
 * tables; the search dereferences the pointer untested, so it must be set first.
 */
#include "uefi/system_table.h"

EFI_SYSTEM_TABLE *firmware_system_table = nullptr;

bool system_table_signature_valid(const EFI_SYSTEM_TABLE *table) {
  const uint64_t signature = table->Hdr.Signature;
  return static_cast<uint32_t>(signature >> 32) ==
             static_cast<uint32_t>(EFI_SYSTEM_TABLE_SIGNATURE >> 32) &&
         static_cast<uint32_t>(signature) == static_cast<uint32_t>(EFI_SYSTEM_TABLE_SIGNATURE);
}

void *find_configuration_table(EFI_GUID guid) {
  // As int32_t a count of 0x80000000 turns negative, so the loop body never runs.
  const int32_t count = static_cast<int32_t>(firmware_system_table->NumberOfTableEntries);
  const EFI_CONFIGURATION_TABLE *entries = firmware_system_table->ConfigurationTable;
  for (int32_t i = 0; i < count; i++) {
    if (guid_equal(entries[i].VendorGuid, guid)) return entries[i].VendorTable;
  }
  return nullptr;
}

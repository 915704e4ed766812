// The firmware's system table, through which every step of the stub reaches
// boot services, runtime services, the consoles and the configuration tables.
#pragma once

#include "uefi/efi/efi_system_table.h"

// Set first thing in the entry, before the signature test; null before.
extern EFI_SYSTEM_TABLE *firmware_system_table;

// True when the table's 64-bit signature is EFI_SYSTEM_TABLE_SIGNATURE, both
// 32-bit halves compared; nothing else of the header is tested.
bool system_table_signature_valid(const EFI_SYSTEM_TABLE *table);

// VendorTable of the first configuration-table entry whose VendorGuid equals
// guid (byte-wise), or null. A NumberOfTableEntries of 0, or one with its top
// bit set, returns null without reading the array.
void *find_configuration_table(EFI_GUID guid);

// The boot services of firmware_system_table.
inline EFI_BOOT_SERVICES *boot_services() { return firmware_system_table->BootServices; }

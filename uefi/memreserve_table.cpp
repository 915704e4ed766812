#include "uefi/memreserve_table.h"

#include "uefi/console.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/system_table.h"

void install_memreserve_table() {
  EFI_BOOT_SERVICES *services = boot_services();
  void *block;
  EFI_STATUS status = services->AllocatePool(EfiLoaderData, sizeof(memreserve_list_head), &block);
  if (efi_error(status)) {
    console_message(LEVEL_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  memreserve_list_head *head = static_cast<memreserve_list_head *>(block);
  head->size = 0;
  head->count = 0;
  head->next = 0;

  // The table entry keeps this pointer rather than a copy, so the block must stay allocated once
  // the call succeeds.
  status = services->InstallConfigurationTable(&memreserve_table_guid, head);
  if (efi_error(status)) {
    console_message(LEVEL_ERROR "ERROR: Failed to install memreserve config table!\n");
    // Not published, so nobody refers to it.
    services->FreePool(head);
  }
}

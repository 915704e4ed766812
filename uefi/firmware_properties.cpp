#include "uefi/firmware_properties.h"

#include "uefi/boot_options.h"
#include "uefi/efi/efi_properties_table.h"
#include "uefi/system_table.h"

uint8_t runtime_data_nx_flag = 0;

void read_firmware_properties() {
  const auto *properties = static_cast<const EFI_PROPERTIES_TABLE *>(
      find_configuration_table(EFI_PROPERTIES_TABLE_GUID));
  // Assigned on each call, so a missing table clears the flag.
  runtime_data_nx_flag = properties != nullptr &&
                         (properties->MemoryProtectionAttribute &
                          EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA) != 0;

  // Without the table every runtime service counts as supported.
  const auto *rt_properties = static_cast<const EFI_RT_PROPERTIES_TABLE *>(
      find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
  // Only ever sets no_virtual_map; a value set earlier survives a table that reports the service.
  if (rt_properties != nullptr &&
      (rt_properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) {
    boot_option_flags.no_virtual_map = 1;
  }
}

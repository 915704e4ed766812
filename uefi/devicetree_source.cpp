/*
 * Finds the firmware's devicetree among the configuration tables and validates its header before
 * taking the size from it, as a bad header makes totalsize meaningless.
 */
#include "uefi/devicetree_source.h"

#include "common/fdt/fdt.h"
#include "uefi/console.h"
#include "uefi/system_table.h"

uint32_t devicetree_from_config_table(uint32_t *size) {
  const void *fdt = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (fdt == nullptr) return 0;
  if (qv::fdt_check_header(fdt) != 0) {
    console_message(LEVEL_ERROR
                    "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return 0;
  }
  *size = qv::fdt_totalsize(fdt);
  return reinterpret_cast<uintptr_t>(fdt);
}

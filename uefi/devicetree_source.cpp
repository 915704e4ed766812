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

void choose_devicetree_source(uint32_t files_addr, uint32_t files_size, uint32_t *fdt_addr,
                              uint32_t *fdt_size) {
  if (files_addr != 0) {
    *fdt_addr = files_addr;
    *fdt_size = files_size;
    console_message(LEVEL_INFO "Using DTB from command line\n");
    return;
  }
  *fdt_addr = devicetree_from_config_table(fdt_size);
  if (*fdt_addr != 0) {
    console_message(LEVEL_INFO "Using DTB from configuration table\n");
    return;
  }
  console_message(LEVEL_INFO "Generating empty DTB\n");
}

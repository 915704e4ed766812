// The firmware's properties tables, read after the random seed: their word on
// runtime data protection and on SetVirtualAddressMap, which the runtime
// virtual base (runtime_virtual_base.h) and the exit of boot services heed.
#pragma once

#include "uefi/efi/efi_types.h"

// 1 when bit 0 of MemoryProtectionAttribute in the firmware's
// EFI_PROPERTIES_TABLE is set, else 0: the firmware keeps the data of its
// runtime images in regions of their own, not executable. While 1 runtime
// regions keep virtual = physical addresses in the runtime map and the
// runtime virtual base is not drawn at random. 0 at load; final after
// read_firmware_properties.
extern uint8_t runtime_data_nx_flag;

// Sets runtime_data_nx_flag from EFI_PROPERTIES_TABLE (0 without the table;
// written in both cases), then sets boot_option_flags.no_virtual_map to 1 when
// EFI_RT_PROPERTIES_TABLE's RuntimeServicesSupported lacks
// EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP. Without that table every runtime
// service counts as supported; no_virtual_map is never cleared here. Calls no
// boot service and prints nothing.
void read_firmware_properties();

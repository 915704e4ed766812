// Firmware variables: the vendor GUID of the firmware's own global variables
// ("SecureBoot", "SetupMode", ...) and the attribute bits GetVariable reports.
#pragma once

#include "uefi/efi/efi_types.h"

// 8be4df61-93ca-11d2-aa0d-00e098032b8c
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// Whether UEFI Secure Boot is in force, read from the firmware's variables.
// The boot flow loads devicetree files named by "dtb=" only when it is off.
#pragma once

#include "uefi/efi/efi_types.h"
#include "uefi/efi/efi_variables.h"

enum class secure_boot_state : uint32_t {
  secure_boot_unknown = 1,  // "SecureBoot" unreadable: treated as enabled
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

// 605dab50-e046-4300-abb6-3dd810dd8b23: the shim's state variables.
constexpr EFI_GUID mok_state_vendor_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// Reads "SecureBoot", "SetupMode" and, when Secure Boot is on outside setup
// mode, "MokSBStateRT" (one byte each) through GetVariable:
// - no "SecureBoot": disabled, silently; unreadable otherwise: level 3
//   "ERROR: Could not determine UEFI Secure Boot status." and unknown;
// - "SecureBoot" 0, or "SetupMode" exactly 1: disabled, silently;
// - a volatile "MokSBStateRT" holding exactly 1: disabled, silently;
// - otherwise level 6 "UEFI Secure Boot is enabled." and enabled.
// Changes no global.
secure_boot_state query_secure_boot_state();

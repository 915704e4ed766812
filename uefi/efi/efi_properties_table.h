// The firmware's descriptions of itself that the stub reads from the
// configuration table: how it protects the memory of its runtime images, and
// which runtime services stay usable after ExitBootServices.
#pragma once

#include "uefi/efi/efi_types.h"

// 880aaca3-4adc-4a04-9079-b747340825e5
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = {
    0x880aaca3, 0x4adc, 0x4a04, {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5}};

struct EFI_PROPERTIES_TABLE {
  uint32_t Version;
  uint32_t Length;
  efi_uint64 MemoryProtectionAttribute;
};
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8);
static_assert(sizeof(EFI_PROPERTIES_TABLE) == 16);

// The data of runtime images lies in regions of its own, not executable, apart
// from their code.
constexpr uint64_t EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;

// eb66918a-7eef-402a-842e-931d21c38ae9
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};

struct EFI_RT_PROPERTIES_TABLE {
  uint16_t Version;
  uint16_t Length;
  uint32_t RuntimeServicesSupported;
};
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);

// RuntimeServicesSupported: one bit per runtime service, fourteen in all.
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

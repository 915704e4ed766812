// Memory descriptors, memory types and attributes, and the allocation types of
// the UEFI page services.
#pragma once

#include "uefi/efi/efi_types.h"

// EFI_MEMORY_TYPE
constexpr uint32_t EfiReservedMemoryType = 0;
constexpr uint32_t EfiLoaderCode = 1;
constexpr uint32_t EfiLoaderData = 2;
constexpr uint32_t EfiBootServicesCode = 3;
constexpr uint32_t EfiBootServicesData = 4;
constexpr uint32_t EfiRuntimeServicesCode = 5;
constexpr uint32_t EfiRuntimeServicesData = 6;
constexpr uint32_t EfiConventionalMemory = 7;
constexpr uint32_t EfiUnusableMemory = 8;
constexpr uint32_t EfiACPIReclaimMemory = 9;
constexpr uint32_t EfiACPIMemoryNVS = 10;
constexpr uint32_t EfiMemoryMappedIO = 11;
constexpr uint32_t EfiMemoryMappedIOPortSpace = 12;
constexpr uint32_t EfiPalCode = 13;
constexpr uint32_t EfiPersistentMemory = 14;

// EFI_ALLOCATE_TYPE
constexpr uint32_t AllocateAnyPages = 0;
constexpr uint32_t AllocateMaxAddress = 1;
constexpr uint32_t AllocateAddress = 2;

// Memory attributes (descriptor Attribute bits).
constexpr uint64_t EFI_MEMORY_UC = 0x1;
constexpr uint64_t EFI_MEMORY_WC = 0x2;
constexpr uint64_t EFI_MEMORY_WT = 0x4;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_UCE = 0x10;
constexpr uint64_t EFI_MEMORY_WP = 0x1000;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_NV = 0x8000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr uint32_t EFI_PAGE_SIZE = 4096;
constexpr uint32_t EFI_PAGE_SHIFT = 12;

struct EFI_MEMORY_DESCRIPTOR {
  uint32_t Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  efi_uint64 NumberOfPages;
  efi_uint64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

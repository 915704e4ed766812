// The EFI system table, boot services, runtime services and configuration
// table entries, in the field order of the UEFI specification and the layout
// of its 32-bit ARM binding. Every field the stub calls has its offset
// checked; unused services are kept as untyped slots so the offsets hold.
#pragma once

#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_types.h"

// Forward declarations are enough here because the system table holds only pointers to these
// protocols; code that calls through ConIn or ConOut needs the full definitions.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// The number is little-endian in memory: its low byte 0x49 comes first, so the header's eight
// bytes read in the order of the text.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

// EFI_TIMER_DELAY
constexpr uint32_t TimerCancel = 0;
// SetTimer counts trigger_time in units of 100 ns: 10000 is one millisecond, repeated with this
// value and elapsing once with TimerRelative.
constexpr uint32_t TimerPeriodic = 1;
constexpr uint32_t TimerRelative = 2;

// EFI_LOCATE_SEARCH_TYPE
constexpr uint32_t AllHandles = 0;
constexpr uint32_t ByRegisterNotify = 1;
constexpr uint32_t ByProtocol = 2;

// CreateEvent needs this bit in its type before SetTimer can arm the event.
constexpr uint32_t EVT_TIMER = 0x80000000;

// OpenProtocol attributes.
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x1;
constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x2;

// EFI_RESET_TYPE
constexpr uint32_t EfiResetCold = 0;

typedef void (*EFI_EVENT_NOTIFY)(EFI_EVENT event, void *context);

// The firmware fills this table, so a service is found by position alone: after the 24-byte
// header, slot n, counted from 0, lies at 24 + 4n. LocateProtocol is slot 37, at 24 + 148 = 172.
// Adding, removing or reordering a slot would send calls through later slots to the wrong service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *RaiseTPL;
  void *RestoreTPL;
  // memory is read as well as written: depending on type it brings in an upper limit or a fixed
  // address. It must point to a full 64-bit value although pointers have 32 bits.
  EFI_STATUS(*AllocatePages)
  (uint32_t type, uint32_t memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // memory_map_size brings in the buffer's bytes and returns the map's bytes, or the bytes needed
  // with EFI_BUFFER_TOO_SMALL. Walk the result by descriptor_size, which may exceed
  // sizeof(EFI_MEMORY_DESCRIPTOR). map_key stands for this state of the map, and a later
  // allocation or free can make it stale.
  EFI_STATUS(*GetMemoryMap)
  (UINTN *memory_map_size, EFI_MEMORY_DESCRIPTOR *memory_map, UINTN *map_key,
   UINTN *descriptor_size, uint32_t *descriptor_version);
  EFI_STATUS (*AllocatePool)(uint32_t pool_type, UINTN size, void **buffer);
  EFI_STATUS (*FreePool)(void *buffer);
  EFI_STATUS(*CreateEvent)
  (uint32_t type, UINTN notify_tpl, EFI_EVENT_NOTIFY notify_function, void *notify_context,
   EFI_EVENT *event);
  EFI_STATUS (*SetTimer)(EFI_EVENT event, uint32_t type, efi_uint64 trigger_time);
  EFI_STATUS (*WaitForEvent)(UINTN number_of_events, EFI_EVENT *event, UINTN *index);
  void *SignalEvent;
  EFI_STATUS (*CloseEvent)(EFI_EVENT event);
  void *CheckEvent;
  void *InstallProtocolInterface;
  void *ReinstallProtocolInterface;
  void *UninstallProtocolInterface;
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  void *Reserved;
  void *RegisterProtocolNotify;
  // buffer_size counts bytes, not handles: 12 means three handles.
  EFI_STATUS(*LocateHandle)
  (uint32_t search_type, const EFI_GUID *protocol, void *search_key, UINTN *buffer_size,
   EFI_HANDLE *buffer);
  // device_path is moved on to the part of the path that the match did not cover, so pass a copy
  // of the pointer if the start is still needed.
  EFI_STATUS(*LocateDevicePath)
  (const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path, EFI_HANDLE *device);
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *guid, void *table);
  void *LoadImage;
  void *StartImage;
  void *Exit;
  void *UnloadImage;
  EFI_STATUS (*ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
  void *GetNextMonotonicCount;
  EFI_STATUS (*Stall)(UINTN microseconds);
  void *SetWatchdogTimer;
  void *ConnectController;
  EFI_STATUS(*DisconnectController)
  (EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle, EFI_HANDLE child_handle);
  EFI_STATUS(*OpenProtocol)
  (EFI_HANDLE handle, const EFI_GUID *protocol, void **interface, EFI_HANDLE agent_handle,
   EFI_HANDLE controller_handle, uint32_t attributes);
  EFI_STATUS(*CloseProtocol)
  (EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent_handle,
   EFI_HANDLE controller_handle);
  void *OpenProtocolInformation;
  void *ProtocolsPerHandle;
  // no_handles counts handles, where LocateHandle counts bytes. The firmware allocates buffer from
  // pool, and the caller releases it with FreePool.
  EFI_STATUS(*LocateHandleBuffer)
  (uint32_t search_type, const EFI_GUID *protocol, void *search_key, UINTN *no_handles,
   EFI_HANDLE **buffer);
  EFI_STATUS (*LocateProtocol)(const EFI_GUID *protocol, void *registration, void **interface);
  void *InstallMultipleProtocolInterfaces;
  void *UninstallMultipleProtocolInterfaces;
  void *CalculateCrc32;
  void *CopyMem;
  void *SetMem;
  void *CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 36);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 156);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
// This covers the tail that no offset check reaches: LocateProtocol ends at 176, and six more
// slots of 4 bytes give 200.
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *GetTime;
  void *SetTime;
  void *GetWakeupTime;
  void *SetWakeupTime;
  // memory_map_size is in bytes, so a count of descriptors must be multiplied by descriptor_size
  // first.
  EFI_STATUS(*SetVirtualAddressMap)
  (UINTN memory_map_size, UINTN descriptor_size, uint32_t descriptor_version,
   EFI_MEMORY_DESCRIPTOR *virtual_map);
  void *ConvertPointer;
  // data_size brings in the capacity of data in bytes and returns the variable's size, also when
  // the buffer was too small.
  EFI_STATUS(*GetVariable)
  (const CHAR16 *variable_name, const EFI_GUID *vendor_guid, uint32_t *attributes, UINTN *data_size,
   void *data);
  void *GetNextVariableName;
  void *SetVariable;
  void *GetNextHighMonotonicCount;
  void *ResetSystem;
  void *UpdateCapsule;
  void *QueryCapsuleCapabilities;
  void *QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);

// One element of the array at ConfigurationTable. VendorGuid alone tells what VendorTable points
// to, so a reader compares GUIDs over NumberOfTableEntries elements.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Must not be used after a successful ExitBootServices, while RuntimeServices stays in use.
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);

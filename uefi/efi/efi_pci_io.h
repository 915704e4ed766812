// The PCI I/O protocol: the firmware's access to one PCI function, its
// configuration space included, and where the function sits on the buses.
#pragma once

#include "uefi/efi/efi_types.h"

// 4cf5b200-68b8-4ca5-9eec-b23e3f50029a
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// EFI_PCI_IO_PROTOCOL_WIDTH: the size of each access, and whether the address
// advances (plain), stays (Fifo) or only the buffer's does not (Fill).
constexpr uint32_t EfiPciIoWidthUint8 = 0;
constexpr uint32_t EfiPciIoWidthUint16 = 1;
constexpr uint32_t EfiPciIoWidthUint32 = 2;
constexpr uint32_t EfiPciIoWidthUint64 = 3;
constexpr uint32_t EfiPciIoWidthFifoUint8 = 4;
constexpr uint32_t EfiPciIoWidthFifoUint16 = 5;
constexpr uint32_t EfiPciIoWidthFifoUint32 = 6;
constexpr uint32_t EfiPciIoWidthFifoUint64 = 7;
constexpr uint32_t EfiPciIoWidthFillUint8 = 8;
constexpr uint32_t EfiPciIoWidthFillUint16 = 9;
constexpr uint32_t EfiPciIoWidthFillUint32 = 10;
constexpr uint32_t EfiPciIoWidthFillUint64 = 11;
constexpr uint32_t EfiPciIoWidthMaximum = 12;

struct EFI_PCI_IO_PROTOCOL;

// Configuration-space access: count items of the given width from offset.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *self, uint32_t width,
                                                 uint32_t offset, UINTN count, void *buffer);

// Where the function sits: segment, bus, device and function numbers.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *self,
                                                       UINTN *segment_number, UINTN *bus_number,
                                                       UINTN *device_number,
                                                       UINTN *function_number);

// Memory and I/O space access through a BAR; not called by the stub.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  void *Read;
  void *Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 8);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 8);

struct EFI_PCI_IO_PROTOCOL {
  void *PollMem;
  void *PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void *CopyMem;
  void *Map;
  void *Unmap;
  void *AllocateBuffer;
  void *FreeBuffer;
  void *Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  void *Attributes;
  void *GetBarAttributes;
  void *SetBarAttributes;
  efi_uint64 RomSize;
  void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 28);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 60);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);

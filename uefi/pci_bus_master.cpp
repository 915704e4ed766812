#include "uefi/pci_bus_master.h"

#include "uefi/console.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_pci_io.h"
#include "uefi/system_table.h"

namespace {

// Configuration-space words, read and written 16 bits at a time.
constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
constexpr uint32_t PCI_CLASS_OFFSET = 0x0A;  // base class in the high byte, sub-class low

constexpr uint16_t PCI_COMMAND_BUS_MASTER_BIT = 0x0004;

constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
  void *interface = nullptr;
  const EFI_STATUS status =
      boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface);
  if (efi_error(status)) return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
}

bool read_config_word(EFI_PCI_IO_PROTOCOL *pci_io, uint32_t offset, uint16_t *value) {
  return !efi_error(pci_io->Pci.Read(pci_io, EfiPciIoWidthUint16, offset, 1, value));
}

// Functions on bus 0 belong to the root complex itself, and a VGA controller
// may carry the framebuffer the kernel is handed: both keep their drivers.
void disconnect_from_drivers(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci_io = pci_io_of(handle);
  if (pci_io == nullptr) return;

  UINTN segment, bus, device, function;
  if (efi_error(pci_io->GetLocation(pci_io, &segment, &bus, &device, &function)) || bus == 0) {
    return;
  }
  uint16_t class_code;
  if (!read_config_word(pci_io, PCI_CLASS_OFFSET, &class_code) ||
      class_code == PCI_CLASS_DISPLAY_VGA) {
    return;
  }
  boot_services()->DisconnectController(handle, nullptr, nullptr);
}

// A bridge without bus mastering forwards no DMA from behind it.
void stop_bridge_forwarding(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci_io = pci_io_of(handle);
  if (pci_io == nullptr) return;

  uint16_t class_code;
  if (!read_config_word(pci_io, PCI_CLASS_OFFSET, &class_code) ||
      class_code != PCI_CLASS_BRIDGE_PCI) {
    return;
  }
  uint16_t command;
  if (!read_config_word(pci_io, PCI_COMMAND_OFFSET, &command) ||
      (command & PCI_COMMAND_BUS_MASTER_BIT) == 0) {
    return;
  }
  command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER_BIT);
  if (efi_error(pci_io->Pci.Write(pci_io, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command))) {
    console_message(LEVEL_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void stop_pci_bus_mastering() {
  EFI_BOOT_SERVICES *services = boot_services();
  UINTN size = 0;
  EFI_STATUS status =
      services->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
      // The stray apostrophe, here and below, is part of the text that peers
      // and the tests expect: keep it.
      console_message(LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    }
    return;
  }

  void *block;
  status = services->AllocatePool(EfiLoaderData, size, &block);
  if (efi_error(status)) {
    console_message(LEVEL_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  EFI_HANDLE *pci_handle = static_cast<EFI_HANDLE *>(block);

  status =
      services->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, pci_handle);
  if (efi_error(status)) {
    console_message(LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    services->FreePool(pci_handle);
    return;
  }

  // Every disconnection comes before the first bridge is written: a driver
  // being stopped may still need its device to reach memory through a bridge.
  const UINTN count = size / sizeof(EFI_HANDLE);
  for (UINTN i = 0; i < count; i++) disconnect_from_drivers(pci_handle[i]);
  for (UINTN i = 0; i < count; i++) stop_bridge_forwarding(pci_handle[i]);

  services->FreePool(pci_handle);
}

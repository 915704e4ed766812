// Stopping PCI DMA before boot services end, so that no device keeps writing
// into memory that the kernel is about to reuse.
#pragma once

// First disconnects every driver from each PCI function off bus 0 that is not
// a VGA-compatible display controller (class 0x0300), then clears bus master
// enable in the command register of every PCI-to-PCI bridge (class 0x0604),
// those on bus 0 included. All access goes through the functions'
// EFI_PCI_IO_PROTOCOL instances; a function whose protocol, location or
// class cannot be read is left alone.
//
// Allocates the handle buffer from pool and frees it before returning. Prints
// level 3 "ERROR: Failed to locate PCI I/O handles'" when the handles cannot
// be listed, "ERROR: Failed to allocate memory for 'pci_handle'" when the
// buffer cannot be had, and "ERROR: Failed to disable PCI busmastering" for
// each bridge whose command word cannot be written; none stops the boot.
// With no PCI I/O handle at all it allocates and prints nothing.
void stop_pci_bus_mastering();

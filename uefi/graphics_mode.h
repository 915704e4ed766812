// Graphics mode selection: carries out the "video=efifb:" request on one of
// the firmware's graphics output instances and has the mode in force
// described in the framebuffer information table.
#pragma once

#include "uefi/efi/efi_types.h"
#include "uefi/framebuffer_info.h"

// A pixel format that gives the kernel a linear framebuffer: the 32-bit
// PixelFormat read as unsigned is at most PixelBitMask. PixelBltOnly and every
// larger value, those with the top bit set included, are unusable.
bool pixel_format_usable(uint32_t pixel_format);

// Runs once in the boot flow, after the options are parsed, when the probe
// LocateHandle(ByProtocol, protocol) reported EFI_BUFFER_TOO_SMALL with
// handle_buffer_size bytes, and create_framebuffer_info_table gave record.
//
// A mode whose description (SizeOfInfo from QueryMode, or Mode->SizeOfInfo
// for the mode in force) is shorter than EFI_GRAPHICS_OUTPUT_MODE_INFORMATION
// is unusable: treated as a mode that cannot be queried.
//
// Instance: the first handle (in LocateHandle order) whose instance's current
// mode is described whole, has a usable pixel format and that also carries
// EFI_CONSOLE_OUT_DEVICE_GUID; without such a handle the first one with a
// usable current mode. Mode: chosen by framebuffer_request (keep, mode number,
// resolution, auto) or the modes listed with a wait of 10 s for a key; every
// trouble with the requested mode prints its level 3 error and keeps the
// current mode. SetMode is called at most once, only for a mode other than
// the current one; its failure prints an error and changes nothing else. The
// record is then filled from the instance's mode as it stands.
//
// Returns EFI_SUCCESS whenever an instance was chosen (record filled); the
// status of AllocatePool or LocateHandle when one fails, EFI_NOT_FOUND without
// a usable instance, EFI_UNSUPPORTED when the mode in force after SetMode is
// not described whole, all four without a message and with the record
// untouched (the caller then drops the table). The handle buffer
// (EfiLoaderData pool) and every mode description QueryMode returns are freed
// before the return.
EFI_STATUS configure_graphics_output(framebuffer_info_record *record, const EFI_GUID *protocol,
                                     UINTN handle_buffer_size);

// The graphics step of the boot flow: when the probe LocateHandle(ByProtocol,
// EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID) reports EFI_BUFFER_TOO_SMALL, creates the
// framebuffer table and has configure_graphics_output fill it, dropping the
// table when that fails. Returns the installed record, or null when there is
// no usable graphics output; prints nothing of its own, and the boot goes on
// whatever happens.
framebuffer_info_record *describe_framebuffer();

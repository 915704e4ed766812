// The graphics output protocol: its modes, their pixel layouts and the
// linear framebuffer of the mode in force. Also the GUID that marks the handle
// of the firmware's console output device.
#pragma once

#include "uefi/efi/efi_types.h"

// 9042a9de-23dc-4a38-96fb-7aded080516a
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

// d3b36f2c-d551-11d4-9a46-0090273fc14d: installed on the handle (or handles)
// of the console output device; it carries no interface of its own.
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// EFI_GRAPHICS_PIXEL_FORMAT, a 32-bit enumeration in the records below.
constexpr uint32_t PixelRedGreenBlueReserved8BitPerColor = 0;
constexpr uint32_t PixelBlueGreenRedReserved8BitPerColor = 1;
constexpr uint32_t PixelBitMask = 2;
constexpr uint32_t PixelBltOnly = 3;  // no framebuffer: drawing only through Blt
constexpr uint32_t PixelFormatMax = 4;

struct EFI_PIXEL_BITMASK {
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  uint32_t ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  uint32_t Version;
  uint32_t HorizontalResolution;
  uint32_t VerticalResolution;
  uint32_t PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;  // meaningful only for PixelBitMask
  uint32_t PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  uint32_t MaxMode;  // modes are numbered 0 to MaxMode - 1
  uint32_t Mode;     // the mode in force
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode) == 0);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  uint8_t Blue;
  uint8_t Green;
  uint8_t Red;
  uint8_t Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);

// EFI_GRAPHICS_OUTPUT_BLT_OPERATION
constexpr uint32_t EfiBltVideoFill = 0;
constexpr uint32_t EfiBltVideoToBltBuffer = 1;
constexpr uint32_t EfiBltBufferToVideo = 2;
constexpr uint32_t EfiBltVideoToVideo = 3;

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// *info is pool memory of the firmware that the caller frees with FreePool.
typedef EFI_STATUS EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode_number, UINTN *size_of_info,
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
typedef EFI_STATUS EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE(EFI_GRAPHICS_OUTPUT_PROTOCOL *self,
                                                         uint32_t mode_number);
typedef EFI_STATUS EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT(EFI_GRAPHICS_OUTPUT_PROTOCOL *self,
                                                    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *blt_buffer,
                                                    uint32_t blt_operation, UINTN source_x,
                                                    UINTN source_y, UINTN destination_x,
                                                    UINTN destination_y, UINTN width, UINTN height,
                                                    UINTN delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE *QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE *SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT *Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode) == 0);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);

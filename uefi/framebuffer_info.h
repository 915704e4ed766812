// The framebuffer information table: where the display's framebuffer lies and
// how its pixels are laid out, published as a configuration table for the
// kernel, which finds the display through it alone.
#pragma once

#include "uefi/efi/efi_graphics.h"
#include "uefi/efi/efi_types.h"

// e03fc20a-85dc-406e-b90e-4ab502371d95
constexpr EFI_GUID framebuffer_info_table_guid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

// What the kernel looks for in display_type: a linear framebuffer set up by
// UEFI firmware.
constexpr uint8_t framebuffer_display_type_uefi = 0x70;
constexpr uint16_t framebuffer_video_pages = 1;

constexpr uint32_t framebuffer_flag_valid = 1u << 0;          // always set
constexpr uint32_t framebuffer_flag_base_above_4g = 1u << 1;  // base_high is not 0

// 64 bytes, packed and little-endian as the kernel reads them: the 32-bit
// fields at 0x36 and 0x3a are not 4-byte aligned. Every byte that no named
// field describes is 0.
struct __attribute__((packed)) framebuffer_info_record {
  uint8_t zero_00[15];
  uint8_t display_type;  // framebuffer_display_type_uefi
  uint16_t zero_10;
  uint16_t width;   // pixels, low 16 bits of the mode's resolution
  uint16_t height;  // lines, likewise
  uint16_t depth;   // bits per pixel
  uint32_t base_low;
  uint32_t byte_size;  // line_length x height, not the firmware's size
  uint32_t zero_20;
  uint16_t line_length;  // bytes per scan line
  uint8_t red_size;
  uint8_t red_position;
  uint8_t green_size;
  uint8_t green_position;
  uint8_t blue_size;
  uint8_t blue_position;
  uint8_t reserved_size;
  uint8_t reserved_position;
  uint32_t zero_2e;
  uint16_t video_pages;  // framebuffer_video_pages
  uint16_t zero_34;
  uint32_t flags;
  uint32_t base_high;
  uint16_t zero_3e;
};
static_assert(sizeof(framebuffer_info_record) == 64);
static_assert(offsetof(framebuffer_info_record, display_type) == 0x0f);
static_assert(offsetof(framebuffer_info_record, width) == 0x12);
static_assert(offsetof(framebuffer_info_record, height) == 0x14);
static_assert(offsetof(framebuffer_info_record, depth) == 0x16);
static_assert(offsetof(framebuffer_info_record, base_low) == 0x18);
static_assert(offsetof(framebuffer_info_record, byte_size) == 0x1c);
static_assert(offsetof(framebuffer_info_record, zero_20) == 0x20);
static_assert(offsetof(framebuffer_info_record, line_length) == 0x24);
static_assert(offsetof(framebuffer_info_record, red_size) == 0x26);
static_assert(offsetof(framebuffer_info_record, red_position) == 0x27);
static_assert(offsetof(framebuffer_info_record, green_size) == 0x28);
static_assert(offsetof(framebuffer_info_record, green_position) == 0x29);
static_assert(offsetof(framebuffer_info_record, blue_size) == 0x2a);
static_assert(offsetof(framebuffer_info_record, blue_position) == 0x2b);
static_assert(offsetof(framebuffer_info_record, reserved_size) == 0x2c);
static_assert(offsetof(framebuffer_info_record, reserved_position) == 0x2d);
static_assert(offsetof(framebuffer_info_record, zero_2e) == 0x2e);
static_assert(offsetof(framebuffer_info_record, video_pages) == 0x32);
static_assert(offsetof(framebuffer_info_record, zero_34) == 0x34);
static_assert(offsetof(framebuffer_info_record, flags) == 0x36);
static_assert(offsetof(framebuffer_info_record, base_high) == 0x3a);
static_assert(offsetof(framebuffer_info_record, zero_3e) == 0x3e);

// Allocates the record (64 bytes of EfiRuntimeServicesData pool), zeroes it
// and installs it under framebuffer_info_table_guid, before it is filled.
// Returns the record, which stays allocated and installed for the kernel
// unless drop_framebuffer_info_table removes it; null, with nothing printed,
// when AllocatePool fails or when InstallConfigurationTable fails (the record
// is then freed).
framebuffer_info_record *create_framebuffer_info_table();

// Withdraws the table (InstallConfigurationTable with a null table) and then
// frees the record; both statuses are ignored. A null record calls nothing.
void drop_framebuffer_info_table(framebuffer_info_record *record);

// Describes the mode in force in the record: reads only mode.Info
// (resolution, PixelFormat, the masks, PixelsPerScanLine) and
// mode.FrameBufferBase, never FrameBufferSize. Writes display_type,
// video_pages, the resolution, the base halves, the colour fields, depth,
// line_length, byte_size and flags; the zero bytes are left as they are.
// PixelRedGreenBlueReserved8BitPerColor and PixelBitMask have their own
// layouts; every other format is described as
// PixelBlueGreenRedReserved8BitPerColor.
void fill_framebuffer_info(framebuffer_info_record *record,
                           const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &mode);

// Bits per pixel of a mode, as modes are compared: 32 for every format but
// PixelBitMask (PixelBltOnly included); for PixelBitMask the span from the
// lowest to the highest bit set in any of the four masks, clear bits inside it
// counted, and 0 when all four are 0.
uint8_t mode_bits_per_pixel(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                            uint32_t blue_mask, uint32_t reserved_mask);

// The lowest set bit of mask and the span up to its highest set bit (clear
// bits inside counted); 0 and 0 for a mask of 0. Writes the position first.
void mask_position_and_width(uint32_t mask, uint8_t *position, uint8_t *size);

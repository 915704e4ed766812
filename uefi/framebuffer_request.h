// The graphics mode the user asks for with "video=efifb:REQUEST", kept until
// the graphics step carries it out.
#pragma once

#include "common/freestanding.h"

enum class framebuffer_request_kind : uint32_t {
  request_keep_current = 0,  // leave the firmware's mode
  request_mode_number = 1,   // mode_or_width is a mode number
  request_resolution = 2,    // mode_or_width x height, pixel_format, depth
  request_auto = 3,          // the stub picks a mode
  request_list = 4,          // list the modes and wait for a key
};

// pixel_format of request_resolution: any format, or one of the two
// EFI_GRAPHICS_PIXEL_FORMAT values of 8 bits per colour.
constexpr int32_t request_any_pixel_format = -1;
constexpr int32_t request_red_green_blue = 0;  // PixelRedGreenBlueReserved8BitPerColor
constexpr int32_t request_blue_green_red = 1;  // PixelBlueGreenRedReserved8BitPerColor

struct framebuffer_request_record {
  framebuffer_request_kind kind;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t pixel_format;
  uint8_t depth;  // bits per pixel, 0 = any
};
static_assert(sizeof(framebuffer_request_kind) == 4);

// All zero at load (request_keep_current). Written only by
// parse_framebuffer_request, never reset; only the fields that kind names
// are meaningful.
extern framebuffer_request_record framebuffer_request;

// Reads the comma-separated items of text (what follows "efifb:") into
// framebuffer_request, each overriding the one before:
//   mode=N         request_mode_number, N read with base detection (0x.. hex,
//                  0.. octal), its low 32 bits; "mode=" alone is mode 0
//   WxH            request_resolution, decimal, any format and depth
//   WxH-rgb        ... PixelRedGreenBlueReserved8BitPerColor, any depth
//   WxH-bgr        ... PixelBlueGreenRedReserved8BitPerColor, any depth
//   WxH-D          ... any format, D bits per pixel (low 8 bits)
//   auto, list     request_auto, request_list
// An item must end at the ',' or the NUL. Anything else (empty items too) is
// skipped and writes nothing; the parser never fails.
void parse_framebuffer_request(const char *text);

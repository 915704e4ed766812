#include "uefi/framebuffer_request.h"

#include "common/ctype.h"

framebuffer_request_record framebuffer_request = {};

namespace {

bool ends_item(const char *p) { return *p == '\0' || *p == ','; }

// Each reader tests the item at text; when it is theirs they write the record
// and return the position just after the item, else null with nothing written.

const char *read_mode_number(const char *text) {
  constexpr char prefix[] = "mode=";
  if (!qv::has_prefix(text, prefix)) return nullptr;
  char *end;
  const uint64_t mode = qv::strtoull(text + sizeof(prefix) - 1, &end, 0);
  if (!ends_item(end)) return nullptr;
  framebuffer_request.kind = framebuffer_request_kind::request_mode_number;
  framebuffer_request.mode_or_width = static_cast<uint32_t>(mode);
  return end;
}

const char *read_resolution(const char *text) {
  if (!qv::isdigit(*text)) return nullptr;
  char *end;
  const uint64_t width = qv::strtoull(text, &end, 10);
  if (end[0] != 'x' || !qv::isdigit(end[1])) return nullptr;
  const uint64_t height = qv::strtoull(end + 1, &end, 10);

  int32_t pixel_format = request_any_pixel_format;
  uint8_t depth = 0;
  if (*end == '-') {
    ++end;
    if (qv::has_prefix(end, "rgb")) {
      pixel_format = request_red_green_blue;
      end += 3;
    } else if (qv::has_prefix(end, "bgr")) {
      pixel_format = request_blue_green_red;
      end += 3;
    } else if (qv::isdigit(*end)) {
      depth = static_cast<uint8_t>(qv::strtoull(end, &end, 10));
    } else {
      return nullptr;
    }
  }
  if (!ends_item(end)) return nullptr;

  framebuffer_request.kind = framebuffer_request_kind::request_resolution;
  framebuffer_request.mode_or_width = static_cast<uint32_t>(width);
  framebuffer_request.height = static_cast<uint32_t>(height);
  framebuffer_request.pixel_format = pixel_format;
  framebuffer_request.depth = depth;
  return end;
}

const char *read_word(const char *text, const char *word, framebuffer_request_kind kind) {
  if (!qv::has_prefix(text, word)) return nullptr;
  const char *end = text + qv::strlen(word);
  if (!ends_item(end)) return nullptr;
  framebuffer_request.kind = kind;
  return end;
}

}  // namespace

void parse_framebuffer_request(const char *text) {
  while (*text != '\0') {
    const char *end = read_mode_number(text);
    if (end == nullptr) end = read_resolution(text);
    if (end == nullptr) end = read_word(text, "auto", framebuffer_request_kind::request_auto);
    if (end == nullptr) end = read_word(text, "list", framebuffer_request_kind::request_list);
    if (end == nullptr) {
      end = text;
      while (!ends_item(end)) ++end;
    }
    // Steps over the comma but stays on a NUL, which ends the loop. After "800x600,auto" kind is
    // request_auto while the width and height still hold 800 and 600, unused by that kind.
    text = *end == ',' ? end + 1 : end;
  }
}

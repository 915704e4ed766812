/*
 * Parses the comma-separated mode request into the one global record that the graphics step reads
 * later. The parser offers the text at each item to the readers in turn, and the first that
 * recognises it stores the result and says where the item ended. A reader writes nothing until the
 * whole item has proved valid, so a malformed item leaves an earlier request standing.
 */
#include "uefi/framebuffer_request.h"

framebuffer_request_record framebuffer_request = {};

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool ends_item(const char *p) { return *p == '\0' || *p == ','; }

// Each reader tests the item at text; when it is theirs they write the record
// and return the position just after the item, else null with nothing written.

const char *read_mode_number(const char *text) {
  constexpr char prefix[] = "mode=";
  if (!has_prefix(text, prefix)) return nullptr;
  char *end;
  const uint64_t mode = qv::strtoull(text + sizeof(prefix) - 1, &end, 0);
  if (!ends_item(end)) return nullptr;
  framebuffer_request.kind = framebuffer_request_kind::request_mode_number;
  framebuffer_request.mode_or_width = static_cast<uint32_t>(mode);
  return end;
}

const char *read_resolution(const char *text) {
  if (!is_decimal_digit(*text)) return nullptr;
  char *end;
  const uint64_t width = qv::strtoull(text, &end, 10);
  // The digit tests keep out blanks and signs, which strtoull accepts by its C rules. end[1] is
  // read only once end[0] is known to be 'x', so it is at worst the NUL.
  if (end[0] != 'x' || !is_decimal_digit(end[1])) return nullptr;
  const uint64_t height = qv::strtoull(end + 1, &end, 10);

  int32_t pixel_format = request_any_pixel_format;
  uint8_t depth = 0;
  if (*end == '-') {
    ++end;
    if (has_prefix(end, "rgb")) {
      pixel_format = request_red_green_blue;
      end += 3;
    } else if (has_prefix(end, "bgr")) {
      pixel_format = request_blue_green_red;
      end += 3;
    } else if (is_decimal_digit(*end)) {
      depth = static_cast<uint8_t>(qv::strtoull(end, &end, 10));
    } else {
      return nullptr;
    }
  }
  // Values stay in locals up to here: "800x600-rgb8" stops at the '8' and is refused with the
  // record unchanged.
  if (!ends_item(end)) return nullptr;

  framebuffer_request.kind = framebuffer_request_kind::request_resolution;
  framebuffer_request.mode_or_width = static_cast<uint32_t>(width);
  framebuffer_request.height = static_cast<uint32_t>(height);
  framebuffer_request.pixel_format = pixel_format;
  framebuffer_request.depth = depth;
  return end;
}

const char *read_word(const char *text, const char *word, framebuffer_request_kind kind) {
  if (!has_prefix(text, word)) return nullptr;
  const char *end = text + qv::strlen(word);
  // Refuses longer words: "automatic" begins with "auto" but goes on with 'm'.
  if (!ends_item(end)) return nullptr;
  framebuffer_request.kind = kind;
  return end;
}

}  // namespace

bool has_prefix(const char *text, const char *prefix) {
  return qv::strncmp(text, prefix, qv::strlen(prefix)) == 0;
}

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

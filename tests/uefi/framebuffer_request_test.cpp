// The graphics request behind "video=efifb:": every item kind, items that
// are skipped, and which fields each item writes.
#include "uefi/framebuffer_request.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using kind = framebuffer_request_kind;

// The record's fields, comparable and printable.
std::tuple<uint32_t, uint32_t, uint32_t, int32_t, int> fields(const framebuffer_request_record &r) {
  // The kind is compared as a number because the sentinel 0x55 comes from a cast, and depth widens
  // to int so that a failure prints a number, not a character.
  return {static_cast<uint32_t>(r.kind), r.mode_or_width, r.height, r.pixel_format, r.depth};
}

// Values no item writes, so that every field an item leaves alone shows.
constexpr framebuffer_request_record untouched = {static_cast<kind>(0x55), 111, 222, 7, 99};

struct request_case {
  const char *text;
  framebuffer_request_record after;
};

// The trailing 222, 7 and 99 repeat the sentinels in untouched and must change with them; they
// show that a mode item leaves height, format and depth alone.
framebuffer_request_record mode(uint32_t number) {
  return {kind::request_mode_number, number, 222, 7, 99};
}

// A resolution item writes all five fields, so no sentinel survives: without a suffix the format
// becomes any and the depth 0.
framebuffer_request_record resolution(uint32_t width, uint32_t height, int32_t format,
                                      uint8_t depth) {
  return {kind::request_resolution, width, height, format, depth};
}

framebuffer_request_record only_kind(kind k) { return {k, 111, 222, 7, 99}; }

TEST(FramebufferRequest, ParsesEachItemKind) {
  constexpr int32_t any = request_any_pixel_format;
  // Numbers wrap instead of being rejected: 4294967297 is 2^32 + 1 and gives mode 1, 4294968320
  // gives width 1024, and depth 288 keeps its low 8 bits, 32. A leading zero means octal after
  // "mode=" (010 is 8) but not in a resolution (0800 is 800). In lists the last valid item sets
  // the kind, while fields it does not write keep earlier values, as height 768 does under mode 7.
  const request_case cases[] = {
      {"", untouched},
      {"mode=0x10", mode(16)},
      {"mode=010", mode(8)},
      {"mode=10", mode(10)},
      {"mode=", mode(0)},
      {"mode=,", mode(0)},
      {"mode=4294967297", mode(1)},
      {"mode=12a", untouched},
      {"mode=0x", untouched},
      {"mode=0x10x", untouched},
      {"Mode=1", untouched},
      {"1024x768", resolution(1024, 768, any, 0)},
      {"1024x768-32", resolution(1024, 768, any, 32)},
      {"1024x768-288", resolution(1024, 768, any, 32)},
      {"1024x768-rgb", resolution(1024, 768, request_red_green_blue, 0)},
      {"1024x768-bgr", resolution(1024, 768, request_blue_green_red, 0)},
      {"0800x0600", resolution(800, 600, any, 0)},
      {"4294968320x768", resolution(1024, 768, any, 0)},
      {"1024X768", untouched},
      {"1024x768-", untouched},
      {"1024x768-rgba", untouched},
      {"1024x768-bgrx", untouched},
      {"1024x768-rgb32", untouched},
      {"1024x768-RGB", untouched},
      {"1024x768x", untouched},
      {"1024x", untouched},
      {"1024xy", untouched},
      {"x768", untouched},
      {"auto", only_kind(kind::request_auto)},
      {"list", only_kind(kind::request_list)},
      {"autox", untouched},
      {"lists", untouched},
      {"AUTO", untouched},
      {",,", untouched},
      {",list,", only_kind(kind::request_list)},
      {"1024x768,auto", {kind::request_auto, 1024, 768, any, 0}},
      {"auto,list", only_kind(kind::request_list)},
      {"list,bogus", only_kind(kind::request_list)},
      {"list,1024x768-", only_kind(kind::request_list)},
      {"mode=3,1024x768", resolution(1024, 768, any, 0)},
      {"1024x768-rgb,mode=7", {kind::request_mode_number, 7, 768, request_red_green_blue, 0}},
      {"mode=12a,list", only_kind(kind::request_list)},
      {"mode=0x,auto", only_kind(kind::request_auto)},
  };
  for (const request_case &c : cases) {
    SCOPED_TRACE(c.text);
    // The parser writes into a global, so without this reset a case would see the fields left by
    // the one before it.
    framebuffer_request = untouched;
    parse_framebuffer_request(c.text);
    EXPECT_EQ(fields(framebuffer_request), fields(c.after));
  }
}

// Each "video" option is parsed on its own, into the same record.
TEST(FramebufferRequest, LaterCallsOverrideEarlierOnes) {
  framebuffer_request = {};
  parse_framebuffer_request("1024x768-bgr");
  parse_framebuffer_request("auto");
  // The second call changes the kind alone; size and format still come from the first.
  EXPECT_EQ(fields(framebuffer_request),
            fields({kind::request_auto, 1024, 768, request_blue_green_red, 0}));
  // Neither an empty text nor an unknown word may undo the earlier choice.
  parse_framebuffer_request("");
  parse_framebuffer_request("nonsense");
  EXPECT_EQ(framebuffer_request.kind, kind::request_auto);
}

}  // namespace

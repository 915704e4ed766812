// Graphics mode selection on the simulated firmware, with graphics output
// instances of the test's own: which instance is chosen, which mode each
// request leads to, the listing with its key wait, SetMode and what the
// framebuffer table then describes.
#include "uefi/graphics_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/efi/efi_graphics.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/framebuffer_info.h"
#include "uefi/framebuffer_request.h"
#include "uefi/system_table.h"

namespace {

// Runs configure_graphics_output on fake graphics output instances and checks the record, the
// console text and the calls it leaves behind. A test adds instances with add_gop, states its
// request, and calls run, which creates the table, configures it, copies the record and drops the
// table. The firmware callbacks find their instance through the shared list of fakes and log the
// mode numbers they are given, so a test can compare what was asked with what the record
// describes. fresh empties that list and must therefore come before add_gop; it leaves the parsed
// request alone, which lasts until request is called again.
typedef EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info;

// Each mode has a framebuffer of its own, so the record's base tells the mode.
uint64_t base_of(uint32_t mode_number) { return 0x80000000u + mode_number * 0x01000000u; }

// A graphics output instance: its modes, the current one, and what the stub
// asked of it.
struct fake_gop {
  // owner recognises an instance by the address of this member, which is also the pointer
  // installed on the handle.
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
  // protocol.Mode points here, so a test that changes a field after add_gop changes what the stub
  // reads.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  mode_info current;  // what mode.Info points at
  std::vector<mode_info> modes;
  std::vector<uint32_t> failing_queries;
  // Modes whose description is 16 bytes, less than the record: from QueryMode,
  // and as Mode->SizeOfInfo once SetMode has put them in force.
  std::vector<uint32_t> short_queries;
  std::vector<uint32_t> short_in_force;
  // Anything but EFI_SUCCESS makes SetMode return it with the mode in force unchanged; the attempt
  // still appears in set.
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  // Mode numbers in the order of the calls, including those that were refused or failed.
  std::vector<uint32_t> queried;
  std::vector<uint32_t> set;
};

std::vector<std::unique_ptr<fake_gop>> fakes;

// The callbacks receive nothing but the protocol pointer, so the instance is looked up by address.
// A foreign pointer ends the test program, since there is no instance to return a reference to.
fake_gop &owner(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) {
  for (const std::unique_ptr<fake_gop> &f : fakes) {
    if (&f->protocol == self) return *f;
  }
  ADD_FAILURE() << "not a graphics output instance of this test";
  std::abort();
}

// Covers the version, width, height and pixel format, four bytes each, and stops before the masks
// and the scan line length.
constexpr UINTN short_description = 16;

// The description is firmware pool memory that the caller frees.
EFI_STATUS fake_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode_number,
                           UINTN *size_of_info, mode_info **info) {
  fake_gop &gop = owner(self);
  // Logged before any check, so that an out-of-range number passed by the stub shows up in the
  // test as well.
  gop.queried.push_back(mode_number);
  if (mode_number >= gop.modes.size()) return EFI_INVALID_PARAMETER;
  const std::vector<uint32_t> &failing = gop.failing_queries;
  if (std::find(failing.begin(), failing.end(), mode_number) != failing.end()) {
    return EFI_DEVICE_ERROR;
  }
  const std::vector<uint32_t> &short_ones = gop.short_queries;
  const UINTN size =
      std::find(short_ones.begin(), short_ones.end(), mode_number) != short_ones.end()
          ? short_description
          : sizeof(mode_info);
  // Taken from the simulated pool, so a description that is not freed is still outstanding when
  // run looks. The allocation also appears among the recorded calls.
  void *block;
  const EFI_STATUS status =
      sim::system_table()->BootServices->AllocatePool(EfiBootServicesData, size, &block);
  if (efi_error(status)) return status;
  // Copies size bytes and not a whole mode_info: a short block has room for 16 only.
  std::memcpy(block, &gop.modes[mode_number], size);
  *size_of_info = size;
  *info = static_cast<mode_info *>(block);
  return EFI_SUCCESS;
}

EFI_STATUS fake_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode_number) {
  fake_gop &gop = owner(self);
  gop.set.push_back(mode_number);
  // Both refusals come before any field changes, so after a failure the instance still describes
  // the old mode.
  if (gop.set_mode_status != EFI_SUCCESS) return gop.set_mode_status;
  if (mode_number >= gop.modes.size()) return EFI_UNSUPPORTED;
  gop.mode.Mode = mode_number;
  // Overwritten in place, because mode.Info keeps pointing at current. Mode number, description,
  // its size and the framebuffer base have to change together, or the record would mix two modes.
  gop.current = gop.modes[mode_number];
  const std::vector<uint32_t> &short_ones = gop.short_in_force;
  gop.mode.SizeOfInfo =
      std::find(short_ones.begin(), short_ones.end(), mode_number) != short_ones.end()
          ? short_description
          : sizeof(mode_info);
  gop.mode.FrameBufferBase = base_of(mode_number);
  return EFI_SUCCESS;
}

// What the console-output device GUID is installed with; never read.
uint32_t console_device_tag = 0;

// Puts an instance on a handle of its own with modes[current] in force; modes must hold that
// entry, as at() throws otherwise. With console set, the same handle also carries the
// console-output device GUID. The returned reference is valid until fresh or TearDown clears the
// list.
fake_gop &add_gop(const std::vector<mode_info> &modes, uint32_t current, bool console = false) {
  fakes.push_back(std::make_unique<fake_gop>());
  fake_gop &gop = *fakes.back();
  gop.modes = modes;
  gop.current = modes.at(current);
  // Stores just the address of gop.mode, which is filled in next. There is no Blt function, so a
  // stub that called it would crash the test.
  gop.protocol = {fake_query_mode, fake_set_mode, nullptr, &gop.mode};
  // The framebuffer size at the end is 0, so a size in the record can only come from the mode's
  // dimensions.
  gop.mode = {static_cast<uint32_t>(modes.size()),
              current,
              &gop.current,
              sizeof(mode_info),
              base_of(current),
              0};
  EFI_HANDLE handle = sim::new_handle();
  sim::install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
  if (console) sim::install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &console_device_tag);
  return gop;
}

// The scan line is as long as the width, without padding, so a line of 800 pixels at 32 bits takes
// 3200 bytes.
mode_info with_format(uint32_t width, uint32_t height, uint32_t format,
                      EFI_PIXEL_BITMASK masks = {}) {
  return {0, width, height, format, masks, width};
}
mode_info bgr(uint32_t width, uint32_t height) {
  return with_format(width, height, PixelBlueGreenRedReserved8BitPerColor);
}
mode_info rgb(uint32_t width, uint32_t height) {
  return with_format(width, height, PixelRedGreenBlueReserved8BitPerColor);
}
mode_info blt(uint32_t width, uint32_t height) { return with_format(width, height, PixelBltOnly); }
mode_info bit_mask(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks) {
  return with_format(width, height, PixelBitMask, masks);
}
// The highest bit set is 15, which makes 16 bits per pixel.
constexpr EFI_PIXEL_BITMASK masks_565 = {0xf800, 0x07e0, 0x001f, 0};
// The highest bit set is 23, which makes 24 bits per pixel, less than the 32 of the bgr and rgb
// modes.
constexpr EFI_PIXEL_BITMASK masks_888 = {0xff0000, 0x00ff00, 0x0000ff, 0};
// 24 bits of colour spread over 32: a span of 32 bits per pixel.
constexpr EFI_PIXEL_BITMASK masks_888_spread = {0xff000000, 0x00ff0000, 0x000000ff, 0};

// What QEMU's ramfb offers under AAVMF.
std::vector<mode_info> ramfb_modes() { return {bgr(640, 480), bgr(800, 600), bgr(1024, 768)}; }

// framebuffer_request is global and outlives a test, so it is cleared before parsing; otherwise
// parts of the previous request could remain in force.
void request(const char *text) {
  framebuffer_request = {};
  parse_framebuffer_request(text);
}

// Tests compare the whole console text with this, so a second message or a missing line end also
// fails.
std::string error(const std::string &text) { return "EFI stub: ERROR: " + text + "\r\n"; }

// The start of the record as raw bytes. Reading at fixed offsets checks the layout itself, which
// going through the record's own type would not. Values are put together from single bytes, low
// byte first, so odd offsets such as 0x3a work: 0x20 at 0x12 and 0x03 at 0x13 give a width of
// 0x320, or 800.
struct record_bytes {
  uint8_t b[64];

  uint32_t u16(size_t offset) const { return b[offset] | b[offset + 1] << 8; }
  uint32_t u32(size_t offset) const { return u16(offset) | u16(offset + 2) << 16; }
  uint32_t width() const { return u16(0x12); }
  uint32_t height() const { return u16(0x14); }
  uint32_t base_low() const { return u32(0x18); }
  // True for a record that was not filled in, which the tests expect whenever configuration
  // returns an error.
  bool zero() const {
    return std::all_of(std::begin(b), std::end(b), [](uint8_t x) { return x == 0; });
  }
};

// Holds copies, because the record itself is gone by the time run returns.
struct outcome {
  EFI_STATUS status = EFI_SUCCESS;
  record_bytes record{};
  std::vector<sim::call> calls;  // made during configure_graphics_output
  std::string console;
};

std::vector<std::string> names(const std::vector<sim::call> &calls) {
  std::vector<std::string> result;
  for (const sim::call &c : calls) result.push_back(c.name);
  return result;
}

// Keeps the calls' order and arguments, for tests that care about one service and not about what
// surrounds it.
std::vector<sim::call> named(const std::vector<sim::call> &calls, const std::string &name) {
  std::vector<sim::call> result;
  for (const sim::call &c : calls) {
    if (c.name == name) result.push_back(c);
  }
  return result;
}

class GraphicsModeTest : public sim::firmware_test {
 protected:
  void SetUp() override {
    sim::firmware_test::SetUp();
    fresh();
    // Drops the request left by the previous test; fresh does not do this.
    request("");
  }
  void TearDown() override {
    fakes.clear();
    sim::firmware_test::TearDown();
  }

  // A new firmware without graphics output instances.
  static void fresh(const sim::setup &setup = sim::default_setup()) {
    // The firmware is reset first, so that its handles are gone before the instances they refer to
    // are destroyed. References from earlier add_gop calls dangle afterwards.
    sim::reset(setup);
    fakes.clear();
  }

  // The graphics step as the boot flow runs it: the probe, the table, the
  // configuration, and the table dropped when configuration fails. Then the
  // record is dropped in any case, so that the ledger is clean; before that,
  // the only memory still held must be the installed record.
  static outcome run() {
    outcome o;
    // A size of 0 with no buffer makes LocateHandle report the size needed, which is later passed
    // to configure_graphics_output. At least one instance must exist by now, or the probe would
    // not answer EFI_BUFFER_TOO_SMALL.
    UINTN size = 0;
    EXPECT_EQ(boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                            &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    framebuffer_info_record *record = create_framebuffer_info_table();
    // The fatal ASSERT macros return without a value and so cannot be used in a function that
    // returns an outcome; failures here are added by hand.
    if (record == nullptr) {
      ADD_FAILURE() << "no framebuffer table";
      return o;
    }
    // Leaves out the calls of the probe and of the table's creation, so o.calls starts with the
    // first call of the configuration.
    sim::clear_calls();
    sim::clear_console();

    o.status = configure_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    o.calls = sim::calls();
    o.console = sim::console_text();
    // Must come before the table is dropped, which ends the record's life.
    std::memcpy(o.record.b, record, sizeof(o.record.b));

    // Holds after a failed configuration too: configure_graphics_output leaves the table
    // installed, and dropping it is up to the caller.
    EXPECT_EQ(sim::config_table(framebuffer_info_table_guid), record);
    const std::vector<sim::allocation> held = sim::outstanding();
    EXPECT_EQ(held.size(), 1u) << "the handle buffer or a mode description was not freed";
    if (!held.empty()) {
      EXPECT_EQ(held[0].address, reinterpret_cast<uintptr_t>(record));
    }
    drop_framebuffer_info_table(record);
    return o;
  }
};

// Mode->Info already describes the mode in force, so neither QueryMode nor SetMode is needed to
// fill the record.
TEST_F(GraphicsModeTest, WithoutRequestTheCurrentModeIsDescribed) {
  fake_gop &gop = add_gop(ramfb_modes(), 1, true);
  const outcome o = run();

  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.console, "");
  EXPECT_TRUE(gop.queried.empty());
  EXPECT_TRUE(gop.set.empty());

  const record_bytes &r = o.record;
  EXPECT_EQ(r.b[0x0f], 0x70);
  EXPECT_EQ(r.width(), 800u);
  EXPECT_EQ(r.height(), 600u);
  EXPECT_EQ(r.u16(0x16), 32u);
  // 800 pixels of 4 bytes each.
  EXPECT_EQ(r.u16(0x24), 3200u);
  // 1,920,000 bytes, computed from the line length and height, as the fake reports a framebuffer
  // size of 0.
  EXPECT_EQ(r.u32(0x1c), 3200u * 600);
  EXPECT_EQ(r.base_low(), base_of(1));
  EXPECT_EQ(r.u32(0x3a), 0u);
  EXPECT_EQ(r.u32(0x36), 1u);
  EXPECT_EQ(r.b[0x26], 8);   // red size
  // In a bgr pixel, blue is the lowest byte and red the third, hence position 16 for red and 0 for
  // blue.
  EXPECT_EQ(r.b[0x27], 16);  // red position
  EXPECT_EQ(r.b[0x2b], 0);   // blue position

  // One handle costs two HandleProtocol calls, one for the graphics output and one for the
  // console-output device. No AllocatePool follows the handle buffer's, as no mode is queried.
  EXPECT_EQ(names(o.calls),
            (std::vector<std::string>{"AllocatePool", "LocateHandle", "HandleProtocol",
                                      "HandleProtocol", "FreePool"}));
  const sim::call alloc = o.calls[0];
  EXPECT_EQ(alloc.args[0], EfiLoaderData);
  EXPECT_EQ(alloc.args[1], sizeof(EFI_HANDLE));
  const sim::call locate = o.calls[1];
  EXPECT_EQ(locate.args[0], ByProtocol);
  EXPECT_TRUE(guid_equal(locate.guid, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  EXPECT_EQ(locate.args[2], 0u);  // no search key
  // The size from the probe goes in unchanged: room for exactly one handle.
  EXPECT_EQ(locate.inputs.at(0), sizeof(EFI_HANDLE));
  EXPECT_TRUE(guid_equal(o.calls[2].guid, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  EXPECT_TRUE(guid_equal(o.calls[3].guid, EFI_CONSOLE_OUT_DEVICE_GUID));
  EXPECT_EQ(o.calls[4].args[0], locate.args[4]);  // the handle buffer
}

// The instances are told apart by the width of their current modes.
TEST_F(GraphicsModeTest, InstanceChoice) {
  struct instance {
    mode_info current;
    bool console;
  };
  struct Case {
    const char *what;
    std::vector<instance> instances;
    uint32_t chosen_width;  // 0: none usable
  };
  // A console instance beats earlier ones without a console, but only if its pixel format is
  // usable. The formats with the top bit set would be negative as signed numbers and so pass a
  // signed "below blit-only" comparison; they must be refused.
  const Case cases[] = {
      {"first usable without a console", {{bgr(640, 480), false}, {rgb(800, 600), false}}, 640},
      {"a later console instance wins", {{bgr(640, 480), false}, {bgr(800, 600), true}}, 800},
      {"the first of two console instances",
       {{bgr(640, 480), false}, {bgr(800, 600), true}, {bgr(1024, 768), true}},
       800},
      {"a blit-only console instance is never chosen",
       {{blt(1024, 768), true}, {bgr(800, 600), false}},
       800},
      {"a bit-mask instance is usable", {{bit_mask(1024, 768, masks_565), true}}, 1024},
      {"a console instance whose format has the top bit set is skipped",
       {{with_format(1024, 768, 0x80000000), true}, {bgr(640, 480), false}},
       640},
      {"nothing usable",
       {{blt(1024, 768), true},
        {with_format(800, 600, 0xffffffff), true},
        {with_format(640, 480, PixelFormatMax), false}},
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // Each instance has a single mode, number 0, which is therefore the current one.
    for (const instance &i : c.instances) add_gop({i.current}, 0, i.console);

    const outcome o = run();
    EXPECT_EQ(o.console, "");
    // Choosing an instance must not change a mode on any of them, chosen or not.
    for (const std::unique_ptr<fake_gop> &f : fakes) EXPECT_TRUE(f->set.empty());
    if (c.chosen_width == 0) {
      EXPECT_EQ(o.status, EFI_NOT_FOUND);
      EXPECT_TRUE(o.record.zero());
      // The handle buffer is given back even if no instance qualifies.
      EXPECT_EQ(names(o.calls).back(), "FreePool");
    } else {
      EXPECT_EQ(o.status, EFI_SUCCESS);
      EXPECT_EQ(o.record.width(), c.chosen_width);
    }
  }
}

TEST_F(GraphicsModeTest, HandleWithoutInstanceIsSkipped) {
  add_gop({bgr(640, 480)}, 0, true);
  add_gop({bgr(800, 600)}, 0, false);
  // Hits the graphics output lookup on the first handle. Without the failure, that console
  // instance would win with a width of 640.
  sim::fail_call("HandleProtocol", 1, EFI_UNSUPPORTED);
  const outcome o = run();
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.record.width(), 800u);
}

TEST_F(GraphicsModeTest, FailingHandleListIsReturnedSilently) {
  struct Case {
    const char *failing;
    int nth;  // the first call of each is the probe or the table's
    EFI_STATUS status;
    std::vector<std::string> calls;
  };
  // A failed allocation leaves nothing to free, whereas a failed LocateHandle comes after the
  // buffer was allocated, so FreePool must follow.
  const Case cases[] = {
      {"AllocatePool", 2, EFI_OUT_OF_RESOURCES, {"AllocatePool"}},
      {"LocateHandle", 2, EFI_DEVICE_ERROR, {"AllocatePool", "LocateHandle", "FreePool"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failing);
    fresh();
    fake_gop &gop = add_gop(ramfb_modes(), 1, true);
    // Asks for a mode other than the current one, so that a stub that carried on despite the error
    // would show up in queried and set.
    request("mode=2");
    sim::fail_call(c.failing, c.nth, c.status);

    const outcome o = run();
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(names(o.calls), c.calls);
    EXPECT_EQ(o.console, "");
    EXPECT_TRUE(o.record.zero());
    EXPECT_TRUE(gop.queried.empty());
    EXPECT_TRUE(gop.set.empty());
  }
}

TEST_F(GraphicsModeTest, ModeNumberRequests) {
  struct Case {
    const char *text;
    std::vector<uint32_t> queried;
    std::string console;
    uint32_t mode_in_force;
  };
  // Six modes make 0 to 5 valid. 6 is the first number past the end, and 4294967295 would slip
  // through a signed comparison as -1; both are refused without a query. 5 is in range but its
  // query fails, while 3 and 4 are described and then refused for their format.
  const Case cases[] = {
      {"mode=1", {}, "", 1},  // the current mode: nothing asked
      {"mode=2", {2}, "", 2},
      {"mode=0x0", {0}, "", 0},
      {"mode=6", {}, error("Requested mode is invalid"), 1},
      {"mode=4294967295", {}, error("Requested mode is invalid"), 1},
      {"mode=5", {5}, error("Couldn't get mode information"), 1},
      {"mode=3", {3}, error("Invalid PixelFormat"), 1},
      {"mode=4", {4}, error("Invalid PixelFormat"), 1},  // the top bit set
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    fresh();
    fake_gop &gop = add_gop({bgr(640, 480), bgr(800, 600), bgr(1024, 768), blt(1280, 1024),
                             with_format(1920, 1080, 0x80000001), bgr(1600, 1200)},
                            1, true);
    gop.failing_queries = {5};
    request(c.text);

    const outcome o = run();
    // A request that cannot be met is reported on the console only; configuration succeeds with
    // the mode already in force.
    EXPECT_EQ(o.status, EFI_SUCCESS);
    EXPECT_EQ(o.console, c.console);
    EXPECT_EQ(gop.queried, c.queried);
    // Mode 1 is current, so a case ending in it expects no SetMode call at all.
    EXPECT_EQ(gop.set, c.mode_in_force == 1 ? std::vector<uint32_t>{}
                                            : std::vector<uint32_t>{c.mode_in_force});
    // The record describes the mode after SetMode.
    EXPECT_EQ(o.record.width(), gop.modes[c.mode_in_force].HorizontalResolution);
    EXPECT_EQ(o.record.base_low(), base_of(c.mode_in_force));
  }
}

TEST_F(GraphicsModeTest, ResolutionRequests) {
  const std::vector<mode_info> modes = {
      bgr(640, 480),                          // 0, current
      blt(1024, 768),                         // 1
      bit_mask(1024, 768, masks_565),         // 2, 16 bits per pixel
      bit_mask(1024, 768, masks_888_spread),  // 3, a span of 32
      rgb(1024, 768),                         // 4
      bgr(1024, 768),                         // 5, QueryMode fails
      with_format(800, 600, 0x80000000),      // 6, the top bit set
      bgr(800, 600),                          // 7
      rgb(640, 480),                          // 8
  };
  // The search order after a current mode that does not match: ascending, without mode 0 itself.
  const std::vector<uint32_t> all_others = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char *text;
    uint32_t mode_in_force;
    std::vector<uint32_t> queried;
    bool found;
  };
  // The search ends at the first match, so queried shows how far it went. For 1024x768-32, mode 1
  // is blit-only and mode 2 has 16 bits, so mode 3 is taken after three queries. For 1024x768-24
  // nothing fits, because mode 3 counts by its span of 32 and not by its 24 colour bits.
  const Case cases[] = {
      {"1024x768", 2, {1, 2}, true},
      {"1024x768-16", 2, {1, 2}, true},
      {"1024x768-32", 3, {1, 2, 3}, true},
      {"1024x768-rgb", 4, {1, 2, 3, 4}, true},
      {"1024x768-bgr", 0, all_others, false},  // only in the mode QueryMode fails for
      {"1024x768-24", 0, all_others, false},
      {"800x600", 7, {1, 2, 3, 4, 5, 6, 7}, true},
      // The current mode matches: no other is asked for, although 8 matches.
      {"640x480", 0, {}, true},
      {"640x480-32", 0, {}, true},
      {"640x480-rgb", 8, all_others, true},
      {"640x480-16", 0, all_others, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    fresh();
    fake_gop &gop = add_gop(modes, 0, true);
    gop.failing_queries = {5};
    request(c.text);

    const outcome o = run();
    EXPECT_EQ(o.status, EFI_SUCCESS);
    // Mode 0 stays in force both when it matches and when nothing does; the message is what tells
    // these cases apart.
    EXPECT_EQ(o.console, c.found ? "" : error("Couldn't find requested mode"));
    EXPECT_EQ(gop.queried, c.queried);
    EXPECT_EQ(gop.set, c.mode_in_force == 0 ? std::vector<uint32_t>{}
                                            : std::vector<uint32_t>{c.mode_in_force});
    EXPECT_EQ(o.record.base_low(), base_of(c.mode_in_force));
  }
}

TEST_F(GraphicsModeTest, AutoPrefersAreaThenDepth) {
  struct Case {
    const char *what;
    std::vector<mode_info> modes;
    uint32_t current;
    uint32_t best;
    std::vector<uint32_t> failing_queries = {};
  };
  // Area decides first: 1024x768 at 16 bits has 786,432 pixels and beats 800x600 at 32 bits with
  // 480,000. Depth counts only between equal areas, as where 16 gives way to 24 and then to 32. In
  // the last case the largest usable mode, 3, cannot be queried, so 800x600 wins over 640x480.
  const Case cases[] = {
      {"the same area and depth never replace the current mode",
       {bgr(800, 600), bgr(800, 600)},
       1,
       1},
      {"a larger area replaces a deeper mode",
       {bit_mask(1024, 768, masks_565), bgr(800, 600)},
       1,
       0},
      {"a smaller area never replaces, however deep",
       {bit_mask(1024, 768, masks_565), bgr(800, 600)},
       0,
       0},
      {"the same area with more bits per pixel replaces",
       {bit_mask(1024, 768, masks_565), bit_mask(1024, 768, masks_888), rgb(1024, 768)},
       0,
       2},
      {"a full tie keeps the lower number", {bgr(640, 480), bgr(1024, 768), rgb(1024, 768)}, 0, 1},
      {"ramfb", ramfb_modes(), 1, 2},
      {"unusable modes and failed queries are passed over",
       {bgr(640, 480), blt(1920, 1080), with_format(1600, 1200, 0x80000000), bgr(1280, 1024),
        bgr(800, 600)},
       0,
       4,
       {3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    fake_gop &gop = add_gop(c.modes, c.current, true);
    gop.failing_queries = c.failing_queries;
    request("auto");

    const outcome o = run();
    EXPECT_EQ(o.status, EFI_SUCCESS);
    EXPECT_EQ(o.console, "");
    EXPECT_EQ(gop.set,
              c.best == c.current ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.best});
    EXPECT_EQ(o.record.base_low(), base_of(c.best));
    // Every mode but the current one is asked for once.
    EXPECT_EQ(gop.queried.size(), c.modes.size() - 1);
  }
}

const char listing_prompt[] = "\r\nPress any key to continue (or wait 10 seconds)\r\n";

TEST_F(GraphicsModeTest, ListingShowsEveryModeAndSetsNone) {
  fake_gop &gop =
      add_gop({bgr(640, 480), bgr(800, 600), rgb(1024, 768), bit_mask(1280, 1024, masks_565),
               bit_mask(320, 200, {}), blt(1920, 1080), with_format(1600, 1200, 7),
               with_format(1280, 720, 0x80000000), bgr(2048, 1536)},
              1, true);
  // Mode 8 is counted in the heading's range, but its failed query leaves it without a line of its
  // own.
  gop.failing_queries = {8};
  request("list");

  const outcome o = run();
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.console,
            "Available graphics modes are 0-8\r\n"
            "  * = current mode\r\n"
            "  - = unusable mode\r\n"
            "Mode   0   : Resolution 640x480-bgr\r\n"
            "Mode   1 * : Resolution 800x600-bgr\r\n"
            "Mode   2   : Resolution 1024x768-rgb\r\n"
            "Mode   3   : Resolution 1280x1024-16\r\n"
            "Mode   4   : Resolution 320x200-\r\n"
            "Mode   5  -: Resolution 1920x1080-blt\r\n"
            "Mode   6  -: Resolution 1600x1200-xxx\r\n"
            "Mode   7  -: Resolution 1280x720-xxx\r\n" +
                std::string(listing_prompt));
  // Unlike a search, the listing queries the current mode as well.
  EXPECT_EQ(gop.queried, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(gop.set.empty());
  EXPECT_EQ(o.record.width(), 800u);
}

TEST_F(GraphicsModeTest, ListingWithoutModes) {
  fake_gop &gop = add_gop({bgr(800, 600)}, 0, true);
  // Set after add_gop, which takes MaxMode from the number of modes. The heading's last number is
  // MaxMode minus one in unsigned 32 bits, so 0 wraps to 4294967295, while no mode is queried.
  gop.mode.MaxMode = 0;
  request("list");

  const outcome o = run();
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.console,
            "Available graphics modes are 0-4294967295\r\n"
            "  * = current mode\r\n"
            "  - = unusable mode\r\n" +
                std::string(listing_prompt));
  EXPECT_TRUE(gop.queried.empty());
  EXPECT_EQ(o.record.width(), 800u);
}

TEST_F(GraphicsModeTest, ListingWaitsTenSecondsForAKey) {
  const std::string listed =
      "Available graphics modes are 0-0\r\n"
      "  * = current mode\r\n"
      "  - = unusable mode\r\n"
      "Mode   0 * : Resolution 800x600-bgr\r\n" +
      std::string(listing_prompt);
  const std::string key_error = error("Unable to read key, continuing in 10 seconds");
  struct Case {
    const char *what;
    bool key;
    const char *failing;  // or null
    bool console_in;
    bool stalls;
  };
  // A key or the end of the timer finishes the wait quietly. If waiting or reading fails, or there
  // is no console input, the stub prints the error and stalls instead, so the list stays readable
  // for ten seconds either way.
  const Case cases[] = {
      {"a key", true, nullptr, true, false},
      {"the time runs out", false, nullptr, true, false},
      {"the wait fails", false, "WaitForEvent", true, true},
      {"the key cannot be read", true, "ReadKeyStroke", true, true},
      {"no console input", false, nullptr, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::setup setup = sim::default_setup();
    // Has to be decided before the reset, which builds the firmware from this setup.
    setup.console_in = c.console_in;
    fresh(setup);
    add_gop({bgr(800, 600)}, 0, true);
    request("list");
    // Queued after fresh, so that the reset comes before the key and the failure set up for this
    // case.
    if (c.key) sim::queue_key({0, u' '});
    if (c.failing != nullptr) sim::fail_call(c.failing, 1, EFI_DEVICE_ERROR);

    const outcome o = run();
    EXPECT_EQ(o.status, EFI_SUCCESS);
    EXPECT_EQ(o.console, c.stalls ? listed + key_error : listed);
    const std::vector<sim::call> stall = named(o.calls, "Stall");
    if (c.stalls) {
      ASSERT_EQ(stall.size(), 1u);
      // Stall counts in microseconds: 10,000,000 of them are 10 seconds.
      EXPECT_EQ(stall[0].args[0], 10000000u);
    } else {
      EXPECT_TRUE(stall.empty());
    }
    if (c.console_in) {
      const std::vector<sim::call> timer = named(o.calls, "SetTimer");
      ASSERT_EQ(timer.size(), 1u);
      EXPECT_EQ(timer[0].args[2], 100000000u);  // 10 s in 100 ns units
      // The key is read only once the wait reports one; a timeout or a failed wait must not lead
      // to a read.
      EXPECT_EQ(named(o.calls, "ReadKeyStroke").size(), c.key ? 1u : 0u);
    }
  }
}

TEST_F(GraphicsModeTest, FailingSetModeKeepsTheModeInForce) {
  fake_gop &gop = add_gop(ramfb_modes(), 1, true);
  // The request finds mode 2 and the attempt is logged, but the record has to describe mode 1,
  // which the hardware still shows.
  gop.set_mode_status = EFI_DEVICE_ERROR;
  request("1024x768");

  const outcome o = run();
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.console, error("Failed to set requested mode"));
  EXPECT_EQ(gop.set, std::vector<uint32_t>{2});
  EXPECT_EQ(o.record.width(), 800u);
  EXPECT_EQ(o.record.base_low(), base_of(1));
}

// A mode described by fewer bytes than the record is unusable: no request
// picks it, and as the mode in force it is never handed to the kernel.
TEST_F(GraphicsModeTest, ShortDescriptionsAreUnusable) {
  struct Case {
    const char *text;
    std::string console;
    uint32_t mode_in_force;
  };
  // Mode 2 has the largest area, so auto would pick it if its description were complete; mode 3,
  // 1024x768, is the next largest.
  const Case cases[] = {
      {"mode=2", error("Couldn't get mode information"), 1},
      {"1920x1080", error("Couldn't find requested mode"), 1},
      {"auto", "", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    fresh();
    fake_gop &gop =
        add_gop({bgr(640, 480), bgr(800, 600), bgr(1920, 1080), bgr(1024, 768)}, 1, true);
    gop.short_queries = {2};
    request(c.text);

    const outcome o = run();
    EXPECT_EQ(o.status, EFI_SUCCESS);
    EXPECT_EQ(o.console, c.console);
    EXPECT_EQ(o.record.width(), gop.modes[c.mode_in_force].HorizontalResolution);
  }

  // The current mode described short: the instance is not chosen.
  fresh();
  fake_gop &gop = add_gop(ramfb_modes(), 1, true);
  // The request is still "auto" from the last case, yet nothing may be set, since no instance
  // qualifies.
  gop.mode.SizeOfInfo = short_description;
  const outcome none = run();
  EXPECT_EQ(none.status, EFI_NOT_FOUND);
  EXPECT_TRUE(gop.set.empty());

  // A mode put in force whose description is short: no table for it.
  fresh();
  fake_gop &changing = add_gop(ramfb_modes(), 1, true);
  // QueryMode still describes mode 2 in full, so the request passes and SetMode succeeds. The
  // short size appears only afterwards, which is why the status is EFI_UNSUPPORTED here and not
  // EFI_NOT_FOUND, and the record stays empty.
  changing.short_in_force = {2};
  request("mode=2");
  const outcome after_set = run();
  EXPECT_EQ(changing.set, std::vector<uint32_t>{2});
  EXPECT_EQ(after_set.status, EFI_UNSUPPORTED);
  EXPECT_TRUE(after_set.record.zero());
}

// 0x7fffffff is the largest positive value of a signed 32-bit number, and the two values after it
// would be negative. A signed comparison would refuse the first and accept the others, so these
// cases together pin the unsigned reading.
TEST(PixelFormat, UsableUpToBitMaskReadUnsigned) {
  EXPECT_TRUE(pixel_format_usable(PixelRedGreenBlueReserved8BitPerColor));
  EXPECT_TRUE(pixel_format_usable(PixelBlueGreenRedReserved8BitPerColor));
  EXPECT_TRUE(pixel_format_usable(PixelBitMask));
  EXPECT_FALSE(pixel_format_usable(PixelBltOnly));
  EXPECT_FALSE(pixel_format_usable(PixelFormatMax));
  EXPECT_FALSE(pixel_format_usable(0x7fffffff));
  EXPECT_FALSE(pixel_format_usable(0x80000000));
  EXPECT_FALSE(pixel_format_usable(0xffffffff));
}

}  // namespace

// The framebuffer information table: its creation and removal on the
// simulated firmware, and the record's bytes as the kernel reads them for each
// pixel layout.
#include "uefi/framebuffer_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/system_table.h"

namespace {

class FramebufferTableTest : public sim::firmware_test {};

// Names in call order, so comparing the whole list checks the sequence and also that no other
// recorded call was made.
std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const sim::call &c : sim::calls()) names.push_back(c.name);
  return names;
}

uint64_t address_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

TEST_F(FramebufferTableTest, RecordIsRuntimeDataZeroedAndInstalledAtOnce) {
  framebuffer_info_record *record = create_framebuffer_info_table();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(call_names(), (std::vector<std::string>{"AllocatePool", "InstallConfigurationTable"}));

  const sim::call alloc = sim::calls_named("AllocatePool")[0];
  // The type matters because the record is read by the kernel: runtime services data stays
  // reserved after boot services end, while boot services data may be reused.
  EXPECT_EQ(alloc.args[0], EfiRuntimeServicesData);
  EXPECT_EQ(alloc.args[1], 64u);
  const sim::call install = sim::calls_named("InstallConfigurationTable")[0];
  EXPECT_TRUE(guid_equal(install.guid, framebuffer_info_table_guid));
  // The table entry must be the allocated record itself, which is also what the function returns,
  // so the caller can fill it after it has been installed.
  EXPECT_EQ(install.args[1], address_of(record));
  EXPECT_EQ(sim::config_table(framebuffer_info_table_guid), record);

  // Fresh pool blocks hold 0xA5 in the simulated firmware.
  const std::vector<uint8_t> zeros(64, 0);
  EXPECT_EQ(std::memcmp(record, zeros.data(), 64), 0);

  // Gives the record back, so the test ends with nothing allocated.
  drop_framebuffer_info_table(record);
}

TEST_F(FramebufferTableTest, DropWithdrawsTheTableThenFreesTheRecord) {
  framebuffer_info_record *record = create_framebuffer_info_table();
  ASSERT_NE(record, nullptr);
  // Forgets the calls made by the creation, so the list below holds those of the drop alone.
  sim::clear_calls();

  drop_framebuffer_info_table(record);
  // The table goes first, so that the configuration table does not point at freed memory in
  // between.
  EXPECT_EQ(call_names(), (std::vector<std::string>{"InstallConfigurationTable", "FreePool"}));
  const sim::call install = sim::calls_named("InstallConfigurationTable")[0];
  EXPECT_TRUE(guid_equal(install.guid, framebuffer_info_table_guid));
  // Installing a null pointer under a GUID is how UEFI removes that table.
  EXPECT_EQ(install.args[1], 0u);
  EXPECT_EQ(sim::calls_named("FreePool")[0].args[0], address_of(record));
  EXPECT_EQ(sim::config_table(framebuffer_info_table_guid), nullptr);
  EXPECT_TRUE(sim::outstanding().empty());
}

// Neither status of the removal changes what it does.
TEST_F(FramebufferTableTest, DropIgnoresFailingCalls) {
  framebuffer_info_record *record = create_framebuffer_info_table();
  ASSERT_NE(record, nullptr);
  sim::clear_calls();
  // Even when the firmware does not find the table to remove, the record must still be freed.
  sim::fail_call("InstallConfigurationTable", 1, EFI_NOT_FOUND);

  drop_framebuffer_info_table(record);
  EXPECT_EQ(call_names(), (std::vector<std::string>{"InstallConfigurationTable", "FreePool"}));
  EXPECT_TRUE(sim::outstanding().empty());
}

TEST_F(FramebufferTableTest, DroppingNullCallsNothing) {
  // Lets a caller drop whatever creation returned, including the null of a failed creation.
  drop_framebuffer_info_table(nullptr);
  EXPECT_TRUE(sim::calls().empty());
}

TEST_F(FramebufferTableTest, FailuresGiveNullWithoutTableOrMessage) {
  struct Case {
    const char *failing;
    std::vector<std::string> calls;
  };
  // The calls show how far each failure gets: a failed allocation ends the work at once, while a
  // failed installation must also free the block it had obtained. Both stay silent, so it is up to
  // the caller to notice the null.
  const Case cases[] = {
      {"AllocatePool", {"AllocatePool"}},
      {"InstallConfigurationTable", {"AllocatePool", "InstallConfigurationTable", "FreePool"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failing);
    sim::reset();
    sim::fail_call(c.failing, 1, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(create_framebuffer_info_table(), nullptr);
    EXPECT_EQ(call_names(), c.calls);
    EXPECT_EQ(sim::config_table(framebuffer_info_table_guid), nullptr);
    EXPECT_TRUE(sim::outstanding().empty());
    EXPECT_TRUE(sim::console_units().empty());
  }
}

TEST(FramebufferTableGuid, HasTheEfiGuidLayout) {
  // Compared as raw bytes because the kernel matches tables by the GUID's memory layout, where the
  // first three fields are little-endian.
  const uint8_t expected[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
  EXPECT_EQ(std::memcmp(&framebuffer_info_table_guid, expected, sizeof(expected)), 0);
}

// The record's bytes, read little-endian at their offsets as the kernel does.
struct record_bytes {
  uint8_t b[64];

  // Values are put together byte by byte, which also works at offsets that are not a multiple of
  // their size, such as the 32-bit field at 0x3a. Bytes 0x34, 0x12 read as u16 give 0x1234. The
  // results are 32 bits wide, so the shift by 16 in u32 is done on unsigned values.
  uint32_t u8(size_t offset) const { return b[offset]; }
  uint32_t u16(size_t offset) const { return b[offset] | b[offset + 1] << 8; }
  uint32_t u32(size_t offset) const { return u16(offset) | u16(offset + 2) << 16; }
};

record_bytes fill(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info, uint64_t base,
                  uint32_t frame_buffer_size = 0) {
  framebuffer_info_record record;
  // Starts from zeros, as a record from create_framebuffer_info_table does, so an offset that
  // fill_framebuffer_info does not write reads as 0.
  std::memset(&record, 0, sizeof(record));
  // The mode points at its information through a non-const pointer, so it gets a local copy; both
  // live until the record's bytes have been copied out.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION copy = info;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode = {};
  mode.MaxMode = 1;
  mode.Info = &copy;
  mode.SizeOfInfo = sizeof(copy);
  mode.FrameBufferBase = base;
  mode.FrameBufferSize = frame_buffer_size;
  fill_framebuffer_info(&record, mode);
  record_bytes bytes;
  std::memcpy(bytes.b, &record, sizeof(bytes.b));
  return bytes;
}

// A scan line of 0 stands for one as long as the width, the case without padding. The masks
// default to zero and matter only for PixelBitMask.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info(uint32_t width, uint32_t height, uint32_t format,
                                               EFI_PIXEL_BITMASK masks = {},
                                               uint32_t pixels_per_scan_line = 0) {
  return {0,      width, height,
          format, masks, pixels_per_scan_line != 0 ? pixels_per_scan_line : width};
}

// Sizes are bit counts and positions are the number of the channel's lowest bit, in the order of
// the record's bytes from 0x26 to 0x2d.
struct layout {
  uint8_t red_size, red_position, green_size, green_position;
  uint8_t blue_size, blue_position, reserved_size, reserved_position;
};

void expect_layout(const record_bytes &r, const layout &l) {
  EXPECT_EQ(r.u8(0x26), l.red_size);
  EXPECT_EQ(r.u8(0x27), l.red_position);
  EXPECT_EQ(r.u8(0x28), l.green_size);
  EXPECT_EQ(r.u8(0x29), l.green_position);
  EXPECT_EQ(r.u8(0x2a), l.blue_size);
  EXPECT_EQ(r.u8(0x2b), l.blue_position);
  EXPECT_EQ(r.u8(0x2c), l.reserved_size);
  EXPECT_EQ(r.u8(0x2d), l.reserved_position);
}

TEST(FramebufferFill, PixelLayouts) {
  struct Case {
    const char *what;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    layout channels;
    uint32_t depth;
    uint32_t line_length;
  };
  // Positions count from the least significant bit: red at 0 is the first byte of a little-endian
  // pixel, so the two layouts differ only in where red and blue sit.
  const layout rgb = {8, 0, 8, 8, 8, 16, 8, 24};
  const layout bgr = {8, 16, 8, 8, 8, 0, 8, 24};
  // The line length is pixels per scan line times depth, divided by 8: 1280 x 32 / 8 = 5120 for
  // the padded line, although the width is 1024. An all-zero mask gives depth 0 and therefore a
  // length and byte size of 0.
  const Case cases[] = {
      {"red-green-blue", mode_info(1024, 768, PixelRedGreenBlueReserved8BitPerColor), rgb, 32,
       4096},
      {"blue-green-red", mode_info(1024, 768, PixelBlueGreenRedReserved8BitPerColor), bgr, 32,
       4096},
      {"scan line longer than the width",
       mode_info(1024, 768, PixelBlueGreenRedReserved8BitPerColor, {}, 1280), bgr, 32, 5120},
      // Formats without a framebuffer layout of their own are described as
      // blue-green-red; the graphics step never fills from them.
      {"blit only", mode_info(1024, 768, PixelBltOnly), bgr, 32, 4096},
      {"top bit set", mode_info(1024, 768, 0x80000000), bgr, 32, 4096},
      {"bit mask 5-6-5",
       mode_info(1024, 768, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}),
       {5, 11, 6, 5, 5, 0, 0, 0},
       16,
       2048},
      {"bit mask 8-8-8 without reserved bits",
       mode_info(1024, 768, PixelBitMask, {0xff0000, 0x00ff00, 0x0000ff, 0}),
       {8, 16, 8, 8, 8, 0, 0, 0},
       24,
       3072},
      // The depth is the sum of the channels, not their span (28).
      {"bit mask with gaps",
       mode_info(1024, 768, PixelBitMask, {0x0ff00000, 0x0003fc00, 0x000000ff, 0}),
       {8, 20, 8, 10, 8, 0, 0, 0},
       24,
       3072},
      {"bit mask 10-10-10-2",
       mode_info(1024, 768, PixelBitMask, {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000}),
       {10, 20, 10, 10, 10, 0, 2, 30},
       32,
       4096},
      {"bit mask all zero", mode_info(1024, 768, PixelBitMask), {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      // 1001 x 12 bits = 12012 bits: the byte count is cut down.
      {"bit mask 4-4-4, odd scan line",
       mode_info(1001, 768, PixelBitMask, {0xf00, 0x0f0, 0x00f, 0}),
       {4, 8, 4, 4, 4, 0, 0, 0},
       12,
       1501},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const record_bytes r = fill(c.info, 0x80000000);
    expect_layout(r, c.channels);
    EXPECT_EQ(r.u16(0x16), c.depth);
    EXPECT_EQ(r.u16(0x24), c.line_length);
    // Size in bytes is the stored line length times the height, so padding at the end of each line
    // is included, and any rounding down is carried into it.
    EXPECT_EQ(r.u32(0x1c), c.line_length * 768);
    EXPECT_EQ(r.u16(0x12), c.info.HorizontalResolution);
    EXPECT_EQ(r.u16(0x14), 768u);
  }
}

TEST(FramebufferFill, RedGreenBlueAtXga) {
  const record_bytes r =
      fill(mode_info(1024, 768, PixelRedGreenBlueReserved8BitPerColor), 0x10000000);
  // 1024 x 4 bytes = 4096 per line, times 768 lines.
  EXPECT_EQ(r.u32(0x1c), 3145728u);
  EXPECT_EQ(r.u32(0x18), 0x10000000u);
}

TEST(FramebufferFill, BaseHalvesAndFlags) {
  struct Case {
    uint64_t base;
    uint32_t base_low, base_high, flags;
  };
  // The base is split into a low half at 0x18 and a high half at 0x3a. Flag bit 1 is added when
  // the high half is not zero, taking the flags from 1 to 3; 0xfffff000 still fits the low half
  // and leaves them at 1.
  const Case cases[] = {
      {0x00000000, 0x00000000, 0, 1},
      {0xfffff000, 0xfffff000, 0, 1},
      {0x100000000ull, 0x00000000, 1, 3},
      {0x8000000012345000ull, 0x12345000, 0x80000000, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base);
    const record_bytes r = fill(mode_info(800, 600, PixelBlueGreenRedReserved8BitPerColor), c.base);
    EXPECT_EQ(r.u32(0x18), c.base_low);
    EXPECT_EQ(r.u32(0x3a), c.base_high);
    EXPECT_EQ(r.u32(0x36), c.flags);
  }
}

// Only the low 16 bits of the resolution and of the line length are kept;
// the byte size is computed from what was kept.
TEST(FramebufferFill, WideFieldsKeepTheirLow16Bits) {
  // Here 0x4010 pixels fit in 16 bits, but 0x4010 x 4 = 0x10040 does not, so the cut happens after
  // the multiplication and leaves 0x40 = 64. The byte size is then 64 x 480 = 30720.
  const record_bytes r = fill(mode_info(0x10000 + 640, 0x10000 + 480,
                                        PixelBlueGreenRedReserved8BitPerColor, {}, 0x4000 + 16),
                              0x40000000);
  EXPECT_EQ(r.u16(0x12), 640u);
  EXPECT_EQ(r.u16(0x14), 480u);
  EXPECT_EQ(r.u16(0x24), 64u);  // (0x4010 x 4) & 0xffff
  EXPECT_EQ(r.u32(0x1c), 64u * 480);
}

// The byte size comes from the geometry, never from FrameBufferSize.
TEST(FramebufferFill, FirmwareSizeIsNotRead) {
  const record_bytes r =
      fill(mode_info(800, 600, PixelBlueGreenRedReserved8BitPerColor), 0x40000000, 0x12345678);
  // 800 x 4 = 3200 bytes per line, whatever size the firmware gave.
  EXPECT_EQ(r.u32(0x1c), 3200u * 600);
}

TEST(FramebufferFill, FixedAndUnnamedBytes) {
  // The base lies above 4 GiB, so both address halves and the extra flag are filled in while the
  // unnamed bytes are checked.
  const record_bytes r =
      fill(mode_info(1024, 768, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}), 0x123456789abcull);
  for (size_t offset = 0; offset < 64; ++offset) {
    // These are the offsets that must stay 0; the ones left out carry a value checked here or in
    // the other fill tests. A new field in the record has to be taken off this list.
    const bool unnamed = offset <= 0x0e || offset == 0x10 || offset == 0x11 ||
                         (offset >= 0x20 && offset <= 0x23) || (offset >= 0x2e && offset <= 0x31) ||
                         offset == 0x33 || offset == 0x34 || offset == 0x35 || offset >= 0x3e;
    if (unnamed) {
      EXPECT_EQ(r.u8(offset), 0u) << "offset " << offset;
    }
  }
  EXPECT_EQ(r.u8(0x0f), 0x70u);
  EXPECT_EQ(r.u16(0x32), 1u);
}

TEST(BitFields, MaskPositionAndWidth) {
  struct Case {
    uint32_t mask;
    uint8_t position, size;
  };
  // The position is the lowest set bit and the size runs up to the highest one: 0x00810000 has
  // bits 16 and 23, so the size is 23 - 16 + 1 = 8. A zero mask gives 0 for both, and a full one
  // gives 32.
  const Case cases[] = {
      {0, 0, 0},           {0x1, 0, 1},         {0x80000000, 31, 1},
      {0xffffffff, 0, 32}, {0x00ff0000, 16, 8}, {0xf800, 11, 5},
      {0x07e0, 5, 6},      {0x00810000, 16, 8},  // clear bits inside the span count
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mask);
    // A value no case expects, so the zero mask passes only if both outputs are really written.
    uint8_t position = 0xee;
    uint8_t size = 0xee;
    mask_position_and_width(c.mask, &position, &size);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(size, c.size);
  }
}

TEST(BitFields, ModeBitsPerPixel) {
  struct Case {
    const char *what;
    uint32_t format;
    EFI_PIXEL_BITMASK masks;
    uint8_t bits;
  };
  // For PixelBitMask the result is the span of all four masks taken together, from the lowest set
  // bit to the highest. The masks with gaps reach from bit 0 to bit 27, hence 28, where the
  // record's depth for the same masks is 24. With high channels only, bits 16 to 31 give 16, as
  // the unused low bits do not count. Any other format gives 32 without looking at the masks.
  const Case cases[] = {
      {"red-green-blue", PixelRedGreenBlueReserved8BitPerColor, {}, 32},
      {"blue-green-red", PixelBlueGreenRedReserved8BitPerColor, {}, 32},
      {"blit only", PixelBltOnly, {}, 32},
      {"top bit set, masks ignored", 0x80000002, {0xf800, 0x07e0, 0x001f, 0}, 32},
      {"5-6-5", PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 16},
      {"8-8-8", PixelBitMask, {0xff0000, 0x00ff00, 0x0000ff, 0}, 24},
      {"8-8-8 with gaps: the span", PixelBitMask, {0x0ff00000, 0x0003fc00, 0x000000ff, 0}, 28},
      {"8-8-8-8", PixelBitMask, {0xff0000, 0x00ff00, 0x0000ff, 0xff000000}, 32},
      {"high channels only", PixelBitMask, {0xff000000, 0x00ff0000, 0, 0}, 16},
      {"all zero", PixelBitMask, {0, 0, 0, 0}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mode_bits_per_pixel(c.format, c.masks.RedMask, c.masks.GreenMask, c.masks.BlueMask,
                                  c.masks.ReservedMask),
              c.bits);
  }
}

}  // namespace

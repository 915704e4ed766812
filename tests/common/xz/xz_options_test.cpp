// Header and filter settings that the decoder does not support are options
// errors; impossible LZMA2 properties are data errors. Each fixture is a
// stream from the xz command with one field changed (and its header CRC
// recomputed, so that only the field is at fault).
#include <gtest/gtest.h>
#include <lzma.h>

#include "tests/common/xz/xz_test_support.h"

namespace {

using namespace xz_test;

constexpr size_t block_header = 12;  // right after the stream header

// Sets byte block_header + offset of the first block header and mends its CRC.
bytes with_header_byte(bytes stream, size_t offset, uint8_t value) {
  const size_t size = (size_t{stream[block_header]} + 1) * 4;
  stream[block_header + offset] = value;
  const uint32_t crc = lzma_crc32(&stream[block_header], size - 4, 0);
  for (int i = 0; i < 4; ++i)
    stream[block_header + size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return stream;
}

// Sets the properties byte of the first LZMA2 chunk (control, two size
// fields, then the properties).
bytes with_chunk_props(bytes stream, uint8_t props) {
  const size_t data = block_header + (size_t{stream[block_header]} + 1) * 4;
  EXPECT_GE(stream[data], 0xE0);
  stream[data + 5] = props;
  return stream;
}

TEST(XzOptions, UnsupportedSettingsAndImpossibleProperties) {
  // A BL to 0x40 and an LDR, over and over.
  const uint8_t code[] = {0x0E, 0x00, 0x00, 0xEB, 0x04, 0x00, 0x9F, 0xE5};
  bytes text(5000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = code[i % sizeof(code)];
  const bytes plain = run_xz("--format=xz --check=crc32 --lzma2=preset=0", text);
  const bytes arm = run_xz("--format=xz --check=crc32 --arm=start=4 --lzma2=preset=0", text);
  // Block header: size, flags, then filter flags: id, size of properties,
  // properties. plain: 21 01 <dict>; arm: 07 04 <offset, 4 bytes> 21 01 <dict>.
  ASSERT_EQ(plain[block_header + 2], 0x21);
  ASSERT_EQ(arm[block_header + 2], 0x07);
  ASSERT_EQ(arm[block_header + 4], 4);

  const struct {
    const char *name;
    bytes stream;
    qv::xz_ret ret;
  } cases[] = {
      {"as made", plain, qv::XZ_STREAM_END},
      {"ARM filter as made", arm, qv::XZ_STREAM_END},
      {"dictionary property 40", with_header_byte(plain, 4, 40), qv::XZ_STREAM_END},
      {"dictionary property 41", with_header_byte(plain, 4, 41), qv::XZ_OPTIONS_ERROR},
      {"reserved block flag", with_header_byte(plain, 1, 0x04), qv::XZ_OPTIONS_ERROR},
      {"x86 filter instead of ARM", with_header_byte(arm, 2, 0x04), qv::XZ_OPTIONS_ERROR},
      {"ARM start offset 6", with_header_byte(arm, 4, 6), qv::XZ_OPTIONS_ERROR},
      {"ARM start offset 8", with_header_byte(arm, 4, 8), qv::XZ_DATA_ERROR},  // wrong output
      {"lc=4 lp=1", with_chunk_props(plain, (2 * 5 + 1) * 9 + 4), qv::XZ_DATA_ERROR},
      {"lc=3 lp=2", with_chunk_props(plain, (2 * 5 + 2) * 9 + 3), qv::XZ_DATA_ERROR},
      {"properties 225", with_chunk_props(plain, 225), qv::XZ_DATA_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const result r = decode(c.stream, text.size());
    EXPECT_EQ(r.ret, c.ret);
    if (c.ret == qv::XZ_STREAM_END) {
      EXPECT_TRUE(r.out == text);
    }
  }
}

}  // namespace

// xz_crc32 against liblzma's lzma_crc32: every alignment of the start, lengths
// on both sides of the four-lane path, and continuation from an earlier CRC.
#include <gtest/gtest.h>
#include <lzma.h>

#include <random>

#include "tests/common/xz/xz_test_support.h"

namespace {

TEST(XzCrc32, MatchesLiblzma) {
  std::mt19937 rng(42);
  xz_test::bytes data(70000);
  for (auto &b : data) b = static_cast<uint8_t>(rng());
  for (size_t start = 0; start < 4; ++start) {
    for (size_t size : {0, 1, 3, 4, 15, 1023, 1024, 1025, 1027, 4096, 4099, 65537}) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", size " << size);
      const uint8_t *p = data.data() + start;
      EXPECT_EQ(qv::xz_crc32(p, size, 0), lzma_crc32(p, size, 0));
      EXPECT_EQ(qv::xz_crc32(p, size, 0x12345678), lzma_crc32(p, size, 0x12345678));
    }
  }
}

}  // namespace

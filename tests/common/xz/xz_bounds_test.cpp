// The decoder writes nothing past out_size and reads nothing past in_size:
// buffers end where a PROT_NONE page begins.
#include <gtest/gtest.h>
#include <string.h>

#include "tests/common/xz/xz_test_support.h"

namespace {

using namespace xz_test;

qv::xz_ret run(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size, size_t *in_pos,
               size_t *out_pos) {
  qv::xz_dec *s = qv::xz_dec_init(qv::XZ_SINGLE, 0);
  EXPECT_NE(s, nullptr);
  qv::xz_buf b{in, 0, in_size, out, 0, out_size};
  const qv::xz_ret ret = qv::xz_dec_run(s, &b);
  qv::xz_dec_end(s);
  *in_pos = b.in_pos;
  *out_pos = b.out_pos;
  return ret;
}

// Streams of each kind of chunk, with and without the branch filter.
std::vector<bytes> streams(size_t size) {
  bytes text(size);
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<uint8_t>("abcabd\xEB"[(i * i) % 7]);
  bytes noise(size);
  uint32_t x = 1;
  for (auto &b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 23);
  return {text, noise};
}

TEST(XzBounds, OutputOneByteShortIsAnErrorWithoutWritingPastTheEnd) {
  struct {
    const char *args;
    qv::xz_ret short_by_one;
  } const cases[] = {
      {"--check=crc32", qv::XZ_BUF_ERROR},
      {"--check=none --arm --lzma2=preset=6", qv::XZ_BUF_ERROR},
      {"--check=crc32 --block-size=20000", qv::XZ_BUF_ERROR},
      // The last block header declares more than there is room for.
      {"--check=crc32 -T2 --block-size=20000", qv::XZ_DATA_ERROR},
  };
  for (const bytes &data : streams(70000)) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.args);
      const bytes stream = run_xz(std::string("--format=xz ") + c.args, data);
      guarded out = guarded_alloc(data.size());
      size_t in_pos, out_pos;
      EXPECT_EQ(run(stream.data(), stream.size(), out.data, out.size, &in_pos, &out_pos),
                qv::XZ_STREAM_END);
      EXPECT_EQ(memcmp(out.data, data.data(), data.size()), 0);
      guarded_free(out);

      out = guarded_alloc(data.size() - 1);
      EXPECT_EQ(run(stream.data(), stream.size(), out.data, out.size, &in_pos, &out_pos),
                c.short_by_one);
      EXPECT_EQ(in_pos, 0u);
      EXPECT_EQ(out_pos, 0u);
      guarded_free(out);
    }
  }
}

TEST(XzBounds, TruncatedInputIsAnErrorWithoutReadingPastTheEnd) {
  for (const bytes &data : streams(3000)) {
    for (const char *args :
         {"--check=crc32", "--check=none --arm --lzma2=preset=6 --block-size=1000",
          "--check=crc32 -T2 --block-size=1000"}) {
      SCOPED_TRACE(args);
      const bytes stream = run_xz(std::string("--format=xz ") + args, data);
      bytes out(data.size());
      for (size_t cut = 0; cut < stream.size(); ++cut) {
        guarded in = guarded_alloc(cut);
        memcpy(in.data, stream.data(), cut);
        size_t in_pos, out_pos;
        EXPECT_EQ(run(in.data, cut, out.data(), out.size(), &in_pos, &out_pos), qv::XZ_DATA_ERROR)
            << "cut at " << cut;
        EXPECT_EQ(in_pos, 0u);
        EXPECT_EQ(out_pos, 0u);
        guarded_free(in);
      }
    }
  }
}

// The image's input is the stream and a size word after it: the decoder stops
// at the footer even when in_size covers bytes that must not be touched.
TEST(XzBounds, BytesAfterTheFooterAreNotRead) {
  const bytes data = streams(5000)[0];
  const bytes stream = run_xz("--format=xz --check=crc32 --arm --lzma2=preset=6", data);
  guarded in = guarded_alloc(stream.size());
  memcpy(in.data, stream.data(), stream.size());
  bytes out(data.size());
  size_t in_pos, out_pos;
  EXPECT_EQ(run(in.data, stream.size() + 4, out.data(), out.size(), &in_pos, &out_pos),
            qv::XZ_STREAM_END);
  EXPECT_EQ(in_pos, stream.size());
  EXPECT_EQ(out_pos, data.size());
  guarded_free(in);
}

}  // namespace

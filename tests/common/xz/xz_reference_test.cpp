// Streams that the xz command makes at test time decode to exactly what
// `xz -dc` makes of them.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "tests/common/xz/xz_test_support.h"

namespace {

using namespace xz_test;

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and a
// failure can be repeated.
bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(size);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Words from a small vocabulary: compresses like text, many short matches.
bytes text(size_t size, uint32_t seed) {
  static const char *const words[] = {"boot",   "image",  "kernel",    "the",   "of",
                                      "memory", "node",   "cache",     "stack", "heap",
                                      "\n",     "0x8000", "devicetree"};
  std::mt19937 rng(seed);
  bytes b;
  while (b.size() < size) {
    const char *w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    b.insert(b.end(), w, w + strlen(w));
    b.push_back(rng() % 7 ? ' ' : ',');
  }
  // The loop stops only once size is reached or passed, so the last word or separator may be cut
  // off here.
  b.resize(size);
  return b;
}

// A period of 7 bytes lets nearly the whole buffer be coded as long matches at a short distance.
bytes repeated(size_t size) {
  bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>("quorvel"[i % 7]);
  return b;
}

// Little-endian words, every third one a BL, with repeating stretches.
bytes arm_code(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b;
  while (b.size() < size) {
    // Branches fall at random, about one word in three. The top byte 0xEB marks a BL, whose low 24
    // bits the ARM filter rewrites.
    const uint32_t word = rng() % 3 ? 0xE5900000u | (rng() % 64) : 0xEB000000u | (rng() % 4096);
    // Low byte first puts 0xEB in the fourth byte of the word, where the filter looks for it.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  // A size such as 100001 leaves one byte after the last full word, which the filter must pass
  // through unchanged.
  b.resize(size);
  return b;
}

struct reference_case {
  const char *name;
  bytes data;
  const char *xz_args;
};

TEST(XzReference, DecodesWhatXzMakes) {
  // Sizes one below, at and one above 64 KiB and 2 MiB straddle the LZMA2 limits for a stored
  // chunk and for the uncompressed size of a compressed chunk. The block size of 65537 is no
  // multiple of 4, so the second block starts inside an ARM word.
  const reference_case cases[] = {
      {"empty", {}, "--check=crc32"},
      {"empty without check", {}, "--check=none"},
      {"one byte", {0x5A}, "--check=crc32"},
      {"text, check none", text(100000, 1), "--check=none"},
      {"text, crc32", text(300000, 2), "--check=crc32 -9"},
      {"text, lc=0 lp=2 pb=0", text(100000, 3), "--check=crc32 --lzma2=lc=0,lp=2,pb=0"},
      {"text, lc=4 pb=4", text(100000, 4), "--check=crc32 --lzma2=lc=4,lp=0,pb=4"},
      {"text, several blocks", text(200000, 5), "--check=crc32 --block-size=30000"},
      {"sizes in block headers", text(200000, 18), "--check=crc32 -T2 --block-size=30000"},
      {"random, stored chunks", random_bytes(300000, 6), "--check=crc32"},
      {"random, 64 KiB", random_bytes(65536, 7), "--check=crc32"},
      {"random, 64 KiB + 1", random_bytes(65537, 8), "--check=none"},
      {"random, 64 KiB - 1", random_bytes(65535, 9), "--check=crc32"},
      {"repetitive, long matches", repeated(5 << 20), "--check=crc32"},
      {"repetitive, 2 MiB", repeated(2 << 20), "--check=crc32"},
      {"repetitive, 2 MiB + 1", repeated((2 << 20) + 1), "--check=crc32"},
      {"repetitive, 2 MiB - 1", repeated((2 << 20) - 1), "--check=none"},
      {"mixed, dictionary resets",
       [] {
         // The parts add up to 320000 bytes, so blocks of 100000 give four, the last of 20000. The
         // random stretch covers 150000 to 220000 and therefore crosses a block boundary.
         bytes b = text(150000, 10);
         bytes r = random_bytes(70000, 11);
         b.insert(b.end(), r.begin(), r.end());
         bytes t = repeated(100000);
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }(),
       "--check=crc32 --block-size=100000"},
      {"arm, crc32", arm_code(200000, 12), "--check=crc32 --arm --lzma2=preset=6"},
      {"arm, check none", arm_code(100001, 13), "--check=none --arm --lzma2=preset=6"},
      {"arm, start offset", arm_code(100000, 14),
       "--check=crc32 --arm=start=4096 --lzma2=preset=1"},
      {"arm, several blocks", arm_code(300002, 15),
       "--check=crc32 --block-size=65537 --arm --lzma2=preset=6"},
      {"arm, text", text(50000, 16), "--check=crc32 --arm --lzma2=preset=0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes stream = run_xz("--format=xz " + std::string(c.xz_args), c.data);
    const bytes expected = run_xz("-dc", stream);
    // Checks the reference first: if xz does not restore the data, the fixture is at fault and the
    // decoder is not tried.
    ASSERT_EQ(expected, c.data);
    // The 100 spare bytes show that the decoder stops because the stream ends, not because the
    // buffer is full.
    const result r = decode(stream, c.data.size() + 100);
    ASSERT_EQ(r.ret, qv::XZ_STREAM_END);
    EXPECT_EQ(r.in_pos, stream.size());
    EXPECT_EQ(r.out_pos, expected.size());
    EXPECT_TRUE(r.out == expected);
  }
}

// A stream inside larger buffers: positions start and end where the caller
// put them, and nothing after the footer is taken.
TEST(XzReference, StartsAtTheGivenPositionsAndStopsAtTheFooter) {
  const bytes data = text(20000, 17);
  const bytes stream = run_xz("--format=xz --check=crc32 --arm --lzma2=preset=6", data);
  bytes in(7, 0xAA);
  in.insert(in.end(), stream.begin(), stream.end());
  in.insert(in.end(), stream.begin(), stream.end());  // a second stream is not read
  // Room for both streams' output: if the second were decoded, its bytes would fit and replace the
  // 0xCC filler checked below.
  bytes out(5 + data.size() * 2, 0xCC);
  qv::xz_dec *s = qv::xz_dec_init(qv::XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  // Positions and sizes are indices from the start of each buffer, so the sizes include the 7 and
  // 5 bytes in front and are not lengths that remain.
  qv::xz_buf b{in.data(), 7, in.size(), out.data(), 5, out.size()};
  EXPECT_EQ(qv::xz_dec_run(s, &b), qv::XZ_STREAM_END);
  qv::xz_dec_end(s);
  EXPECT_EQ(b.in_pos, 7 + stream.size());
  EXPECT_EQ(b.out_pos, 5 + data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 5));
  EXPECT_EQ(out[5 + data.size()], 0xCC);

  // An unbounded output, as the image may give it: the stream alone decides.
  s = qv::xz_dec_init(qv::XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  bytes unbounded(data.size());
  // out_size claims more than the vector holds, so this relies on the stream producing exactly
  // data.size() bytes. Any limit computed by adding to SIZE_MAX would wrap around.
  b = qv::xz_buf{stream.data(), 0, stream.size(), unbounded.data(), 0, SIZE_MAX};
  EXPECT_EQ(qv::xz_dec_run(s, &b), qv::XZ_STREAM_END);
  qv::xz_dec_end(s);
  EXPECT_EQ(b.out_pos, data.size());
  EXPECT_TRUE(unbounded == data);
}

}  // namespace

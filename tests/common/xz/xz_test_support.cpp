/*
 * Provides the heap hooks and the CRC table that the decoder links against, and the helpers that
 * run it and check its output. Each decode creates, runs and ends one decoder, whose allocations
 * pass through heap_alloc and heap_release into the shared heap record. That record keeps growing
 * across decodes until heap_clear resets it, and it has no lock, so tests must use it from one
 * thread. Reference streams come from run_xz through temporary files, and guarded_alloc supplies
 * buffers that guarded_free must unmap.
 */
#include "tests/common/xz/xz_test_support.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

extern "C" {
uint32_t crc32_table[256];

void *heap_alloc(int32_t size) {
  auto &h = xz_test::heap;
  const int index = static_cast<int>(h.requests.size());
  h.requests.push_back(size);
  // The request is already recorded at this point, so a refused one keeps its index. The default
  // fail_at of -1 matches no index.
  if (index == h.fail_at || size < 0) return nullptr;
  // Rounds up because C11 aligned_alloc wants a multiple of the alignment: 20 becomes 35 & ~15 =
  // 32.
  void *block = aligned_alloc(16, (static_cast<size_t>(size) + 15) & ~size_t{15});
  h.live.push_back(block);
  return block;
}

void heap_release(void *block) {
  auto &h = xz_test::heap;
  auto it = std::find(h.live.begin(), h.live.end(), block);
  // An unknown block is counted and not freed, so a double release becomes a number a test can
  // check instead of corrupting the host heap.
  if (block == nullptr || it == h.live.end()) {
    ++h.bad_releases;
    return;
  }
  h.live.erase(it);
  ++h.released;
  free(block);
}
}

namespace xz_test {
namespace {

// The table as the embedding program builds it.
const bool table_filled = [] {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    // One step per bit, lowest first, with the reflected CRC-32 polynomial. For i = 128 seven
    // shifts give 1, and the eighth step yields 0xEDB88320.
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    crc32_table[i] = r;
  }
  return true;
}();

// n must be 1 to 31, since a shift by 32 is undefined; the calls below use 2 to 25.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

heap_record heap;

void heap_clear() {
  // Leftover blocks are freed before the record that holds their addresses is replaced. The reset
  // also puts fail_at back to -1, so set it after this call.
  for (void *block : heap.live) free(block);
  heap = heap_record{};
}

result decode(const bytes &in, size_t out_size) {
  EXPECT_TRUE(table_filled);
  bytes out(out_size);
  qv::xz_dec *s = qv::xz_dec_init(qv::XZ_SINGLE, 0);
  EXPECT_NE(s, nullptr);
  qv::xz_buf b{in.data(), 0, in.size(), out.data(), 0, out.size()};
  result r;
  r.ret = qv::xz_dec_run(s, &b);
  qv::xz_dec_end(s);
  r.in_pos = b.in_pos;
  r.out_pos = b.out_pos;
  // Cuts the buffer to what was produced; it ends up empty if out_pos is still 0.
  out.resize(b.out_pos);
  r.out = std::move(out);
  return r;
}

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string sha256_hex(const uint8_t *data, size_t size) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  bytes m(data, data + size);
  // Pads to whole 64-byte blocks: a 0x80, zeros up to 56 modulo 64, then the bit count in 8 bytes,
  // highest first. Three bytes of data fill one block, but 56 already need two.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  const uint64_t bits = uint64_t{size} * 8;
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t{m[off + 4 * i]} << 24 | uint32_t{m[off + 4 * i + 1]} << 16 |
             uint32_t{m[off + 4 * i + 2]} << 8 | m[off + 4 * i + 3];
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable is copied onward before it is overwritten, and e takes
      // the old d before d changes.
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::string hex;
  char buf[9];
  for (uint32_t v : h) {
    // Leading zeros are kept so that each word gives 8 digits; the ninth byte of buf is the
    // terminator.
    snprintf(buf, sizeof(buf), "%08x", v);
    hex += buf;
  }
  return hex;
}

bytes run_xz(const std::string &args, const bytes &input) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qv-xz-test-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string in_path = std::string(dir) + "/in";
  const std::string out_path = std::string(dir) + "/out";
  {
    // The enclosing braces close the stream, which flushes it before xz reads the file.
    std::ofstream f(in_path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(input.data()),
            static_cast<std::streamsize>(input.size()));
  }
  const std::string cmd = "xz " + args + " -c < " + in_path + " > " + out_path;
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  bytes out = read_file(out_path);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(dir);
  return out;
}

guarded guarded_alloc(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes take 2 and data starts at 8192 -
  // 5000 = 3192. A size of 0 takes none, and data then points straight at the guard page.
  const size_t data_pages = (size + page - 1) / page;
  const size_t map_size = (data_pages + 1) * page;
  void *map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(map, MAP_FAILED);
  uint8_t *guard = static_cast<uint8_t *>(map) + data_pages * page;
  EXPECT_EQ(mprotect(guard, page, PROT_NONE), 0);
  return guarded{guard - size, size, map, map_size};
}

void guarded_free(guarded g) { munmap(g.map, g.map_size); }

}  // namespace xz_test

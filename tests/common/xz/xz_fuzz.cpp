// libFuzzer target: any input, decoded into a bounded output buffer. The
// sanitizers catch reads outside the input and writes outside the output;
// the decoder must also keep its promises on positions and blocks.
#include <stdlib.h>
#include <string.h>

#include "common/xz/xz.h"

extern "C" {
uint32_t crc32_table[256];
static int live_blocks;

void *heap_alloc(int32_t size) {
  ++live_blocks;
  return malloc(static_cast<size_t>(size));
}

void heap_release(void *block) {
  --live_blocks;
  free(block);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (crc32_table[1] == 0) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
      crc32_table[i] = r;
    }
  }
  // Exact-size copies, so that the sanitizer sees the buffer ends.
  uint8_t *in = static_cast<uint8_t *>(malloc(size ? size : 1));
  memcpy(in, data, size);
  const size_t out_size = 1 << 16;
  uint8_t *out = static_cast<uint8_t *>(malloc(out_size));
  qv::xz_dec *s = qv::xz_dec_init(qv::XZ_SINGLE, 0);
  if (s == nullptr) abort();
  qv::xz_buf b{in, 0, size, out, 0, out_size};
  const qv::xz_ret ret = qv::xz_dec_run(s, &b);
  qv::xz_dec_end(s);
  if (ret != qv::XZ_STREAM_END && (b.in_pos != 0 || b.out_pos != 0)) abort();
  if (b.in_pos > size || b.out_pos > out_size || live_blocks != 0) abort();
  free(out);
  free(in);
  return 0;
}
}

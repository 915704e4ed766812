// Instructions per output byte of the XZ decoder as the image runs it:
// a bare-metal program for QEMU's vexpress-a15 with semihosting, run with
// -icount shift=0 so that the virtual counter advances one nanosecond per
// instruction. The decoder's objects are built with the image's flags; this
// file only measures. Built and run by tools/bench-xz.
#include <stdio.h>
#include <stdlib.h>

#include "common/xz/xz.h"

extern "C" {
uint32_t crc32_table[256];

void *heap_alloc(int32_t size) { return size < 0 ? nullptr : malloc(static_cast<size_t>(size)); }
void heap_release(void *block) { free(block); }
}

namespace {

uint32_t counter_frequency() {
  uint32_t hz;
  asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(hz));
  return hz;
}

uint64_t virtual_count() {
  uint32_t lo, hi;
  asm volatile("isb\n\tmrrc p15, 1, %0, %1, c14" : "=r"(lo), "=r"(hi));
  return uint64_t{hi} << 32 | lo;
}

}  // namespace

// A loop of known length, to check the counting: two instructions a round.
uint64_t calibration_count(uint32_t rounds) {
  const uint64_t t0 = virtual_count();
  asm volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(rounds) : : "cc");
  return (virtual_count() - t0) * (1000000000u / counter_frequency());
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xz_arm_count stream.xz\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (f == nullptr) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  const size_t in_size = static_cast<size_t>(ftell(f));
  fseek(f, 0, SEEK_SET);
  uint8_t *in = static_cast<uint8_t *>(malloc(in_size));
  if (in == nullptr || fread(in, 1, in_size, f) != in_size) return 1;
  fclose(f);
  const size_t out_size = 64u << 20;
  uint8_t *out = static_cast<uint8_t *>(malloc(out_size));
  if (out == nullptr) return 1;

  const uint64_t t0 = virtual_count();
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    crc32_table[i] = r;
  }
  qv::xz_dec *s = qv::xz_dec_init(qv::XZ_SINGLE, 0);
  qv::xz_buf b{in, 0, in_size, out, 0, out_size};
  const qv::xz_ret ret = qv::xz_dec_run(s, &b);
  qv::xz_dec_end(s);
  const uint64_t t1 = virtual_count();
  printf("arm: counter at %u Hz; a loop of 20000000 instructions counts %llu\n",
         static_cast<unsigned>(counter_frequency()),
         static_cast<unsigned long long>(calibration_count(10000000)));
  if (ret != qv::XZ_STREAM_END) {
    printf("decoder returned %d\n", ret);
    return 1;
  }
  // One virtual nanosecond per instruction.
  const uint64_t instructions = (t1 - t0) * (1000000000u / counter_frequency());
  printf("arm: %u bytes decoded, %llu instructions, %u.%02u instructions per byte\n",
         static_cast<unsigned>(b.out_pos), static_cast<unsigned long long>(instructions),
         static_cast<unsigned>(instructions / b.out_pos),
         static_cast<unsigned>(instructions * 100 / b.out_pos % 100));
  return 0;
}

// Throughput of our XZ decoder against liblzma's single-buffer decoder on the
// same stream. Built by tools/bench-xz with -O2 and no sanitizers.
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "common/xz/xz.h"

extern "C" {
// Decodes one stream with both decoders and prints their speeds and the ratio. main takes
// liblzma's output as the reference, requires decode_ours to reproduce it byte for byte, and only
// then has best time each decoder. The table and heap functions defined here are the ones our
// decoder links against. A decoder that fails ends the program.
uint32_t crc32_table[256];

void *heap_alloc(int32_t size) { return size < 0 ? nullptr : malloc(static_cast<size_t>(size)); }
void heap_release(void *block) { free(block); }
}

namespace {

double now() {
  // The monotonic clock does not jump when the system time is set.
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Building the CRC table and allocating the state happen on every call, so they are part of the
// measured time.
size_t decode_ours(const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    // For i = 128, seven shifts leave 1, and the eighth step gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    crc32_table[i] = r;
  }
  qv::xz_dec *s = qv::xz_dec_init(qv::XZ_SINGLE, 0);
  qv::xz_buf b{in.data(), 0, in.size(), out.data(), 0, out.size()};
  const qv::xz_ret ret = qv::xz_dec_run(s, &b);
  qv::xz_dec_end(s);
  if (ret != qv::XZ_STREAM_END) {
    fprintf(stderr, "our decoder returned %d\n", ret);
    exit(1);
  }
  return b.out_pos;
}

size_t decode_liblzma(const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos,
                                                 in.size(), out.data(), &out_pos, out.size());
  if (ret != LZMA_OK) {
    fprintf(stderr, "liblzma returned %d\n", ret);
    exit(1);
  }
  return out_pos;
}

// Best of reps runs, in MB/s of output.
double best(size_t (*decode)(const std::vector<uint8_t> &, std::vector<uint8_t> &),
            const std::vector<uint8_t> &in, std::vector<uint8_t> &out, int reps) {
  double best_time = 1e30;
  size_t size = 0;
  for (int i = 0; i < reps; ++i) {
    const double t0 = now();
    size = decode(in, out);
    const double t = now() - t0;
    // The shortest run is the one least disturbed by other load.
    if (t < best_time) best_time = t;
  }
  // 50,000,000 bytes in 0.5 s give 100 MB/s.
  return static_cast<double>(size) / best_time / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s stream.xz [repetitions]\n", argv[0]);
    return 2;
  }
  const int reps = argc > 2 ? atoi(argv[2]) : 5;
  FILE *f = fopen(argv[1], "rb");
  if (f == nullptr) {
    perror(argv[1]);
    return 1;
  }
  std::vector<uint8_t> in;
  uint8_t chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), f)) != 0;)
    in.insert(in.end(), chunk, chunk + n);
  fclose(f);

  // The decoded size is not known yet, so 20 times the input plus 1 MiB is allowed: 21 MiB for a 1
  // MiB stream. A stream that expands further ends in liblzma's error.
  std::vector<uint8_t> reference(in.size() * 20 + (1 << 20));
  reference.resize(decode_liblzma(in, reference));
  // Our decoder gets exactly the room it needs, with no slack.
  std::vector<uint8_t> out(reference.size());
  if (decode_ours(in, out) != reference.size() ||
      memcmp(out.data(), reference.data(), out.size())) {
    fprintf(stderr, "outputs differ\n");
    return 1;
  }

  const double ours = best(decode_ours, in, out, reps);
  const double theirs = best(decode_liblzma, in, reference, reps);
  printf("payload: %zu bytes compressed, %zu bytes decoded\n", in.size(), reference.size());
  printf("ours:    %8.1f MB/s\n", ours);
  printf("liblzma: %8.1f MB/s\n", theirs);
  printf("ratio (ours / liblzma): %.3f\n", ours / theirs);
  return 0;
}

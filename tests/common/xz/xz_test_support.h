// Shared pieces of the XZ decoder tests: the decoder's hooks, input files,
// the xz command as the reference, SHA-256 and guarded buffers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "common/xz/xz.h"

namespace xz_test {

using bytes = std::vector<uint8_t>;

// The heap hooks of the tests record every request; the request with index
// fail_at (counting from 0) is refused.
struct heap_record {
  std::vector<int32_t> requests;
  std::vector<void *> live;
  int released = 0;
  int bad_releases = 0;  // of a block not live, or null
  int fail_at = -1;
};
extern heap_record heap;
void heap_clear();

struct result {
  qv::xz_ret ret;
  size_t in_pos;
  size_t out_pos;
  bytes out;  // out[0, out_pos)
};

// Runs one decoder over in[0, in.size()) into a buffer of out_size bytes.
result decode(const bytes &in, size_t out_size);

bytes read_file(const std::string &path);
std::string sha256_hex(const uint8_t *data, size_t size);

// Runs the xz command with args on input (through files in a fresh temporary
// directory) and returns its standard output.
bytes run_xz(const std::string &args, const bytes &input);

// size bytes at the very end of a readable and writable mapping that a
// PROT_NONE page follows: any access past the end faults.
struct guarded {
  uint8_t *data;
  size_t size;
  void *map;
  size_t map_size;
};
guarded guarded_alloc(size_t size);
void guarded_free(guarded g);

}  // namespace xz_test

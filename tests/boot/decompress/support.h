// What the decompression tests share: the recorded text output and the stop
// of halt_with_message, a fresh heap, guarded memory and the stream files.
#pragma once

#include <setjmp.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace test {

// Every byte that put_text handed to the character output, in order.
extern std::string output;

// Where the stop of halt_with_message returns to.
extern jmp_buf stop_return;

// Runs f; true when it ended in the stop of halt_with_message.
template <typename F>
bool stops(F &&f) {
  if (setjmp(stop_return) != 0) return true;
  f();
  return false;
}

// The BSS as the entry code leaves it: heap globals zero, and a heap of size
// bytes at a multiple of 4 recorded as decompress_payload records it.
void fresh_heap(uintptr_t start, uintptr_t size);

// Bytes followed directly by an unreadable page: any read or write past the
// end faults.
struct guarded_bytes {
  uint8_t *data = nullptr;
  size_t size = 0;
  void *mapping = nullptr;
  size_t mapping_size = 0;

  explicit guarded_bytes(size_t n);
  guarded_bytes(const guarded_bytes &) = delete;
  guarded_bytes &operator=(const guarded_bytes &) = delete;
  ~guarded_bytes();
};

std::vector<uint8_t> read_file(const std::string &path);

}  // namespace test

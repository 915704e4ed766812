/*
 * Lets boot code that ends in a halt run inside an ordinary test process. Characters collect in a
 * string that tests clear before each run, and the stop jumps back into the running stops call.
 */
#include "support.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "boot/decompress.h"
#include "boot/halt.h"

namespace test {

std::string output;
jmp_buf stop_return;

void fresh_heap(uintptr_t start, uintptr_t size) {
  heap_start = start;
  heap_end = start + size;
  // Stays 0, not start, until an allocation succeeds; the heap tests check this.
  heap_next = 0;
  heap_live_count = 0;
}

guarded_bytes::guarded_bytes(size_t n) : size(n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = (n + page - 1) / page;
  mapping_size = (pages + 1) * page;
  mapping = mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::runtime_error("mmap");
  auto *base = static_cast<uint8_t *>(mapping);
  if (mprotect(base + pages * page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
  // Right-aligns the bytes against the guard page: with 4096-byte pages, n = 6 gives base + 4090,
  // and n = 0 gives the guard page itself.
  data = base + pages * page - n;
}

guarded_bytes::~guarded_bytes() { munmap(mapping, mapping_size); }

std::vector<uint8_t> read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) != 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

}  // namespace test

// The doubles of the image's character output and stop.
void put_char(char c) { test::output += c; }

// Needs a stops call still active, since its frame holds the setjmp.
void stop_forever() { longjmp(test::stop_return, 1); }

// The bump heap: alignment, the never-used last byte, signed sizes, release.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "boot/decompress.h"
#include "common/xz/xz.h"
#include "support.h"

namespace {

constexpr int64_t fails = -1;

struct request {
  int32_t size;
  int64_t offset;  // from the 4-aligned heap base, or fails
};

struct heap_case {
  const char *name;
  uintptr_t misalignment;  // heap_start = base + misalignment
  uintptr_t size;          // heap_end = base + size
  std::vector<request> requests;
};

const heap_case heap_cases[] = {
    {"decoder blocks in 29,720 bytes: the third fails",
     0,
     29720,
     {{1208, 0}, {56, 1208}, {28456, fails}}},
    {"decoder blocks in 29,721 bytes", 0, 29721, {{1208, 0}, {56, 1208}, {28456, 1264}}},
    {"negative sizes", 0, 100, {{-1, fails}, {INT32_MIN, fails}, {4, 0}}},
    {"size 0 on a fresh heap", 1, 100, {{0, 4}, {0, 4}, {1, 4}, {0, 8}}},
    {"a block ending at heap_end", 0, 64, {{64, fails}, {63, 0}, {0, fails}}},
    {"the last byte stays free", 0, 65, {{64, 0}, {1, fails}, {0, 64}}},
    {"blocks start at multiples of 4", 2, 64, {{1, 4}, {2, 8}, {3, 12}, {4, 16}, {5, 20}}},
    {"sizes larger than the heap", 0, 64, {{INT32_MAX, fails}, {65, fails}, {32, 0}}},
};

TEST(BumpHeap, Requests) {
  alignas(8) static uint8_t arena[32768];
  const auto base = reinterpret_cast<uintptr_t>(arena);
  for (const heap_case &c : heap_cases) {
    ASSERT_LE(c.size, sizeof arena);
    test::fresh_heap(base + c.misalignment, c.size - c.misalignment);
    int32_t live = 0;
    uintptr_t next = 0;
    for (const request &r : c.requests) {
      void *block = heap_alloc(r.size);
      if (r.offset == fails) {
        EXPECT_EQ(nullptr, block) << c.name << ": size " << r.size;
      } else {
        EXPECT_EQ(base + static_cast<uintptr_t>(r.offset), reinterpret_cast<uintptr_t>(block))
            << c.name << ": size " << r.size;
        ++live;
        next = base + static_cast<uintptr_t>(r.offset) + static_cast<uintptr_t>(r.size);
      }
      EXPECT_EQ(live, heap_live_count) << c.name;
      EXPECT_EQ(next, heap_next) << c.name;
    }
  }
}

// Sizes compared with what is left, not added to the address: a heap at the
// top of the address space never wraps round.
TEST(BumpHeap, NoWrapAtTheTopOfMemory) {
  test::fresh_heap(UINTPTR_MAX - 100, 99);
  EXPECT_EQ(nullptr, heap_alloc(INT32_MAX));
  EXPECT_EQ(nullptr, heap_alloc(99));
  EXPECT_EQ(0, heap_live_count);
  EXPECT_EQ(UINTPTR_MAX - 99, reinterpret_cast<uintptr_t>(heap_alloc(0)));
  test::fresh_heap(UINTPTR_MAX - 2, 2);  // rounding up would pass the top
  EXPECT_EQ(nullptr, heap_alloc(0));
  EXPECT_EQ(0, heap_live_count);
}

TEST(BumpHeap, SpaceComesBackWhenEveryBlockIsReleased) {
  alignas(8) static uint8_t arena[256];
  const auto base = reinterpret_cast<uintptr_t>(arena);
  test::fresh_heap(base, sizeof arena);
  void *a = heap_alloc(10);
  void *b = heap_alloc(10);
  heap_release(a);
  EXPECT_EQ(1, heap_live_count);
  void *c = heap_alloc(1);
  EXPECT_EQ(base + 24, reinterpret_cast<uintptr_t>(c));  // no reuse one by one
  heap_release(b);
  EXPECT_EQ(1, heap_live_count);
  EXPECT_EQ(base + 25, heap_next);
  heap_release(c);
  EXPECT_EQ(0, heap_live_count);
  EXPECT_EQ(base, heap_next);
  EXPECT_EQ(a, heap_alloc(10));
}

// A release with nothing live must not make a later release free a block
// that is still in use.
TEST(BumpHeap, StrayReleaseOnAnEmptyHeapChangesNothing) {
  alignas(8) static uint8_t arena[256];
  const auto base = reinterpret_cast<uintptr_t>(arena);
  test::fresh_heap(base, sizeof arena);
  heap_release(arena);
  EXPECT_EQ(0, heap_live_count);
  void *a = heap_alloc(16);
  void *b = heap_alloc(16);
  heap_release(a);
  EXPECT_EQ(1, heap_live_count);
  void *c = heap_alloc(16);
  EXPECT_GE(reinterpret_cast<uintptr_t>(c), reinterpret_cast<uintptr_t>(b) + 16);
}

}  // namespace

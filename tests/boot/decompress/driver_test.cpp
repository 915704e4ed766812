// The decompression driver over the payload of boot/payload.S, assembled
// with the stream QV_DRIVER_STREAM and the size trailer QV_KERNEL_SIZE.
// QV_DRIVER_MESSAGE is the decoder message the driver must halt with, or ""
// when the payload must decode to QV_DRIVER_KERNEL.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/decompress.h"
#include "support.h"

namespace {

alignas(8) uint8_t heap[0x10000];

TEST(DecompressPayload, TextsAndResult) {
  const std::string message = QV_DRIVER_MESSAGE;
  test::guarded_bytes destination(QV_KERNEL_SIZE);
  test::fresh_heap(0, 0);
  test::output.clear();
  const auto first = reinterpret_cast<uintptr_t>(heap);
  const bool stopped = test::stops([&] {
    decompress_payload(reinterpret_cast<uintptr_t>(destination.data), first, first + sizeof heap,
                       0xFFFFFFFF);
  });

  EXPECT_EQ(first, heap_start);
  EXPECT_EQ(first + sizeof heap, heap_end);
  if (message.empty()) {
    EXPECT_FALSE(stopped);
    EXPECT_EQ("Uncompressing Quorvel... done, booting the kernel.\n", test::output);
    const std::vector<uint8_t> kernel = test::read_file(QV_DRIVER_KERNEL);
    ASSERT_EQ(size_t{QV_KERNEL_SIZE}, kernel.size());
    EXPECT_EQ(0, memcmp(kernel.data(), destination.data, kernel.size()));
    EXPECT_EQ(0, heap_live_count);
    EXPECT_EQ(heap_start, heap_next);
  } else {
    EXPECT_TRUE(stopped);
    EXPECT_EQ("Uncompressing Quorvel...\n\n" + message + "\n\n -- System halted", test::output);
  }
}

// The bounds that the entry code's payload section gives.
TEST(DecompressPayload, PayloadSection) {
  const std::vector<uint8_t> stream = test::read_file(QV_DRIVER_STREAM);
  ASSERT_EQ(stream.size() + 4, static_cast<size_t>(payload_end - payload));
  EXPECT_EQ(0, memcmp(stream.data(), payload, stream.size()));
}

}  // namespace

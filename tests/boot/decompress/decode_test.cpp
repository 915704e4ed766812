// The single-call XZ wrapper: success with the trailer unread, each of its
// messages for an input that causes it, the heap it needs, the output bound.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/decompress.h"
#include "common/xz/xz.h"
#include "support.h"

namespace {

// Runs decode_xz_image on good, damaged and unsupported streams and checks its result, messages,
// output and heap use. decode places input and output in guarded buffers, gives the wrapper a
// fresh heap of a chosen size, and collects what it reports through record. The tests share the
// heap array and the messages list, so both are set up anew before each run.
const std::string streams = QV_DECOMPRESS_STREAMS;

std::vector<std::string> messages;

// The callback receives only the text, so the messages have to go to a global list.
void record(const char *message) { messages.emplace_back(message); }

alignas(8) uint8_t heap[0x10000];

struct outcome {
  int result;
  std::vector<std::string> messages;
};

// Decodes input (followed by extra unreadable bytes) with a heap of
// heap_size bytes into a guarded output of output_size bytes.
outcome decode(const std::vector<uint8_t> &input, size_t output_size, uintptr_t heap_size,
               std::vector<uint8_t> *decoded = nullptr) {
  test::guarded_bytes in(input.size());
  // The copy ends where the guarded buffer does, so that reading past the input faults instead of
  // passing unnoticed.
  memcpy(in.data, input.data(), input.size());
  test::guarded_bytes out(output_size);
  test::fresh_heap(reinterpret_cast<uintptr_t>(heap), heap_size);
  messages.clear();
  const int result = decode_xz_image(in.data, input.size(), out.data, output_size, record);
  // Whatever the outcome, the decoder has given its blocks back.
  EXPECT_EQ(0, heap_live_count);
  EXPECT_TRUE(heap_next == 0 || heap_next == heap_start);
  if (decoded != nullptr) decoded->assign(out.data, out.data + output_size);
  return {result, messages};
}

const std::string out_of_memory = "XZ decompressor ran out of memory";
const std::string corrupt = "XZ-compressed data is corrupt";

TEST(DecodeXzImage, PayloadDecodesWithoutReadingTheTrailer) {
  const std::vector<uint8_t> stream = test::read_file(streams + "/kernel.xz");
  const std::vector<uint8_t> kernel = test::read_file(streams + "/kernel.bin");
  // The four trailer bytes lie in the unreadable page after the stream.
  test::guarded_bytes in(stream.size());
  memcpy(in.data, stream.data(), stream.size());
  test::guarded_bytes out(kernel.size());
  test::fresh_heap(reinterpret_cast<uintptr_t>(heap), sizeof heap);
  messages.clear();
  // The length passed in counts four bytes that cannot be read. The run succeeds only if the
  // decoder stops at the stream footer.
  ASSERT_EQ(0, decode_xz_image(in.data, stream.size() + 4, out.data, kernel.size(), record));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(0, memcmp(kernel.data(), out.data, kernel.size()));
  EXPECT_EQ(0, heap_live_count);
  EXPECT_EQ(heap_start, heap_next);
}

TEST(DecodeXzImage, CrcTableOfTheXzFormat) {
  // These two bytes are a correct start of the magic, so the run fails for lack of data. The table
  // is examined after that run.
  decode({0xFD, 0x37}, 1, sizeof heap);
  EXPECT_EQ(0u, crc32_table[0]);
  EXPECT_EQ(0x77073096u, crc32_table[1]);
  EXPECT_EQ(0x2D02EF8Du, crc32_table[255]);
  // 0xCBF43926 is the well-known CRC-32 check value for the string "123456789".
  EXPECT_EQ(0xCBF43926u, qv::xz_crc32(reinterpret_cast<const uint8_t *>("123456789"), 9, 0));
}

TEST(DecodeXzImage, MessagesForBadInput) {
  const std::vector<uint8_t> stream = test::read_file(streams + "/kernel.xz");
  const std::vector<uint8_t> kernel = test::read_file(streams + "/kernel.bin");
  std::vector<uint8_t> flipped = stream;
  // Inverts a single bit in the middle of the stream and leaves its length as it was.
  flipped[flipped.size() / 2] ^= 0x10;
  const std::vector<uint8_t> truncated(stream.begin(), stream.begin() + stream.size() / 2);
  // Twelve bytes are the complete stream header, so its checks pass and the decoder fails where
  // the first block or the index should begin.
  const std::vector<uint8_t> header_only(stream.begin(), stream.begin() + 12);

  struct row {
    const char *name;
    std::vector<uint8_t> input;
    size_t output_size;
    uintptr_t heap_size;
    std::string message;  // empty: success
  };
  // The heap rows follow from the three state blocks: 1208 + 56 + 28456 = 29720 bytes. A heap of
  // exactly that size is expected to fail and one byte more to be enough, so a change to a block
  // size has to be carried over here. Too little output room is expected to be reported as corrupt
  // data, not with a message of its own.
  const row rows[] = {
      {"the payload", stream, kernel.size(), sizeof heap, ""},
      {"not the XZ magic", kernel, kernel.size(), sizeof heap,
       "Input is not in the XZ format (wrong magic bytes)"},
      {"CRC64 check", test::read_file(streams + "/kernel-crc64.xz"), kernel.size(), sizeof heap,
       "Input was encoded with settings that are not supported by this XZ decoder"},
      {"SHA-256 check", test::read_file(QV_TESTDATA "/xz/bad-1-check-sha256.xz"), 4096, sizeof heap,
       "Input was encoded with settings that are not supported by this XZ decoder"},
      {"one flipped byte", flipped, kernel.size(), sizeof heap, corrupt},
      {"cut short", truncated, kernel.size(), sizeof heap, corrupt},
      {"the stream header alone", header_only, kernel.size(), sizeof heap, corrupt},
      {"one byte more than the bound", stream, kernel.size() - 1, sizeof heap, corrupt},
      {"no room for output", stream, 0, sizeof heap, corrupt},
      {"heap of 29,720 bytes", stream, kernel.size(), 29720, out_of_memory},
      {"heap of 29,721 bytes", stream, kernel.size(), 29721, ""},
      {"heap of 1,208 bytes", stream, kernel.size(), 1208, out_of_memory},
  };
  for (const row &r : rows) {
    const outcome o = decode(r.input, r.output_size, r.heap_size);
    if (r.message.empty()) {
      EXPECT_EQ(0, o.result) << r.name;
      EXPECT_TRUE(o.messages.empty()) << r.name;
    } else {
      EXPECT_EQ(-1, o.result) << r.name;
      // Comparing whole lists requires exactly one message for each failure, so a second report
      // would fail the test too.
      EXPECT_EQ(std::vector<std::string>{r.message}, o.messages) << r.name;
    }
  }
}

}  // namespace

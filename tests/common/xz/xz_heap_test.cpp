// The decoder's memory: three blocks in a fixed order, all given back.
#include <gtest/gtest.h>

#include "tests/common/xz/xz_test_support.h"

namespace {

using namespace xz_test;

// Sizes in bytes, in the order xz_dec_init asks for them; changing the size or order of a block
// means changing this list.
const std::vector<int32_t> expected_requests = {1208, 56, 28456};

TEST(XzHeap, ThreeBlocksInOrderEachReleasedOnce) {
  // The record is global, so requests from an earlier test would otherwise be compared too.
  heap_clear();
  qv::xz_dec *s = qv::xz_dec_init(qv::XZ_SINGLE, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(heap.requests, expected_requests);
  EXPECT_EQ(heap.live.size(), 3u);
  const bytes stream = read_file(std::string(QV_TESTDATA) + "/xz/good-1-lzma2-1.xz");
  bytes out(1000);
  qv::xz_buf b{stream.data(), 0, stream.size(), out.data(), 0, out.size()};
  EXPECT_EQ(qv::xz_dec_run(s, &b), qv::XZ_STREAM_END);
  EXPECT_EQ(heap.requests.size(), 3u);  // decoding takes nothing more
  qv::xz_dec_end(s);
  EXPECT_TRUE(heap.live.empty());
  EXPECT_EQ(heap.released, 3);
  EXPECT_EQ(heap.bad_releases, 0);
  // heap_release counts a null block as a bad release, so the decoder has to stop before calling
  // it.
  qv::xz_dec_end(nullptr);
  EXPECT_EQ(heap.bad_releases, 0);
}

TEST(XzHeap, RefusedBlockGivesNullAndReleasesTheEarlierOnes) {
  for (int fail_at = 0; fail_at < 3; ++fail_at) {
    SCOPED_TRACE(fail_at);
    heap_clear();
    heap.fail_at = fail_at;
    EXPECT_EQ(qv::xz_dec_init(qv::XZ_SINGLE, 0), nullptr);
    // The refused request is recorded as well: with fail_at 1 the list is {1208, 56}, yet one
    // block is released.
    EXPECT_EQ(heap.requests, std::vector<int32_t>(expected_requests.begin(),
                                                  expected_requests.begin() + fail_at + 1));
    EXPECT_TRUE(heap.live.empty());
    EXPECT_EQ(heap.released, fail_at);
    EXPECT_EQ(heap.bad_releases, 0);
  }
  // Puts fail_at back to -1, or the third request of a later test would be refused.
  heap_clear();
}

}  // namespace

// The conformance files of the xz project, each with the verdict that the
// MANIFEST gives for this decoder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/common/xz/xz_test_support.h"

namespace {

using namespace xz_test;

TEST(XzConformance, EveryFileOfTheManifest) {
  const std::string dir = std::string(QV_TESTDATA) + "/xz/";
  std::ifstream manifest(dir + "MANIFEST");
  ASSERT_TRUE(manifest.good());
  std::string line;
  int files = 0;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, sha256;
    int ret;
    size_t in_pos, out_pos;
    // All five fields are required, even on rows that expect an error; ret is the numeric value of
    // an xz_ret.
    ASSERT_TRUE(fields >> name >> ret >> in_pos >> out_pos >> sha256) << line;
    SCOPED_TRACE(name);
    // Gives each file 1 MiB of output room.
    const result r = decode(read_file(dir + name), 1 << 20);
    EXPECT_EQ(r.ret, ret);
    if (ret == qv::XZ_STREAM_END) {
      EXPECT_EQ(r.in_pos, in_pos);
      EXPECT_EQ(r.out_pos, out_pos);
      EXPECT_EQ(sha256_hex(r.out.data(), r.out.size()), sha256);
    } else {
      // A failed run must leave both positions where decode started them, at 0.
      EXPECT_EQ(r.in_pos, 0u);
      EXPECT_EQ(r.out_pos, 0u);
    }
    ++files;
  }
  // Without this, an empty or truncated manifest would pass with hardly a file decoded.
  EXPECT_GT(files, 90);
}

}  // namespace

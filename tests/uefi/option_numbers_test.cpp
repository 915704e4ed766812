// Numbers in option values: one integer of a list, integer lists with
// ranges, and sizes with a binary suffix.
#include "uefi/option_numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using result = list_integer_result;

// A comma is consumed but a hyphen is not: "12,3" advances 3 characters, "12-3" only 2, which
// leaves the hyphen for the range code. Values are read as unsigned 32-bit numbers that saturate:
// 99999999999 becomes 4294967295, stored as -1, where wrapping would give 1215752191. In "0x" no
// hex digit follows, so just the 0 is taken.
TEST(ParseListInteger, ReportsWhatFollowsTheInteger) {
  const struct {
    const char *text;
    result found;
    int32_t value;
    size_t consumed;
  } cases[] = {
      {"12", result::last, 12, 2},
      {"12,3", result::comma, 12, 3},
      {"12-3", result::hyphen, 12, 2},
      {"12a", result::last, 12, 2},
      {"-5", result::last, -5, 2},
      {"-5-", result::hyphen, -5, 2},
      {"0x1f,", result::comma, 31, 5},
      {"010", result::last, 8, 3},
      {"0x", result::last, 0, 1},
      {"4294967295", result::last, -1, 10},
      {"-2147483648", result::last, INT32_MIN, 11},
      {"99999999999", result::last, -1, 11},
      {"", result::none, 0, 0},
      {"x", result::none, 0, 0},
      {"-", result::none, 0, 0},
      {"--1", result::none, 0, 0},
      {",1", result::none, 0, 0},
      {" 5", result::none, 0, 0},
      {"+5", result::none, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const char *position = c.text;
    // Starts at the value that the rows without an integer expect, so they pass whether or not the
    // parser writes it.
    int32_t value = 0;
    EXPECT_EQ(parse_list_integer(&position, &value), c.found);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(position, c.text + c.consumed);

    // The first call moved the position. The second run shows that a null value pointer discards
    // the number but advances equally far.
    position = c.text;
    EXPECT_EQ(parse_list_integer(&position, nullptr), c.found);
    EXPECT_EQ(position, c.text + c.consumed);
  }
}

constexpr int32_t unwritten = 0x7A7A7A7A;

// The count includes slot 0, which holds the number read, so a count of 3 has room for two values.
// In "1-10,20" with count 4 the range fills the three slots and is still skipped whole with its
// comma, so the stop is at 20. A descending range such as 5-3 adds nothing, and a hyphen without
// an upper bound becomes the stop.
TEST(ParseIntegerList, ReadsIntegersAndRanges) {
  const struct {
    const char *text;
    uint32_t count;
    std::vector<int32_t> values;  // the number read, then the values
    size_t stop;
  } cases[] = {
      {"1,2,3", 10, {3, 1, 2, 3}, 5},
      {"1-4", 10, {4, 1, 2, 3, 4}, 3},
      {"1,3-5,9", 10, {5, 1, 3, 4, 5, 9}, 7},
      {"-3--1", 10, {3, -3, -2, -1}, 5},
      {"0x10,010", 10, {2, 16, 8}, 8},
      {"7-7", 10, {1, 7}, 3},
      {"5-3,1", 10, {1, 1}, 5},
      {"1,2,", 10, {2, 1, 2}, 4},
      {"1,x", 10, {1, 1}, 2},
      {"1-x", 10, {1, 1}, 1},
      {"1-", 10, {1, 1}, 1},
      {"1-3-5", 10, {3, 1, 2, 3}, 3},
      {"1 2", 10, {1, 1}, 1},
      {"", 10, {0}, 0},
      {"1,2,3", 3, {2, 1, 2}, 4},
      {"1-10,20", 4, {3, 1, 2, 3}, 5},
      {"1,2", 1, {0}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + ", count " + std::to_string(c.count));
    // The extra element lies past the given count and catches a write beyond the end.
    std::vector<int32_t> values(c.count + 1, unwritten);
    const char *stop = parse_integer_list(c.text, c.count, values.data());
    EXPECT_EQ(stop, c.text + c.stop);
    std::vector<int32_t> expected = c.values;
    // Pads with the marker, so slots that the parser had no value for must be unchanged too.
    expected.resize(values.size(), unwritten);
    EXPECT_EQ(values, expected);
  }
}

// With count 0 the parser stores the total in slot 0 and no values: 1, 2 and 5-9 make 1 + 1 + 5 =
// 7. The total saturates at INT32_MAX, as for 0-2147483647 with its 2^31 values, and parsing still
// goes on to the end of the text.
TEST(ParseIntegerList, CountZeroOnlyCounts) {
  const struct {
    const char *text;
    int32_t number;
    size_t stop;
  } cases[] = {
      {"1,2,5-9", 7, 7},
      {"", 0, 0},
      {"-2147483648-2147483647", INT32_MAX, 22},
      {"0-2147483647,5", INT32_MAX, 14},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int32_t values[2] = {unwritten, unwritten};
    EXPECT_EQ(parse_integer_list(c.text, 0, values), c.text + c.stop);
    EXPECT_EQ(values[0], c.number);
    EXPECT_EQ(values[1], unwritten);
  }
}

// Each suffix step is a factor of 1024 in either letter case. The product wraps at 64 bits, so
// 16E, which is 2^64, gives 0. One suffix letter is consumed, so "12KB" stops at the B.
TEST(ParseSizeSuffix, MultipliesByTheSuffix) {
  const struct {
    const char *text;
    uint64_t value;
    size_t consumed;
  } cases[] = {
      {"12", 12, 2},
      {"4K", 4096, 2},
      {"4k", 4096, 2},
      {"3M", 3ull << 20, 2},
      {"2g", 2ull << 30, 2},
      {"1T", 1ull << 40, 2},
      {"1p", 1ull << 50, 2},
      {"1E", 1ull << 60, 2},
      {"16E", 0, 3},
      {"0x10K", 16384, 5},
      {"010m", 8ull << 20, 4},
      {"12X", 12, 2},
      {"12KB", 12288, 3},
      {"18446744073709551615", UINT64_MAX, 20},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Null at first, so the empty text also proves that the end pointer is written.
    const char *end = nullptr;
    EXPECT_EQ(parse_size_suffix(c.text, &end), c.value);
    EXPECT_EQ(end, c.text + c.consumed);
    EXPECT_EQ(parse_size_suffix(c.text, nullptr), c.value);
  }
}

}  // namespace

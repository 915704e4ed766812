// The UTF-16 load options turned into the 8-bit command line: measuring,
// cutting at 1024 bytes, line ends, surrogates, and the pool buffer.
#include "uefi/command_line.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/system_table.h"

namespace {

// The tests put UTF-16 load options into the simulated loaded-image record, run
// load_options_to_utf8, mostly through convert, and compare the text and the size it reports. That
// size counts the terminating zero, so a line of 5 bytes reports 6. The table test covers ordinary
// text and the cut and also checks the console and the pool calls; the later tests cover odd
// inputs, unaligned or guarded memory and a failed allocation. The record and the logs are shared
// through sim, so the options must be set before the conversion.
class CommandLineTest : public sim::firmware_test {
 protected:
  // Converts the options now in the loaded-image record; frees the line.
  std::string convert(uint32_t *size) {
    // Null has to be caught before the std::string is built, since constructing one from a null
    // pointer is undefined. The text is copied out before FreePool, and the copy stops at the
    // first zero byte, so it can be shorter than the size suggests.
    char *line = load_options_to_utf8(sim::loaded_image(), size);
    if (line == nullptr) return "(null)";
    std::string text(line);
    boot_services()->FreePool(line);
    return text;
  }
};

std::u16string repeat(const std::u16string &part, size_t times) {
  std::u16string text;
  for (size_t i = 0; i < times; i++) text += part;
  return text;
}

std::string repeat(const std::string &part, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; i++) text += part;
  return text;
}

std::string cut_message(int kept) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(kept) +
         " bytes\r\n";
}

// Zero cannot mark an uncut line, because a line with no usable blank is cut to 0 bytes and
// reported as such.
constexpr int no_cut = -1;

struct line_case {
  const char *what;
  std::u16string options;
  std::string line;
  int kept = no_cut;  // the length the cut message reports
};

const std::u16string x1000 = repeat(u"x", 1000);

// The lengths lie around 1023 bytes, the most that fits beside the terminating zero. 1000 + 1 + 22
// is 1023 and stays whole; one more y makes 1024, and the line falls back to the last blank
// outside quotes, at 1000. The euro signs show that bytes are counted: 300 of them make 900. With
// the unbalanced quote, the blank at offset 1 is the last one before it, so one byte is kept. The
// explicit length 13 carries the zero unit into the string.
std::vector<line_case> line_cases() {
  return {
      {"plain text", u"quiet nokaslr", "quiet nokaslr"},
      {"empty options", u"", ""},
      {"a line feed ends the line", u"quiet\nnokaslr", "quiet"},
      {"a zero unit ends the line", std::u16string(u"quiet\0nokaslr", 13), "quiet"},
      {"two-byte characters", u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
      {"three-byte character", u"\u20ac", "\xE2\x82\xAC"},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone low surrogate", u"\xDC00x", "\xEF\xBF\xBDx"},
      {"high surrogate before another unit", u"\xD800x", "\xEF\xBF\xBDx"},
      {"high surrogate before a pair", u"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"U+00A0 takes two bytes", u"a\u00a0b",
       "a\xC2\xA0"
       "b"},
      {"1023 bytes stay whole", x1000 + u" " + repeat(u"y", 22),
       std::string(1000, 'x') + " " + std::string(22, 'y')},
      {"1024 bytes are cut at the last blank", x1000 + u" " + repeat(u"y", 23),
       std::string(1000, 'x'), 1000},
      {"a 4-byte character reaching 1023 stays", x1000 + u" " + repeat(u"y", 18) + u"\U0001F600",
       std::string(1000, 'x') + " " + std::string(18, 'y') + "\xF0\x9F\x98\x80"},
      {"a 4-byte character from 1021 to 1025 cuts", x1000 + u" " + repeat(u"y", 20) + u"\U0001F600",
       std::string(1000, 'x'), 1000},
      {"the cut falls after multi-byte characters",
       repeat(u"\u20ac", 300) + u" " + repeat(u"\u20ac", 50), repeat("\xE2\x82\xAC", 300), 900},
      {"one long word", repeat(u"x", 1024), "", 0},
      {"one long quoted word", u"\"" + repeat(u"x", 1030) + u"\"", "", 0},
      {"a blank only at the very start", u" " + repeat(u"x", 1023), "", 0},
      {"blanks inside quotes are no cut points", x1000 + u" \"a b c d e f g h i j k\"",
       std::string(1000, 'x'), 1000},
      {"no blank after an unbalanced quote is a cut point", u"a \"b" + repeat(u" yyyy", 300), "a",
       1},
      {"tab is a cut point", x1000 + u"\t" + repeat(u"y", 30), std::string(1000, 'x'), 1000},
      {"vertical tab is a cut point", x1000 + u"\v" + repeat(u"y", 30), std::string(1000, 'x'),
       1000},
      {"form feed is a cut point", x1000 + u"\f" + repeat(u"y", 30), std::string(1000, 'x'), 1000},
      {"carriage return is a cut point", x1000 + u"\r" + repeat(u"y", 30), std::string(1000, 'x'),
       1000},
      {"U+00A0 is no cut point",
       repeat(u"x", 500) + u" " + repeat(u"x", 400) + u"\u00a0" + repeat(u"y", 200),
       std::string(500, 'x'), 500},
      {"a line feed before the limit ends the line", x1000 + u"\n" + repeat(u"y", 100),
       std::string(1000, 'x')},
  };
}

TEST_F(CommandLineTest, MeasuresConvertsAndCuts) {
  for (const line_case &c : line_cases()) {
    SCOPED_TRACE(c.what);
    // Both logs are emptied for each row, or the single-allocation check and the console
    // comparison would see what earlier rows left.
    sim::clear_calls();
    sim::clear_console();
    sim::set_load_options(c.options);
    uint32_t size = 0;
    EXPECT_EQ(convert(&size), c.line);
    EXPECT_EQ(size, c.line.size() + 1);
    EXPECT_EQ(sim::console_text(), c.kept == no_cut ? "" : cut_message(c.kept));
    const std::vector<sim::call> allocations = sim::calls_named("AllocatePool");
    // One allocation of exactly the final size means that the cut is settled before memory is
    // requested.
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].args[0], EfiLoaderData);
    EXPECT_EQ(allocations[0].args[1], c.line.size() + 1);
  }
}

TEST_F(CommandLineTest, NullOrTinyOptionsGiveTheEmptyLine) {
  const char16_t text[] = u"quiet";
  // Neither 0 nor 1 byte holds a whole 16-bit unit, so the result is just the terminating zero,
  // with size 1.
  for (uint32_t bytes : {0u, 1u}) {
    SCOPED_TRACE(bytes);
    sim::set_load_options_raw(text, bytes);
    uint32_t size = 0;
    EXPECT_EQ(convert(&size), "");
    EXPECT_EQ(size, 1u);
  }
  sim::set_load_options(u"quiet");
  // Only the pointer is cleared; the size set with the options stays, so null must be handled
  // apart from the zero-size case.
  sim::loaded_image()->LoadOptions = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(convert(&size), "");
  EXPECT_EQ(size, 1u);
}

TEST_F(CommandLineTest, OddLastByteIsIgnored) {
  const uint8_t bytes[] = {'a', 0, 'b'};
  sim::set_load_options_raw(bytes, sizeof(bytes));
  uint32_t size = 0;
  EXPECT_EQ(convert(&size), "a");
  EXPECT_EQ(size, 2u);
}

// A high surrogate that is the last unit is dropped; one that is the last
// character before a zero unit or a line feed is measured as 3 bytes, but the
// formatter, which reads no unit past the line, stops before it.
TEST_F(CommandLineTest, HighSurrogateAtTheEnd) {
  uint32_t size = 0;
  sim::set_load_options(u"ab\xD800", false);
  EXPECT_EQ(convert(&size), "ab");
  EXPECT_EQ(size, 3u);

  sim::set_load_options(u"ab\xD800", true);
  EXPECT_EQ(convert(&size), "ab");
  // The size is 2 + 3 + 1: the surrogate's 3 measured bytes are in it though the text ends after
  // ab.
  EXPECT_EQ(size, 6u);

  sim::set_load_options(u"ab\xD800\n");
  EXPECT_EQ(convert(&size), "ab");
  EXPECT_EQ(size, 6u);

  // Followed by more of the line it is U+FFFD.
  sim::set_load_options(
      u"a\xD800"
      u"b");
  EXPECT_EQ(convert(&size),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(size, 6u);
}

// The firmware promises no alignment of LoadOptions: at an odd address the
// measure and the conversion read the same line, pairs and cuts included.
TEST_F(CommandLineTest, OptionsAtAnOddAddress) {
  const std::u16string options = u"console=ttyAMA0 \xD83D\xDE00 \x00E9\n ignored";
  std::vector<uint8_t> storage(options.size() * 2 + 1);
  std::memcpy(storage.data() + 1, options.data(), options.size() * 2);
  sim::loaded_image()->LoadOptions = storage.data() + 1;
  sim::loaded_image()->LoadOptionsSize = options.size() * 2;
  uint32_t size = 0;
  EXPECT_EQ(convert(&size), "console=ttyAMA0 \xF0\x9F\x98\x80 \xC3\xA9");
  // 16 bytes up to and including the first blank, 4 for the pair, 1 blank, 2 for the accented
  // letter and the terminating zero make 24.
  EXPECT_EQ(size, 24u);
}

// Options without a zero unit whose last unit is the last readable one: the
// conversion must read nothing after it.
class GuardedOptions {
 public:
  explicit GuardedOptions(const std::u16string &units) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + page, page, PROT_NONE), 0);
    length_ = 2 * page;
    // The second page has no access rights, and the units are placed to end right where it begins,
    // so reading one unit too many faults at once. The options must fit in one page, or the copy
    // would start before the mapping.
    units_ = reinterpret_cast<char16_t *>(base_ + page) - units.size();
    std::copy(units.begin(), units.end(), units_);
  }
  ~GuardedOptions() { munmap(base_, length_); }
  void *units() const { return units_; }

 private:
  char *base_;
  size_t length_;
  char16_t *units_;
};

TEST_F(CommandLineTest, UnterminatedOptionsBeforeInaccessibleMemory) {
  struct guarded_case {
    std::u16string options;
    std::string line;
  } cases[] = {
      {u"quiet nokaslr", "quiet nokaslr"}, {u"x\u00e9", "x\xC3\xA9"},
      {u"x\u20ac", "x\xE2\x82\xAC"},       {u"x\U0001F600", "x\xF0\x9F\x98\x80"},
      {u"x\xDC00", "x\xEF\xBF\xBD"},       {u"x\xD800", "x"},
  };
  for (const guarded_case &c : cases) {
    SCOPED_TRACE(c.line);
    GuardedOptions guarded(c.options);
    EFI_LOADED_IMAGE_PROTOCOL *image = sim::loaded_image();
    image->LoadOptions = guarded.units();
    // No zero unit is there to count, so this size alone tells the conversion where to stop. The
    // row ending in a high surrogate is the sharpest: looking for its partner would touch the
    // closed page.
    image->LoadOptionsSize = static_cast<uint32_t>(2 * c.options.size());
    uint32_t size = 0;
    EXPECT_EQ(convert(&size), c.line);
    EXPECT_EQ(size, c.line.size() + 1);
  }
}

TEST_F(CommandLineTest, FailedAllocationReturnsNullSilently) {
  sim::set_load_options(u"quiet");
  sim::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  // A recognisable start value shows that the failure path leaves the size unwritten.
  uint32_t size = 0x5A5A5A5A;
  EXPECT_EQ(load_options_to_utf8(sim::loaded_image(), &size), nullptr);
  EXPECT_EQ(size, 0x5A5A5A5Au);
  EXPECT_EQ(sim::console_text(), "");
}

TEST_F(CommandLineTest, AdjustingLoadOptionsChangesNothing) {
  const CHAR16 units[] = {'d', 't', 'b', '=', 0};
  const CHAR16 *options = units;
  uint32_t size = sizeof(units);
  adjust_load_options(&options, &size);
  EXPECT_EQ(options, units);
  EXPECT_EQ(size, sizeof(units));
}

}  // namespace

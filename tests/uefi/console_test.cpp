// Console output of the stub on the simulated firmware: level filtering, the
// lead-in, truncation, UTF-8 to UTF-16 conversion and chunking.
#include "uefi/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/system_table.h"

namespace {

// Tests send text through console_message, console_write_utf8 or console_write_utf16 and then look
// at what the simulated OutputString received. Returned counts are bytes of formatted text, so
// they differ from the number of units shown.
class ConsoleTest : public sim::firmware_test {};

// Every unit OutputString received, the calls joined.
std::u16string all_units() {
  std::u16string units;
  for (const std::u16string &call : sim::console_units()) units += call;
  return units;
}

// Keeps one size for each recorded call, which makes the chunk borders visible that all_units
// joins away.
std::vector<size_t> chunk_sizes() {
  std::vector<size_t> sizes;
  for (const std::u16string &call : sim::console_units()) sizes.push_back(call.size());
  return sizes;
}

const CHAR16 *utf16(const char16_t *text) { return reinterpret_cast<const CHAR16 *>(text); }

// The mark is joined to the next character at run time. In a single literal, "\x01" followed by
// 'c' or a digit would be read as one longer hex escape.
std::string prefixed(char second, const char *text) { return std::string("\x01") + second + text; }

// The comparison is strict: with threshold 4, level 3 is shown and level 4 is not, while threshold
// 10 lets all eight levels through.
TEST_F(ConsoleTest, LevelledMessagesAreShownBelowTheThreshold) {
  for (int32_t threshold : {4, 7, 10}) {
    for (int level = 0; level <= 7; level++) {
      SCOPED_TRACE("threshold " + std::to_string(threshold) + ", level " + std::to_string(level));
      sim::clear_console();
      message_threshold = threshold;
      const int result = console_message(prefixed('0' + level, "level %d\n").c_str(), level);
      if (level < threshold) {
        // "level 3\n" has 8 bytes. The two prefix bytes, the lead-in and the added carriage return
        // are not counted.
        EXPECT_EQ(result, 8);
        // The lead-in is a write of its own.
        EXPECT_EQ(sim::console_units(),
                  (std::vector<std::u16string>{
                      u"EFI stub: ", u"level " + std::u16string(1, u'0' + level) + u"\r\n"}));
      } else {
        EXPECT_EQ(result, 0);
        // A filtered message must not leave its lead-in behind, so there may be no write at all.
        EXPECT_TRUE(sim::console_units().empty());
      }
    }
  }
}

// Text without a prefix and text marked 'c' both appear at every threshold tried here, and neither
// gets the lead-in. The counts are 11 for "plain text\n" and 5 for "more\n".
TEST_F(ConsoleTest, UnlevelledAndContinuationTextIgnoresTheLevelThreshold) {
  for (int32_t threshold : {4, 7, 10}) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    sim::clear_console();
    message_threshold = threshold;
    EXPECT_EQ(console_message("plain %s\n", "text"), 11);
    EXPECT_EQ(console_message(prefixed('c', "more\n").c_str()), 5);
    EXPECT_EQ(sim::console_text(), "plain text\r\nmore\r\n");
  }
}

// A negative threshold also silences the text that otherwise ignores the level. The result is 0,
// and OutputString is not called even once.
TEST_F(ConsoleTest, NegativeThresholdShowsNothing) {
  message_threshold = -1;
  EXPECT_EQ(console_message("plain\n"), 0);
  EXPECT_EQ(console_message(prefixed('c', "more\n").c_str()), 0);
  EXPECT_EQ(console_message(LEVEL_ERROR "ERROR: x\n"), 0);
  EXPECT_EQ(console_message(prefixed('9', "x\n").c_str()), 0);
  EXPECT_TRUE(sim::calls_named("OutputString").empty());
}

// 0x01 followed by anything but '0'..'7' or 'c' is no prefix: printed whole.
TEST_F(ConsoleTest, OtherBytesAfterTheMarkAreNoPrefix) {
  struct Case {
    std::string format;
    std::u16string shown;
  };
  const Case cases[] = {
      {prefixed('9', "nine\n"), u"\u00019nine\r\n"},
      {prefixed('8', "eight"), u"\u00018eight"},
      {"\x01", u"\u0001"},
      {prefixed('C', "upper"), u"\u0001Cupper"},
  };
  message_threshold = 4;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    sim::clear_console();
    // The mark is printed here and therefore counted: 0x01, '9' and "nine\n" make 7. None of the
    // formats holds a percent sign, so the format's size is also the size of the text.
    EXPECT_EQ(console_message(c.format.c_str()), static_cast<int>(c.format.size()));
    EXPECT_EQ(all_units(), c.shown);
  }
}

TEST_F(ConsoleTest, LevelPrefixReadsTheFirstTwoBytes) {
  EXPECT_EQ(level_prefix(LEVEL_ERROR "x"), 3);
  EXPECT_EQ(level_prefix(prefixed('0', "").c_str()), 0);
  EXPECT_EQ(level_prefix(LEVEL_DEBUG), 7);
  EXPECT_EQ(level_prefix(prefixed('c', "").c_str()), level_continuation);
  EXPECT_EQ(level_prefix(prefixed('8', "").c_str()), level_unlevelled);
  // With the mark alone, the second byte is the terminating zero, which is no level, so the lookup
  // ends inside the string.
  EXPECT_EQ(level_prefix("\x01"), level_unlevelled);
  EXPECT_EQ(level_prefix("3x"), level_unlevelled);
  EXPECT_EQ(level_prefix(""), level_unlevelled);
}

TEST_F(ConsoleTest, ArgumentsAreFormatted) {
  EXPECT_EQ(console_message(LEVEL_ERROR "ERROR: truncated to %d bytes at %#x\n", 42, 0x1000u), 39);
  EXPECT_EQ(sim::console_text(), "EFI stub: ERROR: truncated to 42 bytes at 0x1000\r\n");
}

TEST_F(ConsoleTest, MessagesOfUpTo255BytesPrintWhole) {
  const std::string text(255, 'a');
  // The text goes in as an argument and not as the format, so the limit is tested on the formatted
  // result.
  EXPECT_EQ(console_message("%s", text.c_str()), 255);
  EXPECT_EQ(sim::console_text(), text);

  // The lead-in does not count.
  sim::clear_console();
  // The lead-in adds 10 units to the screen but takes no room from the 255 bytes of the message.
  EXPECT_EQ(console_message(LEVEL_INFO "%s", text.c_str()), 255);
  EXPECT_EQ(sim::console_text(), "EFI stub: " + text);
}

TEST_F(ConsoleTest, LongerMessagesAreCutTo255Bytes) {
  const std::string text(256, 'a');
  // One byte too many makes the result -1 instead of a count, although the first 255 bytes and a
  // notice are still shown.
  EXPECT_EQ(console_message(LEVEL_INFO "%s", text.c_str()), -1);
  EXPECT_EQ(sim::console_text(), "EFI stub: " + text.substr(0, 255) + "[Message truncated]\r\n");
}

TEST_F(ConsoleTest, CutInsideACharacterShowsItsFirstByte) {
  // 254 + 2 = 256 bytes, so the cut falls between the two bytes of the last character. The
  // remaining 0xC3 is no complete sequence and is shown as the unit U+00C3.
  const std::string text = std::string(254, 'a') + "\xC3\xA9";
  EXPECT_EQ(console_message("%s", text.c_str()), -1);
  EXPECT_EQ(all_units(), std::u16string(254, u'a') + u"\u00C3" + u"[Message truncated]\r\n");
}

// Well-formed sequences are decoded; in a malformed one each byte becomes a unit of the same
// value, so nothing is dropped. For the pair, U+1F600 less 0x10000 is 0xF600: its upper ten bits,
// 0x3D, give D83D and its lower ten, 0x200, give DE00.
TEST_F(ConsoleTest, Utf8BecomesUtf16) {
  struct Case {
    const char *what;
    std::string bytes;
    std::u16string units;
  };
  const Case cases[] = {
      {"line feed gets a carriage return", "a\nb", u"a\r\nb"},
      {"carriage return before a line feed stays", "\r\n", u"\r\r\n"},
      {"two bytes", "\xC3\xA9", u"\x00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\x20AC"},
      {"four bytes become a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"overlong two bytes", "\xC0\x80", u"\x00C0\x0080"},
      {"overlong three bytes", "\xE0\x81\xBF", u"\x00E0\x0081\x00BF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\x00ED\x00A0\x0080"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\x00F4\x0090\x0080\x0080"},
      {"lone FF", "\xFF", u"\x00FF"},
      {"five leading ones", "\xF8\x88\x80\x80\x80", u"\x00F8\x0088\x0080\x0080\x0080"},
      {"lone continuation byte", std::string("\x80") + "a", u"\u0080a"},
      {"text ends inside a sequence", "\xE2\x82", u"\x00E2\x0082"},
      {"sequence broken by ASCII", std::string("\xE2") + "ab", u"\u00E2ab"},
      {"0x01 shown as it is", "\x01", u"\u0001"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::clear_console();
    console_write_utf8(c.bytes.c_str());
    EXPECT_EQ(all_units(), c.units);
  }
}

// A chunk takes another character only while it holds fewer than 126 units, so a character of two
// units still fits in 127. With 125 units present, a line feed or surrogate pair fills the chunk
// to 127; with 126 present, it moves whole to the next chunk.
TEST_F(ConsoleTest, TextGoesOutInChunksOfAtMost127Units) {
  struct Case {
    const char *what;
    std::string text;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {"300 ASCII bytes", std::string(300, 'x'), {126, 126, 48}},
      {"126 bytes in one chunk", std::string(126, 'x'), {126}},
      {"127 bytes", std::string(127, 'x'), {126, 1}},
      {"line feed at position 125", std::string(125, 'x') + "\ny", {127, 1}},
      {"surrogate pair at position 125", std::string(125, 'x') + "\xF0\x9F\x98\x80", {127}},
      {"line feed at position 126", std::string(126, 'x') + "\n", {126, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::clear_console();
    console_write_utf8(c.text.c_str());
    EXPECT_EQ(chunk_sizes(), c.chunks);
  }
  sim::clear_console();
  console_write_utf8((std::string(125, 'x') + "\ny").c_str());
  // The sizes alone would not show a lost or swapped unit, so the text around the border is
  // compared as well.
  EXPECT_EQ(all_units(), std::u16string(125, u'x') + u"\r\ny");
}

TEST_F(ConsoleTest, EmptyTextMakesNoCall) {
  console_write_utf8("");
  EXPECT_EQ(console_message("%s", ""), 0);
  EXPECT_TRUE(sim::calls_named("OutputString").empty());
}

TEST_F(ConsoleTest, FailingOutputLosesOnlyItsChunk) {
  sim::fail_call("OutputString", 1, EFI_DEVICE_ERROR);
  console_write_utf8(std::string(300, 'x').c_str());
  // All three chunks are attempted although the first fails. Only 126 + 48 units are recorded,
  // since a failed call leaves no text.
  EXPECT_EQ(sim::calls_named("OutputString").size(), 3u);
  EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{126, 48}));
}

// Unlike console_message, this function hands the firmware's status to its caller.
TEST_F(ConsoleTest, Utf16WriteReturnsTheOutputStatus) {
  EXPECT_EQ(console_write_utf16(utf16(u"ok")), EFI_SUCCESS);
  sim::fail_call("OutputString", 0, EFI_DEVICE_ERROR);
  EXPECT_EQ(console_write_utf16(utf16(u"lost")), EFI_DEVICE_ERROR);
  const std::vector<sim::call> calls = sim::calls_named("OutputString");
  ASSERT_EQ(calls.size(), 2u);
  // The first argument of a protocol function is the protocol itself, here the ConOut of the
  // system table.
  EXPECT_EQ(calls[0].args[0], reinterpret_cast<uintptr_t>(sim::system_table()->ConOut));
}

// A system table without a text console: messages are formatted and dropped.
TEST_F(ConsoleTest, NoConOutPrintsNothing) {
  sim::setup s = sim::default_setup();
  s.console_out = false;
  // The console is part of the setup, so the simulation has to be started again after the fixture
  // has already prepared it.
  sim::reset(s);
  ASSERT_EQ(firmware_system_table->ConOut, nullptr);

  EXPECT_EQ(console_write_utf16(utf16(u"x")), EFI_UNSUPPORTED);
  // The results come from formatting and not from output: "ERROR: lost\n" still counts 12 bytes,
  // and 300 bytes still give -1.
  EXPECT_EQ(console_message(LEVEL_ERROR "ERROR: %s\n", "lost"), 12);
  EXPECT_EQ(console_message("%s", std::string(300, 'x').c_str()), -1);
  EXPECT_TRUE(sim::calls().empty());
  EXPECT_TRUE(sim::console_units().empty());
}

}  // namespace

// The stub's own command-line options: the option table, the tokenizer, the
// blank and list helpers, and the working copy in pool memory.
#include "uefi/boot_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/console.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/framebuffer_request.h"
#include "uefi/system_table.h"

namespace {

// ---- Tokenizer and helpers (no firmware) ----

using token = std::pair<std::string, std::optional<std::string>>;

// Every option of text, as the parser's loop would cut it; checks that the
// loop ends on the text's final NUL.
std::vector<token> split_all(const std::string &text) {
  // The tokenizer writes NULs into the text, so it works on a writable copy with a terminator of
  // its own.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  std::vector<token> tokens;
  // Leading blanks are skipped once here. After that, each call returns a pointer to the next
  // option or to the final NUL, with the blanks between already passed.
  char *next = skip_blanks(buffer.data());
  while (*next != '\0') {
    char *name;
    char *value;
    next = split_next_option(next, &name, &value);
    // A null value means there was no separator, while "a=" gives an empty string. The optional
    // keeps the two apart.
    tokens.emplace_back(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  }
  // The end must be the text's own NUL, at offset text.size(), and not one the tokenizer wrote
  // while cutting.
  EXPECT_EQ(next, buffer.data() + text.size());
  return tokens;
}

// Expected for an option without a value, as distinct from an empty one.
const std::optional<std::string> none;

struct split_case {
  const char *what;
  std::string text;
  std::vector<token> tokens;
};

TEST(SplitNextOption, CutsOptionsInPlace) {
  // Quotes are removed only at the start of the option or the value, with their partner at the
  // end. Thus "a b"=c yields the name a b" and keeps the inner quote. An unbalanced quote makes
  // the following blanks part of the option. The literal with \xA0 is split in two because the f
  // after it would otherwise be read as another hex digit.
  const split_case cases[] = {
      {"name only", "quiet", {{"quiet", none}}},
      {"name and value", "efi=debug", {{"efi", "debug"}}},
      {"blanks around and between", "  quiet   noinitrd  ", {{"quiet", none}, {"noinitrd", none}}},
      {"every blank separates",
       "a\tb\vc\fd\re\xA0"
       "f g\nh",
       {{"a", none},
        {"b", none},
        {"c", none},
        {"d", none},
        {"e", none},
        {"f", none},
        {"g", none},
        {"h", none}}},
      {"the first '=' separates", "a=b=c", {{"a", "b=c"}}},
      {"'=' first is part of the name", "=x", {{"=x", none}}},
      {"empty value", "a= b", {{"a", ""}, {"b", none}}},
      {"option quoted whole", "\"efi=debug\"", {{"efi", "debug"}}},
      {"value quoted", "efi=\"novamap,debug\"", {{"efi", "novamap,debug"}}},
      {"blank inside a quoted value", "x=\"a b\" y", {{"x", "a b"}, {"y", none}}},
      {"quotes inside the name stay", "a\"b c\"d", {{"a\"b c\"d", none}}},
      {"quoted name with a value", "\"a b\"=c", {{"a b\"", "c"}}},
      {"value opened but not closed", "x=\"ab", {{"x", "ab"}}},
      {"value of a single quote", "a=\"", {{"a", ""}}},
      {"a quote in the value keeps blanks", "a=\" b", {{"a", " b"}}},
      {"unbalanced quote takes the rest", "a\"b c d", {{"a\"b c d", none}}},
      {"empty quotes", "\"\" b", {{"", none}, {"b", none}}},
      {"a lone quote", "\"", {{"", none}}},
      {"quoted option with separator inside the quotes", "\"a=b\" c", {{"a", "b"}, {"c", none}}},
  };
  for (const split_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split_all(c.text), c.tokens);
  }
}

TEST(SkipBlanks, StopsAtTheFirstNonBlankOrTheEnd) {
  // Blanks are judged byte by byte. The single byte A0 is one, but C2 is not, so the UTF-8 form C2
  // A0 stops the scan at 0.
  const std::pair<std::string, size_t> cases[] = {
      {"", 0}, {"x", 0}, {" \t\v\f\r\n\xA0x", 7}, {"   ", 3}, {"\xC2\xA0", 0},
  };
  for (const auto &[text, skipped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(skip_blanks(text.c_str()), text.c_str() + skipped);
  }
}

TEST(ListContainsWord, MatchesWholeItemsOnly) {
  // An item matches only as a whole, so neither of the two disable_early_pci_dma words is found in
  // the other. An empty word matches the empty item in "a,,b", but an empty list has no items and
  // matches nothing.
  const struct {
    const char *list;
    const char *word;
    bool found;
  } cases[] = {
      {"novamap", "novamap", true},
      {"debug,novamap", "novamap", true},
      {"novamap,debug", "debug", true},
      {",,novamap,", "novamap", true},
      {"novamapx", "novamap", false},
      {"nova", "novamap", false},
      {"NOVAMAP", "novamap", false},
      {"xnovamap", "novamap", false},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
      {"disable_early_pci_dma", "no_disable_early_pci_dma", false},
      {"", "novamap", false},
      {",,", "novamap", false},
      {"a,,b", "", true},
      {"", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.word);
    EXPECT_EQ(list_contains_word(c.list, c.word), c.found);
  }
}

// ---- The option table (on the simulated firmware) ----

class BootOptionsTest : public sim::firmware_test {};

// The defaults are the state expected when no option takes effect. A case names just the fields
// that change, and the rest are checked against these values.
struct option_state {
  // Already 1 before parsing, so the table cases cannot show what nokaslr does; it has a test of
  // its own.
  uint8_t no_random_placement = 1;
  uint8_t skip_initrd_load = 0;
  uint8_t no_virtual_map = 0;
  uint8_t stop_pci_dma = 0;
  int32_t threshold = 7;
  // Compares every member, so an unexpected side effect on another flag fails a case too.
  bool operator==(const option_state &) const = default;
};

std::ostream &operator<<(std::ostream &out, const option_state &s) {
  // The braces turn the uint8_t flags into int, as a stream would otherwise print them as
  // characters.
  return out << "{no_random_placement " << int{s.no_random_placement} << ", skip_initrd_load "
             << int{s.skip_initrd_load} << ", no_virtual_map " << int{s.no_virtual_map}
             << ", stop_pci_dma " << int{s.stop_pci_dma} << ", threshold " << s.threshold << "}";
}

option_state current_state() {
  // Filled by position, so the order must follow the members of option_state.
  return {boot_option_flags.no_random_placement, boot_option_flags.skip_initrd_load,
          boot_option_flags.no_virtual_map, boot_option_flags.stop_pci_dma, message_threshold};
}

struct option_case {
  std::string cmdline;
  option_state after;
};

// GoogleTest finds this by its name and uses it to show the command line in place of the
// parameter's raw bytes.
void PrintTo(const option_case &c, std::ostream *out) { *out << '"' << c.cmdline << '"'; }

class OptionTableTest : public BootOptionsTest,
                        public ::testing::WithParamInterface<option_case> {};

// Options act from left to right, so "quiet efi=debug" ends at threshold 10 and "efi=debug quiet"
// at 4. A bare "--" ends the parsing, while "--=1" is just an unknown option.
TEST_P(OptionTableTest, AppliesOptionsInOrder) {
  EXPECT_EQ(parse_boot_options(GetParam().cmdline.c_str()), EFI_SUCCESS);
  EXPECT_EQ(current_state(), GetParam().after);
}

// With " quiet" appended the text is 1017 + 1 + 5 = 1023 bytes and fits the limit exactly. A
// second blank makes it 1024, which cuts the last word to "quie".
const std::string x1017(1017, 'x');

// Each efi option with a value decides no_virtual_map anew from its own list, so "efi=novamap
// efi=debug" leaves it 0, while a bare "efi" changes nothing. stop_pci_dma keeps its value until a
// list contains no_disable_early_pci_dma, which wins within a list whatever the order.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTableTest,
    ::testing::Values(
        option_case{"", {}}, option_case{"   ", {}}, option_case{"quiet", {.threshold = 4}},
        option_case{"quiet=0", {.threshold = 4}}, option_case{"noinitrd", {.skip_initrd_load = 1}},
        option_case{"noinitrd=0", {.skip_initrd_load = 1}},
        option_case{"efi=novamap", {.no_virtual_map = 1}},
        option_case{"efi=debug", {.threshold = 10}},
        option_case{"quiet efi=debug", {.threshold = 10}},
        option_case{"efi=debug quiet", {.threshold = 4}},
        option_case{"efi=novamap efi=debug", {.threshold = 10}},
        option_case{"efi=novamap,debug", {.no_virtual_map = 1, .threshold = 10}},
        option_case{"efi=disable_early_pci_dma", {.stop_pci_dma = 1}},
        option_case{"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        option_case{"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        option_case{"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
        option_case{"efi=disable_early_pci_dma efi=debug", {.stop_pci_dma = 1, .threshold = 10}},
        option_case{"efi=novamapx", {}}, option_case{"efi=NOVAMAP", {}},
        option_case{"efi=novamap efi", {.no_virtual_map = 1}}, option_case{"efi=novamap efi=", {}},
        option_case{"efi=novamap efi=nothing", {}}, option_case{"-- quiet", {}},
        option_case{"noinitrd -- quiet", {.skip_initrd_load = 1}},
        option_case{"--=1 quiet", {.threshold = 4}},
        option_case{"Quiet QUIET quiet2 debug novamap", {}},
        option_case{"dtb=board.dtb initrd=x root=/dev/vda", {}},
        option_case{"\"efi=debug\"", {.threshold = 10}},
        option_case{"efi=\"novamap,debug\"", {.no_virtual_map = 1, .threshold = 10}},
        option_case{"root=\"a quiet b\" noinitrd", {.skip_initrd_load = 1}},
        option_case{"quiet\tnoinitrd\vefi=novamap\fefi=novamap,debug\rnoinitrd",
                    {.skip_initrd_load = 1, .no_virtual_map = 1, .threshold = 10}},
        option_case{"noinitrd\xA0quiet", {.skip_initrd_load = 1, .threshold = 4}},
        // U+00A0 in UTF-8 is C2 A0: its second byte is a blank.
        option_case{"noinitrd\xC2\xA0quiet", {.threshold = 4}},
        // Only the first 1023 bytes are parsed.
        option_case{x1017 + " quiet", {.threshold = 4}}, option_case{x1017 + "  quiet", {}}));

TEST_F(BootOptionsTest, NokaslrStoresOneWithOrWithoutValue) {
  for (const char *cmdline : {"nokaslr", "nokaslr=0"}) {
    SCOPED_TRACE(cmdline);
    // The flag is 1 by default, so it is cleared first to make the store visible. "nokaslr=0" sets
    // it as well: the value is ignored.
    boot_option_flags.no_random_placement = 0;
    EXPECT_EQ(parse_boot_options(cmdline), EFI_SUCCESS);
    EXPECT_EQ(boot_option_flags.no_random_placement, 1);
  }
}

TEST_F(BootOptionsTest, WorkingCopyIsPoolMemoryFreedAfterParsing) {
  // The second text stops the parser early and the third has nothing to parse, yet both must free
  // their copy.
  for (const std::string cmdline : {"efi=\"novamap,debug\" quiet", "-- quiet", ""}) {
    SCOPED_TRACE(cmdline);
    sim::clear_calls();
    const std::string before = cmdline;
    EXPECT_EQ(parse_boot_options(cmdline.c_str()), EFI_SUCCESS);
    // The quotes are cut in the pool copy, so the caller's string must come back unchanged.
    EXPECT_EQ(cmdline, before);
    const std::vector<sim::call> allocations = sim::calls_named("AllocatePool");
    const std::vector<sim::call> frees = sim::calls_named("FreePool");
    ASSERT_EQ(allocations.size(), 1u);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(allocations[0].args[0], EfiLoaderData);
    // The size covers the whole text and its NUL, even past "--": "-- quiet" takes 9 bytes and the
    // empty text 1.
    EXPECT_EQ(allocations[0].args[1], cmdline.size() + 1);
  }
}

TEST_F(BootOptionsTest, CopiesAtMost1023Bytes) {
  const std::string cmdline(2000, 'x');
  EXPECT_EQ(parse_boot_options(cmdline.c_str()), EFI_SUCCESS);
  const std::vector<sim::call> allocations = sim::calls_named("AllocatePool");
  ASSERT_EQ(allocations.size(), 1u);
  // 1023 bytes of text and the terminating NUL, however long the input is.
  EXPECT_EQ(allocations[0].args[1], 1024u);
}

TEST_F(BootOptionsTest, NullCommandLineAllocatesNothing) {
  // A null command line counts as success without a copy, whereas an empty one still allocates a
  // single byte.
  EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
  EXPECT_TRUE(sim::calls_named("AllocatePool").empty());
  EXPECT_EQ(current_state(), option_state{});
}

TEST_F(BootOptionsTest, FailedAllocationAppliesNothing) {
  sim::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(parse_boot_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
  // The copy comes before any option is applied, so a failure cannot leave half of them in effect.
  // There is no block to free either.
  EXPECT_EQ(current_state(), option_state{});
  EXPECT_TRUE(sim::calls_named("FreePool").empty());
}

TEST_F(BootOptionsTest, VideoHandsTheEfifbRequestOn) {
  // A later valid request replaces an earlier one, but an empty or malformed one leaves it alone:
  // "efifb:auto" followed by "efifb:bad" stays auto. The "efifb:" prefix needs its colon and is
  // case-sensitive, like the option's name.
  const struct {
    const char *cmdline;
    framebuffer_request_kind kind;
  } cases[] = {
      {"video=efifb:list", framebuffer_request_kind::request_list},
      {"video=efifb:1024x768 video=efifb:auto", framebuffer_request_kind::request_auto},
      {"video=efifb:auto video=efifb:", framebuffer_request_kind::request_auto},
      {"video=efifb:auto video=efifb:bad", framebuffer_request_kind::request_auto},
      {"video=efifb:mode=2", framebuffer_request_kind::request_mode_number},
      {"video=efifb", framebuffer_request_kind::request_keep_current},
      {"video=vesafb:list", framebuffer_request_kind::request_keep_current},
      {"video=EFIFB:list", framebuffer_request_kind::request_keep_current},
      {"video", framebuffer_request_kind::request_keep_current},
      {"Video=efifb:list", framebuffer_request_kind::request_keep_current},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmdline);
    // The request is global and survives a parse that does not touch it, so each case must start
    // from the default.
    framebuffer_request = {};
    EXPECT_EQ(parse_boot_options(c.cmdline), EFI_SUCCESS);
    EXPECT_EQ(framebuffer_request.kind, c.kind);
  }
}

}  // namespace

// Devicetree files named by "dtb=" in the load options, read from the image's
// volume into one growing run of pages.
#include "uefi/devicetree_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/uefi/fake_media.h"
#include "tests/uefi/sim/firmware.h"
#include "uefi/efi/efi_file.h"
#include "uefi/pages.h"
#include "uefi/system_table.h"

namespace {

// The tests run load_files_named_on_cmdline against a fake volume: the names after dtb= in the
// load options are opened in order, and the contents are joined in one run of pages whose address
// and size come back through two outputs. The fixture installs the volume, load sets the options
// and makes the call, and TearDown checks the handles. A failure gives back the pages of files
// already loaded and leaves the outputs unwritten. After a success the pages are the caller's, so
// a test that loaded bytes ends by marking them as kept or by releasing them.
constexpr CHAR16 dtb_option[] = {'d', 't', 'b', '='};

class devicetree_files_test : public sim::firmware_test {
 protected:
  void SetUp() override {
    firmware_test::SetUp();
    owned = install_fake_volume();
    volume = owned.get();
  }

  void TearDown() override {
    // This runs after each test on the fixture, so the failure cases also prove that the files and
    // the volume were closed. It comes before the base class takes the firmware down.
    EXPECT_EQ(volume->open_handles, 0) << "a file or the volume was left open";
    firmware_test::TearDown();
  }

  EFI_STATUS load(const std::u16string &options, uint32_t soft = 0xFFFFFFFF,
                  uint32_t hard = 0xFFFFFFFF) {
    // With false no zero unit follows the text, so the search and the last name have only
    // LoadOptionsSize to end at.
    sim::set_load_options(options, false);
    // The option has no terminating zero; its length goes along in bytes, 8 for its four units.
    return load_files_named_on_cmdline(sim::loaded_image(), dtb_option, sizeof(dtb_option), soft,
                                       hard, &address, &size);
  }

  std::vector<uint8_t> loaded() const {
    const auto *p = reinterpret_cast<const uint8_t *>(address);
    return std::vector<uint8_t>(p, p + size);
  }

  std::unique_ptr<fake_volume> owned;
  fake_volume *volume = nullptr;
  // A failure must leave these start values alone, while a call that loads nothing must write
  // zeros. 0x1234 is not page-aligned, so it cannot pass for the address of real pages.
  uint32_t address = 0x1234, size = 0x5678;
};

TEST_F(devicetree_files_test, NoOptionLoadsNothing) {
  // An option at the very end of the text has no name and is passed over, unlike dtb= followed by
  // a blank, which opens the empty name. The match is case-sensitive.
  for (const std::u16string &options :
       {std::u16string(u"console=ttyAMA0"), std::u16string(u"console=ttyAMA0 dtb="),
        std::u16string(u"DTB=board.dtb"), std::u16string()}) {
    SCOPED_TRACE(std::string(options.begin(), options.end()));
    address = 0x1234;
    EXPECT_EQ(load(options), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(volume->volumes_opened, 0);
  }
  EXPECT_EQ(sim::console_text(), "");
}

TEST_F(devicetree_files_test, TwoFilesBackToBack) {
  // 5000 bytes take two 4096-byte pages, 8192 bytes in all, so 300 more still fit.
  volume->files[u"a.dtb"].data = pattern_bytes(5000, 1);
  volume->files[u"b.dtb"].data = pattern_bytes(300, 7);
  EXPECT_EQ(load(u"dtb=a.dtb quiet dtb=b.dtb"), EFI_SUCCESS);
  std::vector<uint8_t> both = pattern_bytes(5000, 1);
  const std::vector<uint8_t> second = pattern_bytes(300, 7);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(size, 5300u);
  EXPECT_EQ(loaded(), both);
  EXPECT_TRUE(sim::is_allocated(address, size));
  EXPECT_EQ(volume->volumes_opened, 1);
  // The second file fits in the first one's last page: one allocation.
  EXPECT_EQ(sim::calls_named("AllocatePages").size(), 1u);
  sim::keep_outstanding();
}

TEST_F(devicetree_files_test, GrowthCopiesAndReleasesTheOldPages) {
  // 4000 bytes leave 96 free in their page; 200 more need a second page, so the run has to move.
  volume->files[u"a.dtb"].data = pattern_bytes(4000, 1);
  volume->files[u"b.dtb"].data = pattern_bytes(200, 9);
  EXPECT_EQ(load(u"dtb=a.dtb dtb=b.dtb"), EFI_SUCCESS);
  const auto allocations = sim::calls_named("AllocatePages");
  ASSERT_EQ(allocations.size(), 2u);
  EXPECT_EQ(allocations[1].args[2], 2u);  // pages for the new total of 4200 bytes
  const auto frees = sim::calls_named("FreePages");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].args[1], 1u);
  EXPECT_EQ(sim::outstanding().size(), 1u);
  const std::vector<uint8_t> both = loaded();
  EXPECT_EQ(std::vector<uint8_t>(both.begin(), both.begin() + 4000), pattern_bytes(4000, 1));
  sim::keep_outstanding();
}

// How the name after the option is read.
struct name_case {
  const char *name;
  std::u16string options;
  std::vector<std::u16string> opened;
};

class name_test : public devicetree_files_test, public ::testing::WithParamInterface<name_case> {};

TEST_P(name_test, OpensTheNamedFiles) {
  const name_case &c = GetParam();
  // The files exist under the expected names only, so a name read differently fails to open as
  // well as failing the comparison.
  for (const std::u16string &n : c.opened) volume->files[n].data = pattern_bytes(16, 3);
  EXPECT_EQ(load(c.options), EFI_SUCCESS);
  EXPECT_EQ(volume->opened, c.opened);
  sim::keep_outstanding();
}

// Slashes become backslashes, leading separators go and doubled ones inside stay. A blank or a
// line feed ends a name, but a tab does not. A zero unit ends the name but not the search, so both
// a and b are opened; the length 11 is what carries that unit into the string.
INSTANTIATE_TEST_SUITE_P(
    devicetree_files, name_test,
    ::testing::Values(
        name_case{"LeadingSeparatorsDropped", u"dtb=/boot/x.dtb", {u"boot\\x.dtb"}},
        name_case{"BackslashesKept", u"dtb=\\\\a\\b", {u"a\\b"}},
        name_case{"DoubledSeparatorInside", u"dtb=boot//x", {u"boot\\\\x"}},
        name_case{"EndOfALongerWord", u"xdtb=a.dtb", {u"a.dtb"}},
        name_case{"EmptyName", u"dtb= quiet", {u""}},
        name_case{"LineFeedEndsTheName", u"dtb=a\nb", {u"a"}},
        name_case{"TabIsPartOfTheName", u"dtb=a\tb", {u"a\tb"}},
        name_case{"ZeroUnitEndsTheName", std::u16string(u"dtb=a\0dtb=b", 11), {u"a", u"b"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(devicetree_files_test, LongNameIsCutAndTheSearchGoesOn) {
  // 255 units form the name; the rest is searched again, and holds a second
  // option.
  const std::u16string first(255, u'n');
  // Nothing separates the long name from the second option, so only the 255-unit limit can end it.
  // The search goes on at the very next unit; skipping to the next blank would lose b.
  std::u16string options = u"dtb=" + first + u"dtb=b";
  volume->files[first].data = pattern_bytes(8, 1);
  volume->files[u"b"].data = pattern_bytes(8, 2);
  EXPECT_EQ(load(options), EFI_SUCCESS);
  EXPECT_EQ(volume->opened, (std::vector<std::u16string>{first, u"b"}));
  sim::keep_outstanding();
}

TEST_F(devicetree_files_test, EmptyFilesAllocateNothing) {
  volume->files[u"a"].data = {};
  volume->files[u"b"].data = {};
  EXPECT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(sim::calls_named("AllocatePages").empty());
}

TEST_F(devicetree_files_test, SoftLimitRetriedOnceBelowTheHardLimit) {
  volume->files[u"a"].data = pattern_bytes(100, 1);
  sim::fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(load(u"dtb=a", 0x4FFFFFFF, 0xFFFFFFFF), EFI_SUCCESS);
  const auto allocations = sim::calls_named("AllocatePages");
  ASSERT_EQ(allocations.size(), 2u);
  // The address argument of AllocatePages is both input and output: inputs holds the limit passed
  // in, before the firmware replaces it with the address of the pages.
  EXPECT_EQ(allocations[0].inputs[0], 0x4FFFFFFFu);
  EXPECT_EQ(allocations[1].inputs[0], 0xFFFFFFFFu);
  sim::keep_outstanding();
}

TEST_F(devicetree_files_test, OtherAllocationFailuresAreNotRetried) {
  volume->files[u"a"].data = pattern_bytes(100, 1);
  // The limits leave room for a second try, but this status must not lead to one.
  sim::fail_call("AllocatePages", 1, EFI_NOT_FOUND);
  EXPECT_EQ(load(u"dtb=a", 0x4FFFFFFF, 0xFFFFFFFF), EFI_NOT_FOUND);
  EXPECT_EQ(sim::calls_named("AllocatePages").size(), 1u);
}

TEST_F(devicetree_files_test, NullOutputPointer) {
  sim::set_load_options(u"dtb=a", false);
  // The log is emptied so that the last check proves both pointers are tested before any firmware
  // call; the limits of 0 therefore do not matter.
  sim::clear_calls();
  EXPECT_EQ(load_files_named_on_cmdline(sim::loaded_image(), dtb_option, 8, 0, 0, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      load_files_named_on_cmdline(sim::loaded_image(), dtb_option, 8, 0, 0, &address, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_TRUE(sim::calls().empty());
}

// Failures while the second file is loaded: the message, the status, nothing
// held afterwards and nothing written to the outputs.
struct file_failure_case {
  const char *name;
  void (*arrange)(fake_file &second);
  const char *service;  // a boot service to fail, or ""
  EFI_STATUS returned;
  const char *message;
};

class file_failure_test : public devicetree_files_test,
                          public ::testing::WithParamInterface<file_failure_case> {};

TEST_P(file_failure_test, GivesEverythingBack) {
  const file_failure_case &c = GetParam();
  volume->files[u"a"].data = pattern_bytes(3000, 1);
  fake_file &second = volume->files[u"b"];
  // 3000 bytes take one page and the total of 9000 takes three, so the second file forces a second
  // allocation, the one that the Allocation case fails.
  second.data = pattern_bytes(6000, 2);
  c.arrange(second);
  // The first file's single allocation succeeds; the second's fails.
  if (*c.service != '\0') sim::fail_call(c.service, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(load(u"dtb=a dtb=b"), c.returned);
  // The first file was already loaded by then, yet nothing of it may show in the outputs.
  EXPECT_EQ(address, 0x1234u);
  EXPECT_EQ(size, 0x5678u);
  EXPECT_EQ(sim::console_text(), std::string("EFI stub: ") + c.message);
  EXPECT_TRUE(sim::outstanding().empty());
}

// ReadDeliversNothing reports 7000 bytes for a file of 6000, so the data ends early. A size of 4
// GiB is 0 in 32 bits and would pass for an empty file if it were narrowed before the check. In
// TotalPastTheLimit the total is 3000 + (files_total_limit - 3000 + 1), one byte over the limit.
// An info record that ends before FileName has not filled its fixed part, so its fields cannot be
// used.
INSTANTIATE_TEST_SUITE_P(
    devicetree_files, file_failure_test,
    ::testing::Values(
        file_failure_case{"GetInfo", [](fake_file &f) { f.info_status = EFI_DEVICE_ERROR; }, "",
                          EFI_DEVICE_ERROR, "ERROR: Failed to get file info\r\n"},
        file_failure_case{"Allocation", [](fake_file &) {}, "AllocatePages", EFI_OUT_OF_RESOURCES,
                          "ERROR: Failed to allocate memory for files\r\n"},
        file_failure_case{"Read", [](fake_file &f) { f.read_status = EFI_DEVICE_ERROR; }, "",
                          EFI_DEVICE_ERROR, "ERROR: Failed to read file\r\n"},
        file_failure_case{"ReadDeliversNothing", [](fake_file &f) { f.reported_size = 7000; }, "",
                          EFI_LOAD_ERROR, "ERROR: Failed to read file\r\n"},
        file_failure_case{"ReadClaimsMore", [](fake_file &f) { f.read_inflates = true; }, "",
                          EFI_LOAD_ERROR, "ERROR: Failed to read file\r\n"},
        file_failure_case{"Directory", [](fake_file &f) { f.directory = true; }, "", EFI_LOAD_ERROR,
                          "ERROR: Failed to read file\r\n"},
        // Only Size written: FileSize would still be the first file's.
        file_failure_case{"InfoOfEightBytes", [](fake_file &f) { f.info_bytes = 8; }, "",
                          EFI_LOAD_ERROR, "ERROR: Failed to read file\r\n"},
        file_failure_case{
            "InfoOneByteShortOfItsFixedPart",
            [](fake_file &f) { f.info_bytes = offsetof(EFI_FILE_INFO, FileName) - 1; }, "",
            EFI_LOAD_ERROR, "ERROR: Failed to read file\r\n"},
        file_failure_case{"FourGiB", [](fake_file &f) { f.reported_size = 0x100000000ull; }, "",
                          EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\r\n"},
        file_failure_case{"TotalPastTheLimit",
                          [](fake_file &f) { f.reported_size = files_total_limit - 3000 + 1; }, "",
                          EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// "dtb=" followed by a blank names the volume's root: a directory without
// bytes loads nothing, like an empty file, and the boot goes on.
TEST_F(devicetree_files_test, EmptyDirectoryLoadsNothing) {
  volume->files[u""].directory = true;
  volume->files[u"a"].data = pattern_bytes(3000, 1);
  EXPECT_EQ(load(u"dtb= quiet"), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  // The empty directory comes after a real file here, and must not disturb what is already loaded.
  EXPECT_EQ(load(u"dtb=a dtb= quiet"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern_bytes(3000, 1));
  EXPECT_EQ(sim::console_text(), "");
  release_pages(size, address);
}

// Null load options with a size hold no text: nothing is read, nothing loaded.
TEST_F(devicetree_files_test, NullOptionsWithASizeLoadNothing) {
  sim::loaded_image()->LoadOptions = nullptr;
  sim::loaded_image()->LoadOptionsSize = 16;
  // The helper load would set fresh options and undo the null pointer, so the call is made
  // directly.
  EXPECT_EQ(load_files_named_on_cmdline(sim::loaded_image(), dtb_option, sizeof(dtb_option),
                                        0xFFFFFFFF, 0xFFFFFFFF, &address, &size),
            EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(volume->volumes_opened, 0);
}

// The firmware promises no alignment of the load options: at an odd address
// the search and the names read the same.
TEST_F(devicetree_files_test, OptionsAtAnOddAddress) {
  volume->files[u"boot\\a.dtb"].data = pattern_bytes(300, 4);
  const std::u16string options = u"quiet dtb=/boot/a.dtb";
  std::vector<uint8_t> storage(options.size() * 2 + 1);
  // One byte into the vector the units are not aligned for char16_t, so they have to be copied as
  // bytes.
  std::memcpy(storage.data() + 1, options.data(), options.size() * 2);
  sim::loaded_image()->LoadOptions = storage.data() + 1;
  sim::loaded_image()->LoadOptionsSize = options.size() * 2;
  EXPECT_EQ(load_files_named_on_cmdline(sim::loaded_image(), dtb_option, sizeof(dtb_option),
                                        0xFFFFFFFF, 0xFFFFFFFF, &address, &size),
            EFI_SUCCESS);
  EXPECT_EQ(volume->opened, std::vector<std::u16string>{u"boot\\a.dtb"});
  EXPECT_EQ(loaded(), pattern_bytes(300, 4));
  release_pages(size, address);
}

TEST_F(devicetree_files_test, MissingFileNamesIt) {
  volume->files[u"a"].data = pattern_bytes(10, 1);
  // The first file is loaded before the second name fails to open, so its page must be given back.
  EXPECT_EQ(load(u"dtb=a dtb=missing.dtb"), EFI_NOT_FOUND);
  EXPECT_EQ(sim::console_text(), "EFI stub: ERROR: Failed to open file: missing.dtb\r\n");
  EXPECT_TRUE(sim::outstanding().empty());
}

TEST_F(devicetree_files_test, VolumeFailures) {
  volume->open_volume_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(load(u"dtb=a"), EFI_DEVICE_ERROR);
  EXPECT_EQ(sim::console_text(), "EFI stub: ERROR: Failed to open volume\r\n");
  sim::clear_console();
  // The volume is still set to fail, but HandleProtocol is called earlier and fails first, so its
  // message is the only one.
  sim::fail_call("HandleProtocol", 1, EFI_UNSUPPORTED);
  EXPECT_EQ(load(u"dtb=a"), EFI_UNSUPPORTED);
  EXPECT_EQ(sim::console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
}

}  // namespace

// The initrd from the LoadFile2 vendor media path.
#include "uefi/initrd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/uefi/fake_media.h"
#include "tests/uefi/sim/firmware.h"
#include "uefi/pages.h"
#include "uefi/system_table.h"

namespace {

// Tests of load_initrd_from_media_path against the simulated firmware. A test calls offer() first
// when an initrd should be found, then checks the two results, the pages still held and the
// recorded calls. A test that skips offer() exercises a boot without an initrd.
class initrd_test : public sim::firmware_test {
 protected:
  // 10,000 bytes need three 4096-byte pages, since two hold only 8192. The page counts in the
  // tests below rest on this size.
  void offer() { initrd = install_fake_initrd(pattern_bytes(10000, 5)); }

  std::unique_ptr<fake_initrd> initrd = std::make_unique<fake_initrd>();
  // Neither value is a plausible result, so a test can tell results left alone from a stored 0.
  uint32_t addr = 0x1111, size = 0x2222;
};

TEST_F(initrd_test, MediaPathBytes) {
  // Comparing raw bytes instead of fields also catches padding between the nodes, which a
  // field-by-field check would miss.
  const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55,
                                0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&initrd_media_path),
                                 reinterpret_cast<const uint8_t *>(&initrd_media_path) + 24),
            std::vector<uint8_t>(expected, expected + 24));
}

TEST_F(initrd_test, LoadsBelowTheLimit) {
  offer();
  // The sum is 0x60000000, which still fits in 32 bits.
  constexpr uint32_t limit = 0x40000000 + 0x20000000;
  EXPECT_EQ(load_initrd_from_media_path(sim::loaded_image(), &addr, &size, 0xFFFFFFFF, limit),
            EFI_SUCCESS);
  EXPECT_EQ(size, initrd->file.size());
  // The sum is widened to 64 bits because a 32-bit one could wrap near 4 GiB and pass as a small
  // number.
  EXPECT_LE(uint64_t{addr} + size, limit);
  EXPECT_TRUE(sim::is_allocated(addr, size));
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(addr),
                                 reinterpret_cast<uint8_t *>(addr) + size),
            initrd->file);
  // LoadFile gets the rest of the path after the handle's match: its end node.
  ASSERT_EQ(initrd->paths.size(), 2u);
  // The second recorded path belongs to the transfer, which follows the size query.
  EXPECT_EQ(initrd->paths[1]->Type, END_DEVICE_PATH_TYPE);
  EXPECT_EQ(sim::console_text(),
            "EFI stub: Loaded initrd from QUORVEL_EFI_INITRD_MEDIA_GUID device path\r\n");
  // The initrd's pages are still held when this test ends; it does not release them as the next
  // test does.
  sim::keep_outstanding();
}

// The transfer's count is what the caller receives; pages past it are given
// back, so that the pages held are those the count covers and a later
// failure of the boot releases them all by that count.
TEST_F(initrd_test, ReportsTheTransferSizeAndKeepsOnlyItsPages) {
  struct transfer_case {
    UINTN reported;
    uint32_t pages_given_back;  // of the three the 10,000 bytes took
  };
  // Pages kept are the count rounded up to whole pages: 8193 is the smallest count that still
  // needs all three, 4096 fills exactly one, and 100 needs one as well, so two go back. A count of
  // 0 keeps none.
  for (const transfer_case c :
       {transfer_case{10000, 0}, transfer_case{8193, 0}, transfer_case{4096, 2},
        transfer_case{100, 2}, transfer_case{0, 3}}) {
    SCOPED_TRACE(c.reported);
    // The reset starts a new call log, so the FreePages count below belongs to this pass alone.
    // addr and size are not preset again and carry over from the pass before.
    sim::reset();
    offer();
    initrd->transfer_reports = c.reported;
    ASSERT_EQ(
        load_initrd_from_media_path(sim::loaded_image(), &addr, &size, 0xFFFFFFFF, 0xFFFFFFFF),
        EFI_SUCCESS);
    EXPECT_EQ(size, c.reported);
    const std::vector<sim::call> frees = sim::calls_named("FreePages");
    // When nothing is left over there must be no FreePages call at all, not one with a count of 0.
    ASSERT_EQ(frees.size(), c.pages_given_back != 0 ? 1u : 0u);
    if (c.pages_given_back != 0) {
      EXPECT_EQ(frees[0].args[1], c.pages_given_back);
    }
    // An empty transfer ends like a missing initrd: success, 0 and 0 stored, and no pages held.
    if (c.reported == 0) {
      EXPECT_EQ(addr, 0u);
      EXPECT_TRUE(sim::outstanding().empty());
    } else {
      ASSERT_EQ(sim::outstanding().size(), 1u);
      EXPECT_EQ(sim::outstanding()[0].address, addr);
      EXPECT_EQ(sim::outstanding()[0].size, (3 - c.pages_given_back) * 4096u);
    }
    // Releasing by the reported count has to cover just what is held. For 8193 that is three
    // pages; for 0 there is nothing to release.
    release_pages(size, addr);
    EXPECT_TRUE(sim::outstanding().empty());
  }
}

// A missing initrd is not an error: the call succeeds, stores zeros over the preset values and
// prints nothing.
TEST_F(initrd_test, NobodyOffersOne) {
  EXPECT_EQ(load_initrd_from_media_path(sim::loaded_image(), &addr, &size, 0xFFFFFFFF, 0xFFFFFFFF),
            EFI_SUCCESS);
  EXPECT_EQ(addr, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(sim::console_text(), "");
}

TEST_F(initrd_test, NullResultPointer) {
  offer();
  // Cleared after offer(), so the empty log at the end shows that the pointers are checked before
  // any firmware call.
  sim::clear_calls();
  EXPECT_EQ(load_initrd_from_media_path(sim::loaded_image(), &addr, nullptr, 0, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_media_path(sim::loaded_image(), nullptr, &size, 0, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(sim::calls().empty());
}

// Failures: what is returned, and that the results stay as they were unless
// there is simply no initrd.
struct initrd_failure_case {
  const char *name;
  const char *service;  // scripted boot service, or "" for the protocol's answers
  EFI_STATUS status;
  // EFI_BUFFER_TOO_SMALL is the answer that lets the load go on to allocation and transfer. The
  // cases that answer the query otherwise expect EFI_LOAD_ERROR.
  EFI_STATUS query_status;
  EFI_STATUS transfer_status;
  UINTN transfer_reports;
  EFI_STATUS returned;
  bool no_initrd;  // 0 and 0 stored
};

class initrd_failure_test : public initrd_test,
                            public ::testing::WithParamInterface<initrd_failure_case> {};

TEST_P(initrd_failure_test, GivesBackAndReports) {
  const initrd_failure_case &c = GetParam();
  offer();
  // The 1 makes the first call of the service fail.
  if (*c.service != '\0') sim::fail_call(c.service, 1, c.status);
  initrd->query_status = c.query_status;
  initrd->transfer_status = c.transfer_status;
  // Here 0 means that the fake keeps its own count. A transfer that really reports 0 bytes is
  // covered by the loop in the earlier test.
  if (c.transfer_reports != 0) initrd->transfer_reports = c.transfer_reports;
  EXPECT_EQ(load_initrd_from_media_path(sim::loaded_image(), &addr, &size, 0xFFFFFFFF, 0xFFFFFFFF),
            c.returned);
  if (c.no_initrd) {
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
  } else {
    EXPECT_EQ(addr, 0x1111u);
    EXPECT_EQ(size, 0x2222u);
  }
  EXPECT_EQ(sim::console_text(), "");
  // Pages taken for a failed transfer go back by the size they were taken for.
  for (const sim::call &free : sim::calls_named("FreePages")) EXPECT_EQ(free.args[1], 3u);
}

// EFI_NOT_FOUND from a boot service counts as having no initrd, even when it comes from
// AllocatePages for one that was offered. Other boot service errors are returned unchanged, while
// a bad answer from the protocol becomes EFI_LOAD_ERROR. TransferClaimsMore reports 20,000 bytes
// for a 10,000-byte file, more than the three pages can hold.
INSTANTIATE_TEST_SUITE_P(
    initrd, initrd_failure_test,
    ::testing::Values(initrd_failure_case{"LocateNotFound", "LocateDevicePath", EFI_NOT_FOUND,
                                          EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_SUCCESS, true},
                      initrd_failure_case{"LocateError", "LocateDevicePath", EFI_DEVICE_ERROR,
                                          EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_DEVICE_ERROR,
                                          false},
                      initrd_failure_case{"HandleNotFound", "HandleProtocol", EFI_NOT_FOUND,
                                          EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_SUCCESS, true},
                      initrd_failure_case{"NoPagesBelowTheLimit", "AllocatePages", EFI_NOT_FOUND,
                                          EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_SUCCESS, true},
                      initrd_failure_case{"OutOfResources", "AllocatePages", EFI_OUT_OF_RESOURCES,
                                          EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0,
                                          EFI_OUT_OF_RESOURCES, false},
                      initrd_failure_case{"EmptyInitrd", "", 0, EFI_SUCCESS, EFI_SUCCESS, 0,
                                          EFI_LOAD_ERROR, false},
                      initrd_failure_case{"QueryNotFound", "", 0, EFI_NOT_FOUND, EFI_SUCCESS, 0,
                                          EFI_LOAD_ERROR, false},
                      initrd_failure_case{"TransferFails", "", 0, EFI_BUFFER_TOO_SMALL,
                                          EFI_DEVICE_ERROR, 0, EFI_LOAD_ERROR, false},
                      initrd_failure_case{"TransferClaimsMore", "", 0, EFI_BUFFER_TOO_SMALL,
                                          EFI_SUCCESS, 20000, EFI_LOAD_ERROR, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// The initrd from the LoadFile2 vendor media path.
#include "uefi/initrd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/uefi/fake_media.h"
#include "tests/uefi/sim/firmware.h"
#include "uefi/system_table.h"

namespace {

// Drives load_initrd_from_media_path against the simulated firmware. A test that calls offer() has
// an initrd to find; one that doesn't sees a firmware where nobody provides it.
class initrd_test : public sim::firmware_test {
 protected:
  // The size isn't a multiple of the page size: 10000 bytes need three 4 KiB pages, which matters
  // where pages are given back.
  void offer() { initrd = install_fake_initrd(pattern_bytes(10000, 5)); }

  // Kept for the whole test, since the firmware calls into the object. It is never null, but the
  // one made here isn't installed; offer() replaces it with one that is.
  std::unique_ptr<fake_initrd> initrd = std::make_unique<fake_initrd>();
  // Distinct non-zero values, so results left alone can be told from results set to 0.
  uint32_t addr = 0x1111, size = 0x2222;
};

TEST_F(initrd_test, MediaPathBytes) {
  const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55,
                                0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  // Compared as raw memory, so padding between the nodes or a field in the wrong order would be
  // noticed.
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&initrd_media_path),
                                 reinterpret_cast<const uint8_t *>(&initrd_media_path) + 24),
            std::vector<uint8_t>(expected, expected + 24));
}

TEST_F(initrd_test, LoadsBelowTheLimit) {
  offer();
  // Comes to 0x60000000, well under the other limit of 0xFFFFFFFF, so this lower one has to be
  // respected for the test to pass.
  constexpr uint32_t limit = 0x40000000 + 0x20000000;
  EXPECT_EQ(load_initrd_from_media_path(sim::loaded_image(), &addr, &size, 0xFFFFFFFF, limit),
            EFI_SUCCESS);
  EXPECT_EQ(size, initrd->file.size());
  // Widened to 64 bits so that an address near the top of the 32-bit range can't wrap and appear
  // to be below the limit.
  EXPECT_LE(uint64_t{addr} + size, limit);
  EXPECT_TRUE(sim::is_allocated(addr, size));
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(addr),
                                 reinterpret_cast<uint8_t *>(addr) + size),
            initrd->file);
  // LoadFile gets the rest of the path after the handle's match: its end node.
  ASSERT_EQ(initrd->paths.size(), 2u);
  EXPECT_EQ(initrd->paths[1]->Type, END_DEVICE_PATH_TYPE);
  EXPECT_EQ(sim::console_text(),
            "EFI stub: Loaded initrd from QUORVEL_EFI_INITRD_MEDIA_GUID device path\r\n");
  // The initrd is meant to stay allocated after a successful load, so the firmware is told that
  // these pages are no leak.
  sim::keep_outstanding();
}

TEST_F(initrd_test, ReportsTheTransferSize) {
  offer();
  // Less than the 10000 bytes of the file, so the stored size can only have come from the transfer
  // and not from the size query.
  initrd->transfer_reports = 4096;
  EXPECT_EQ(load_initrd_from_media_path(sim::loaded_image(), &addr, &size, 0xFFFFFFFF, 0xFFFFFFFF),
            EFI_SUCCESS);
  EXPECT_EQ(size, 4096u);
  sim::keep_outstanding();
}

TEST_F(initrd_test, NobodyOffersOne) {
  // No initrd is a success, not an error: both results are set to 0, overwriting their starting
  // values, and nothing is printed.
  EXPECT_EQ(load_initrd_from_media_path(sim::loaded_image(), &addr, &size, 0xFFFFFFFF, 0xFFFFFFFF),
            EFI_SUCCESS);
  EXPECT_EQ(addr, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(sim::console_text(), "");
}

TEST_F(initrd_test, NullResultPointer) {
  offer();
  // Installing the fake may itself call the firmware. With those calls dropped, the empty list
  // below shows that null pointers are refused before any service is used.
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
  // Only used when service names a call to fail.
  EFI_STATUS status;
  EFI_STATUS query_status;
  EFI_STATUS transfer_status;
  UINTN transfer_reports;
  EFI_STATUS returned;
  bool no_initrd;  // 0 and 0 stored
};

class initrd_failure_test : public initrd_test,
                            public ::testing::WithParamInterface<initrd_failure_case> {};

// Runs one row of the table. In TransferClaimsMore the transfer reports 20000 bytes, which would
// be five pages, but the file's 10000 bytes took three, so freeing by the reported size would be
// noticed.
TEST_P(initrd_failure_test, GivesBackAndReports) {
  const initrd_failure_case &c = GetParam();
  offer();
  // Scripted after offer(), and only the first call of the service fails.
  if (*c.service != '\0') sim::fail_call(c.service, 1, c.status);
  initrd->query_status = c.query_status;
  initrd->transfer_status = c.transfer_status;
  initrd->transfer_reports = c.transfer_reports;
  EXPECT_EQ(load_initrd_from_media_path(sim::loaded_image(), &addr, &size, 0xFFFFFFFF, 0xFFFFFFFF),
            c.returned);
  if (c.no_initrd) {
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
  } else {
    // On a real error the caller's values must survive, so that only a missing initrd reads as
    // address 0 and size 0.
    EXPECT_EQ(addr, 0x1111u);
    EXPECT_EQ(size, 0x2222u);
  }
  EXPECT_EQ(sim::console_text(), "");
  // Pages taken for a failed transfer go back by the size they were taken for.
  for (const sim::call &free : sim::calls_named("FreePages")) EXPECT_EQ(free.args[1], 3u);
}

// EFI_NOT_FOUND from a boot service, AllocatePages included, counts as having no initrd and
// returns success. The same status from the protocol's size query is a load error, because an
// initrd was offered by then. The query has to answer EFI_BUFFER_TOO_SMALL; EFI_SUCCESS would mean
// an empty file and is refused too.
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

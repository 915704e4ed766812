// The boot flow from the PE entry to the hand-over, on the simulated firmware:
// the order of the steps, what each failure path prints and releases, and what
// a successful boot hands to the boot image.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/fdt/fdt.h"
#include "tests/uefi/fake_media.h"
#include "tests/uefi/sim/firmware.h"
#include "uefi/cpu_mode_record.h"
#include "uefi/devicetree_source.h"
#include "uefi/efi/efi_graphics.h"
#include "uefi/framebuffer_info.h"
#include "uefi/memreserve_table.h"
#include "uefi/secure_boot.h"
#include "uefi/system_table.h"

namespace {

using sim::firmware_test;

// Tests compare the console output byte for byte, so these texts include the prefix and the CR LF
// line end.
constexpr const char *mode_line = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
constexpr const char *booting_line = "EFI stub: Booting Quorvel Kernel...\r\n";

// Searches the whole console output, so a text made of several lines also requires those lines to
// be adjacent and in that order.
bool printed(const std::string &text) {
  return sim::console_text().find(text) != std::string::npos;
}

// The memory the stub holds that is no configuration table's record.
std::vector<sim::allocation> held_besides_tables() {
  std::vector<sim::allocation> held;
  // An allocation counts as a table's record only if the installed pointer is its first byte. A
  // missing table gives address 0, which excludes no real block.
  const uint64_t record = reinterpret_cast<uintptr_t>(sim::config_table(cpu_mode_table_guid));
  const uint64_t head = reinterpret_cast<uintptr_t>(sim::config_table(memreserve_table_guid));
  for (const sim::allocation &a : sim::outstanding()) {
    if (a.address != record && a.address != head) held.push_back(a);
  }
  return held;
}

// Returns null both when /chosen is missing and when it lacks the property, so a test for absence
// accepts either. Without /chosen, len is not written, so callers start it at 0.
const void *chosen_property(const void *fdt, const char *name, int *len) {
  const int chosen = qv::fdt_path_offset(fdt, "/chosen");
  if (chosen < 0) return nullptr;
  return qv::fdt_getprop(fdt, chosen, name, len);
}

TEST_F(firmware_test, BadSignatureReturnsAtOnce) {
  // One value flips bit 0 and the other bit 40, so a check that compared only one 32-bit half of
  // the signature would let one of them through.
  for (const uint64_t signature :
       {EFI_SYSTEM_TABLE_SIGNATURE ^ 1, EFI_SYSTEM_TABLE_SIGNATURE ^ (uint64_t{1} << 40)}) {
    SCOPED_TRACE(signature);
    sim::system_table()->Hdr.Signature = signature;
    // Cleared in each round, because otherwise the pointer stored by the first round would satisfy
    // the check in the second.
    firmware_system_table = nullptr;
    sim::clear_calls();
    EXPECT_EQ(sim::run_entry(), EFI_INVALID_PARAMETER);
    // The entry stores the table pointer even when it rejects the signature, but calls no service
    // through it.
    EXPECT_EQ(firmware_system_table, sim::system_table());
    EXPECT_TRUE(sim::calls().empty());
  }
}

TEST_F(firmware_test, RefusedProcessorEndsBeforeTheLoadedImage) {
  sim::cpu().id_mmfr0 = 0x10201104;
  EXPECT_EQ(sim::run_entry(), EFI_UNSUPPORTED);
  EXPECT_EQ(sim::console_text(), std::string(mode_line) +
                                     "EFI stub: ERROR: This LPAE kernel is not supported by your "
                                     "CPU\r\n");
  // The refusal comes after the mode line but before the loaded image is asked for. No
  // processor-mode table is left either, unlike in the later failures of early_failure_test.
  EXPECT_TRUE(sim::calls_named("HandleProtocol").empty());
  EXPECT_EQ(sim::config_table(cpu_mode_table_guid), nullptr);
}

// Failures of the steps before the kernel is placed: the message, the status
// and nothing left behind but the processor-mode table.
struct early_failure {
  // Becomes the suffix of the test's name, so it must be unique among the rows and made of
  // characters that GoogleTest accepts in a name.
  const char *name;
  const char *service;
  // Which call of the service fails, counted from 1. A new allocation earlier in the flow shifts
  // this number.
  int nth;
  EFI_STATUS status;  // scripted
  // Kept apart from the scripted status because the flow may replace it: a failed page allocation
  // for the new tree, for example, comes back as EFI_LOAD_ERROR.
  EFI_STATUS returned;
  const char *message;
};

class early_failure_test : public firmware_test,
                           public ::testing::WithParamInterface<early_failure> {};

TEST_P(early_failure_test, ReportsAndGivesBack) {
  const early_failure &f = GetParam();
  // The options must not be empty, since the rows count on pool blocks for the command line and
  // its working copy. "quiet=0" still means quiet, so the Placement row also shows that errors are
  // printed in quiet mode.
  sim::set_load_options(u"quiet=0 console=ttyAMA0");
  sim::fail_call(f.service, f.nth, f.status);
  EXPECT_EQ(sim::run_entry(), f.returned);
  EXPECT_TRUE(printed(f.message)) << sim::console_text();
  // Whatever was acquired before the failing step must be gone. The processor-mode record is left
  // out of this list and is expected to stay installed.
  EXPECT_TRUE(held_besides_tables().empty());
  EXPECT_NE(sim::config_table(cpu_mode_table_guid), nullptr);
  sim::keep_outstanding();
}

// The rows follow the order of the flow, so each later one has more to release. The pool blocks
// come in the order record, command line, working copy, which gives the numbers 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    boot_flow, early_failure_test,
    ::testing::Values(
        early_failure{"LoadedImage", "HandleProtocol", 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
                      "EFI stub: ERROR: Failed to get loaded image protocol\r\n"},
        // The first pool block is the processor-mode record.
        early_failure{"CommandLine", "AllocatePool", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                      "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
        early_failure{"Options", "AllocatePool", 3, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                      "ERROR: Failed to parse options\r\n"},
        // The memory-map snapshot of the placement.
        early_failure{"Placement", "GetMemoryMap", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
                      "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
                      "EFI stub: ERROR: Failed to relocate kernel\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(firmware_test, DevicetreeFailureReleasesWhatTheFlowHeld) {
  // The second page allocation is the new tree's (the first is the kernel's).
  sim::fail_call("AllocatePages", 2, EFI_OUT_OF_RESOURCES);
  // The allocation's own status is not passed on; this step reports EFI_LOAD_ERROR instead.
  EXPECT_EQ(sim::run_entry(), EFI_LOAD_ERROR);
  EXPECT_TRUE(
      printed("EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n"
              "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"))
      << sim::console_text();
  EXPECT_TRUE(held_besides_tables().empty());
  // The memreserve table outlives the failure, which is why held_besides_tables leaves its block
  // out as well.
  EXPECT_NE(sim::config_table(memreserve_table_guid), nullptr);
  sim::keep_outstanding();
}

TEST_F(firmware_test, FailedExitBootServicesReturnsAtOnce) {
  sim::fail_call("ExitBootServices", 0, EFI_INVALID_PARAMETER);
  EXPECT_EQ(sim::run_entry(), EFI_LOAD_ERROR);
  EXPECT_EQ(sim::calls_named("ExitBootServices").size(), 2u);
  // Boot services may be gone: nothing printed or released after the call.
  const std::vector<sim::call> &calls = sim::calls();
  const auto first_exit = std::find_if(
      calls.begin(), calls.end(), [](const sim::call &c) { return c.name == "ExitBootServices"; });
  for (auto c = first_exit; c != calls.end(); ++c) {
    EXPECT_TRUE(c->name == "ExitBootServices" || c->name == "GetMemoryMap") << c->name;
  }
  sim::keep_outstanding();
}

// A successful boot: what the boot image is handed, and what stays for the
// kernel.
TEST_F(firmware_test, HandsOverThePlacedKernelAndTheNewTree) {
  sim::set_load_options(u"console=ttyAMA0 root=/dev/vda");
  EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
  const sim::handover &h = sim::last_handover();
  ASSERT_TRUE(h.entered);
  EXPECT_TRUE(sim::boot_services_exited());
  // The kernel is entered 0x8000 bytes past a 2 MiB boundary, for example at 0x40208000.
  EXPECT_EQ(h.r0 % 0x200000, 0x8000u);
  // The reserved range starts 0x5000 below the entry and spans 32 MiB: for an entry at 0x40208000,
  // from 0x40203000 up to 0x42203000.
  EXPECT_TRUE(sim::is_allocated(h.r0 - 0x5000, 0x2000000));

  const void *fdt = reinterpret_cast<const void *>(h.r1);
  // Fatal on failure, because the checks that follow read the tree through this pointer.
  ASSERT_EQ(qv::fdt_check_header(fdt), 0);
  // r2 carries the size in the tree's header, not the size of the 2 MiB block that holds it.
  EXPECT_EQ(h.r2, qv::fdt_totalsize(fdt));
  EXPECT_TRUE(sim::is_allocated(h.r1, 0x200000));
  int len = 0;
  const char *bootargs = static_cast<const char *>(chosen_property(fdt, "bootargs", &len));
  ASSERT_NE(bootargs, nullptr);
  // The text has 29 characters. The length 30 takes in the terminating NUL, which is part of the
  // property's value.
  EXPECT_EQ(std::string(bootargs, len), std::string("console=ttyAMA0 root=/dev/vda", 30));
  EXPECT_TRUE(printed(std::string(mode_line) + booting_line)) << sim::console_text();
  EXPECT_TRUE(printed("EFI stub: Generating empty DTB\r\n"));

  const auto *record = static_cast<const cpu_mode_record *>(sim::config_table(cpu_mode_table_guid));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->entry_cpsr, sim::cpu().cpsr);
  EXPECT_EQ(record->exit_cpsr, sim::cpu().cpsr);
  EXPECT_EQ(record->exit_control, sim::cpu().sctlr);
  EXPECT_TRUE(sim::virtual_map_called());
  sim::keep_outstanding();
}

TEST_F(firmware_test, EmptyOptionsGiveNoBootargs) {
  // No load options are set, so the command line is empty and the tree must not carry a bootargs
  // property at all, not even an empty one.
  EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
  int len = 0;
  EXPECT_EQ(
      chosen_property(reinterpret_cast<const void *>(sim::last_handover().r1), "bootargs", &len),
      nullptr);
  sim::keep_outstanding();
}

TEST_F(firmware_test, QuietHidesTheInformationLines) {
  sim::set_load_options(u"quiet");
  EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
  // The processor-mode line comes before the options are parsed.
  EXPECT_EQ(sim::console_text(), mode_line);
  sim::keep_outstanding();
}

TEST_F(firmware_test, NovamapLeavesTheRuntimeServicesPhysical) {
  sim::set_load_options(u"efi=novamap");
  EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
  // The successful boot without this option expects the opposite, so the pair pins down the effect
  // of novamap.
  EXPECT_FALSE(sim::virtual_map_called());
  sim::keep_outstanding();
}

TEST_F(firmware_test, TheFirmwaresTreeIsCopiedNotTaken) {
  // A devicetree blob has to be 8-byte aligned. The tree is created at the full 4096 bytes so that
  // the added node has free room.
  alignas(8) static uint8_t tree[4096];
  ASSERT_EQ(qv::fdt_create_empty_tree(tree, sizeof(tree)), 0);
  ASSERT_GE(qv::fdt_add_subnode(tree, 0, "memory@40000000"), 0);
  sim::add_config_table(EFI_DTB_TABLE_GUID, tree);
  EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
  EXPECT_TRUE(printed("EFI stub: Using DTB from configuration table\r\n"));
  const void *fdt = reinterpret_cast<const void *>(sim::last_handover().r1);
  // A different address together with the firmware's own node shows that the contents were copied
  // into the stub's tree.
  EXPECT_NE(fdt, static_cast<const void *>(tree));
  EXPECT_GE(qv::fdt_path_offset(fdt, "/memory@40000000"), 0);
  sim::keep_outstanding();
}

// A valid devicetree file for "dtb=".
std::vector<uint8_t> devicetree_file() {
  // The spare room is needed to add the node. Packing then lowers the total size in the header,
  // and the vector is cut to match, so the file's length equals the size its header states.
  std::vector<uint8_t> tree(512);
  EXPECT_EQ(qv::fdt_create_empty_tree(tree.data(), tree.size()), 0);
  EXPECT_GE(qv::fdt_add_subnode(tree.data(), 0, "from-file"), 0);
  EXPECT_EQ(qv::fdt_pack(tree.data()), 0);
  tree.resize(qv::fdt_totalsize(tree.data()));
  return tree;
}

TEST_F(firmware_test, DevicetreeFileAndInitrdReachTheKernel) {
  auto volume = install_fake_volume();
  volume->files[u"board.dtb"].data = devicetree_file();
  auto initrd = install_fake_initrd(pattern_bytes(6000, 3));
  sim::set_load_options(u"dtb=board.dtb");
  EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
  EXPECT_TRUE(printed("EFI stub: Using DTB from command line\r\n")) << sim::console_text();
  const void *fdt = reinterpret_cast<const void *>(sim::last_handover().r1);
  EXPECT_GE(qv::fdt_path_offset(fdt, "/from-file"), 0);
  int len = 0;
  const auto *start =
      static_cast<const uint8_t *>(chosen_property(fdt, "quorvel,initrd-start", &len));
  ASSERT_NE(start, nullptr);
  uint64_t address = 0;
  // Devicetree numbers are big-endian, so the most significant byte comes first: 00 00 00 00 48 00
  // 00 00 gives 0x48000000.
  for (int i = 0; i < 8; i++) address = (address << 8) | start[i];
  // Reads the memory at the address the kernel is given, so it checks the initrd's contents and
  // not just that the property exists.
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(address),
                                 reinterpret_cast<const uint8_t *>(address) + 6000),
            pattern_bytes(6000, 3));
  sim::keep_outstanding();
}

TEST_F(firmware_test, DevicetreeFileFailureIsPathB) {
  auto volume = install_fake_volume();
  sim::set_load_options(u"dtb=missing.dtb");
  // The volume holds no files, so opening this one fails. A devicetree named on the command line
  // is mandatory: the boot ends with the status of the open, whereas a failed initrd is only
  // reported.
  EXPECT_EQ(sim::run_entry(), EFI_NOT_FOUND);
  EXPECT_TRUE(
      printed("EFI stub: ERROR: Failed to open file: missing.dtb\r\n"
              "EFI stub: ERROR: Failed to load device tree!\r\n"))
      << sim::console_text();
  EXPECT_TRUE(held_besides_tables().empty());
  sim::keep_outstanding();
}

// Once the devicetree and exit step fails before ExitBootServices, the
// initrd, the devicetree files, the reserve and the command line go back,
// each once; nothing of the initrd stays, also when its transfer reported
// fewer bytes than its pages were taken for.
TEST_F(firmware_test, PathCReleasesEveryInputOnce) {
  for (const std::optional<UINTN> reported :
       {std::optional<UINTN>{}, std::optional<UINTN>{100}, std::optional<UINTN>{0}}) {
    SCOPED_TRACE(reported.value_or(10000));
    sim::reset();
    auto volume = install_fake_volume();
    volume->files[u"board.dtb"].data = devicetree_file();
    auto initrd = install_fake_initrd(pattern_bytes(10000, 3));
    initrd->transfer_reports = reported;
    sim::set_load_options(u"dtb=board.dtb");
    // Page allocations: the kernel, the file, the initrd; then the new tree's.
    sim::fail_call("AllocatePages", 4, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(sim::run_entry(), EFI_LOAD_ERROR);
    EXPECT_TRUE(held_besides_tables().empty());
    if (!reported) {
      EXPECT_EQ(sim::calls_named("FreePages").size(), 2u /* placement */ + 3u);
    }
    sim::keep_outstanding();
  }
}

// A "dtb=" file shorter than a devicetree header is no tree: nothing past its
// end is read for the header check.
TEST_F(firmware_test, DevicetreeFileShorterThanAHeaderIsRefused) {
  auto volume = install_fake_volume();
  std::vector<uint8_t> tree = devicetree_file();
  tree.resize(16);
  volume->files[u"short.dtb"].data = tree;
  sim::set_load_options(u"dtb=short.dtb");
  EXPECT_EQ(sim::run_entry(), EFI_LOAD_ERROR);
  EXPECT_TRUE(
      printed("EFI stub: ERROR: Device Tree header not valid!\r\n"
              "EFI stub: ERROR: Unable to construct new device tree.\r\n"
              "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"))
      << sim::console_text();
  EXPECT_TRUE(held_besides_tables().empty());
  sim::keep_outstanding();
}

// Descriptors of 44 and 52 bytes are only 4-byte aligned: the boot still
// places the kernel and hands over.
TEST_F(firmware_test, WordAlignedDescriptorSizesBoot) {
  for (const uint32_t size : {44u, 52u}) {
    SCOPED_TRACE(size);
    sim::setup s = sim::default_setup();
    s.descriptor_size = size;
    sim::reset(s);
    EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
    EXPECT_TRUE(sim::last_handover().entered);
    EXPECT_TRUE(sim::virtual_map_called());
    sim::keep_outstanding();
  }
}

// With Secure Boot enabled, or its state unreadable (no permission to load
// files then either), "dtb=" is ignored and no volume is opened.
TEST_F(firmware_test, SecureBootIgnoresDevicetreeFiles) {
  struct state_case {
    bool readable;
    const char *state_line;
  };
  for (const state_case c : {state_case{true, "EFI stub: UEFI Secure Boot is enabled.\r\n"},
                             state_case{false,
                                        "EFI stub: ERROR: Could not determine UEFI Secure "
                                        "Boot status.\r\n"}}) {
    SCOPED_TRACE(c.readable);
    sim::reset();
    auto volume = install_fake_volume();
    volume->files[u"board.dtb"].data = devicetree_file();
    if (c.readable) {
      sim::set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, {1});
    } else {
      sim::hook().get_variable = [](const CHAR16 *, const EFI_GUID *, uint32_t *, UINTN *,
                                    void *) -> EFI_STATUS { return EFI_DEVICE_ERROR; };
    }
    sim::set_load_options(u"dtb=board.dtb");
    EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
    EXPECT_TRUE(printed(std::string(c.state_line) +
                        "EFI stub: ERROR: Ignoring DTB from command line.\r\n"
                        "EFI stub: Generating empty DTB\r\n"))
        << sim::console_text();
    EXPECT_EQ(volume->volumes_opened, 0);
    sim::keep_outstanding();
  }
}

TEST_F(firmware_test, InitrdFailureOnlyPrints) {
  auto initrd = install_fake_initrd(pattern_bytes(100, 1));
  initrd->transfer_status = EFI_DEVICE_ERROR;
  // A failed transfer does not stop the boot. The kernel starts without an initrd, and the tree
  // must not name an address for one.
  EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
  EXPECT_TRUE(printed("EFI stub: ERROR: Failed to load initrd!\r\n"));
  int len = 0;
  EXPECT_EQ(chosen_property(reinterpret_cast<const void *>(sim::last_handover().r1),
                            "quorvel,initrd-start", &len),
            nullptr);
  sim::keep_outstanding();
}

TEST_F(firmware_test, NoinitrdAsksForNone) {
  auto initrd = install_fake_initrd(pattern_bytes(100, 1));
  sim::set_load_options(u"noinitrd");
  EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
  EXPECT_TRUE(initrd->paths.empty());
  // With noinitrd the flow does not even look for a device that offers an initrd, although one is
  // installed.
  EXPECT_TRUE(sim::calls_named("LocateDevicePath").empty());
  sim::keep_outstanding();
}

// A graphics output in a BGR mode, so that the flow publishes a framebuffer
// table.
struct fake_display {
  // An 800 by 600 mode with 800 pixels per scan line, so the lines have no padding.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {
      0, 800, 600, PixelBlueGreenRedReserved8BitPerColor, {0, 0, 0, 0}, 800};
  // The frame buffer takes 800 * 600 * 4 = 1,920,000 bytes. This member and protocol point at
  // their neighbours in the same object, so a copy of a fake_display would still refer to the
  // original.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode = {1, 0, &info, sizeof(info), 0x10000000, 800 * 600 * 4};
  // The three service pointers are null, so the flow has to get by with the current mode's data.
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol = {nullptr, nullptr, nullptr, &mode};
};

TEST_F(firmware_test, FramebufferTableStaysOnSuccessAndGoesOnFailure) {
  fake_display display;
  sim::install_protocol(sim::new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &display.protocol);
  EXPECT_EQ(sim::run_entry(), EFI_SUCCESS);
  EXPECT_NE(sim::config_table(framebuffer_info_table_guid), nullptr);
  sim::keep_outstanding();

  // Starts over with fresh firmware, so the protocol is installed again; display itself lives
  // through both boots.
  sim::reset();
  sim::install_protocol(sim::new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &display.protocol);
  sim::fail_call("AllocatePages", 2, EFI_OUT_OF_RESOURCES);  // the new tree's pages
  EXPECT_EQ(sim::run_entry(), EFI_LOAD_ERROR);
  EXPECT_EQ(sim::config_table(framebuffer_info_table_guid), nullptr);
  // The framebuffer table is not among the tables this helper excludes, so its memory must have
  // been freed as well as its entry removed.
  EXPECT_TRUE(held_besides_tables().empty());
  sim::keep_outstanding();
}

}  // namespace

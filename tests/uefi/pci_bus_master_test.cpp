// Stopping PCI bus masters on the simulated firmware, with PCI I/O instances
// that the tests build: a bus number, a class word and a command word each,
// and reads, writes or the location that can be made to fail.
#include "uefi/pci_bus_master.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/efi/efi_memory.h"
#include "uefi/efi/efi_pci_io.h"
#include "uefi/system_table.h"

namespace {

// Builds PCI functions in memory, installs them on the simulated firmware and checks what
// stop_pci_bus_mastering does to them. It is expected to walk the handles twice: first it
// disconnects drivers from functions that are neither on bus 0 nor VGA, then it clears the bus
// master bit of bridges on any bus. Disconnections are read from the firmware's call log, and
// configuration writes from a list that the fake protocol fills. That list and the functions must
// be emptied whenever a test resets the firmware for another case.
constexpr uint16_t class_vga = 0x0300;
// Shares the upper byte, the base class, with VGA and differs only in the subclass. Comparing the
// base class alone would spare this one as well.
constexpr uint16_t class_other_display = 0x0380;
constexpr uint16_t class_bridge = 0x0604;
constexpr uint16_t class_network = 0x0200;
constexpr uint16_t class_storage = 0x0104;

struct fake_function {
  // Must stay the first member: function_of turns the protocol pointer the stub passes back into a
  // pointer to the whole structure.
  EFI_PCI_IO_PROTOCOL protocol;
  const char *name;
  UINTN bus;
  uint16_t class_code;
  uint16_t command;
  // The four status fields start as zero, which is EFI_SUCCESS, so a new function works until a
  // test sets one of them.
  EFI_STATUS location_status;
  EFI_STATUS class_read_status;
  EFI_STATUS command_read_status;
  EFI_STATUS write_status;
  EFI_HANDLE handle;
};

// One Pci.Write that reached a function, with the number of firmware calls
// logged before it.
struct config_write {
  std::string name;
  uint32_t offset;
  uint16_t value;
  size_t calls_before;
};
// Global because the protocol's entries are plain function pointers and cannot carry a reference
// to the fixture.
std::vector<config_write> writes;

fake_function *function_of(EFI_PCI_IO_PROTOCOL *self) {
  return reinterpret_cast<fake_function *>(self);
}

// Reports a wrong access as a test failure and also lets the caller refuse it, since the fakes
// copy exactly two bytes whatever was asked for.
bool is_single_word(uint32_t width, UINTN count) {
  EXPECT_EQ(width, EfiPciIoWidthUint16);
  EXPECT_EQ(count, 1u);
  return width == EfiPciIoWidthUint16 && count == 1;
}

EFI_STATUS fake_read(EFI_PCI_IO_PROTOCOL *self, uint32_t width, uint32_t offset, UINTN count,
                     void *buffer) {
  fake_function *f = function_of(self);
  if (!is_single_word(width, count)) return EFI_INVALID_PARAMETER;
  uint16_t value;
  // The word at 0x0A holds the subclass and base class, the one at 0x04 the command register. A
  // read anywhere else fails the test.
  if (offset == 0x0A) {
    if (f->class_read_status != EFI_SUCCESS) return f->class_read_status;
    value = f->class_code;
  } else if (offset == 0x04) {
    if (f->command_read_status != EFI_SUCCESS) return f->command_read_status;
    value = f->command;
  } else {
    ADD_FAILURE() << "read of offset " << offset;
    return EFI_UNSUPPORTED;
  }
  std::memcpy(buffer, &value, sizeof(value));
  return EFI_SUCCESS;
}

EFI_STATUS fake_write(EFI_PCI_IO_PROTOCOL *self, uint32_t width, uint32_t offset, UINTN count,
                      void *buffer) {
  fake_function *f = function_of(self);
  if (!is_single_word(width, count)) return EFI_INVALID_PARAMETER;
  EXPECT_EQ(offset, 0x04u) << f->name;
  uint16_t value;
  std::memcpy(&value, buffer, sizeof(value));
  // Recorded before the scripted status is looked at, so the list holds attempts, including those
  // that fail. The log size taken here lets a test order writes against firmware calls.
  writes.push_back({f->name, offset, value, sim::calls().size()});
  if (f->write_status != EFI_SUCCESS) return f->write_status;
  // Reached only when the write succeeds; after a failed one the command keeps its old value, as
  // the tests expect.
  f->command = value;
  return EFI_SUCCESS;
}

EFI_STATUS fake_get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                             UINTN *function) {
  fake_function *f = function_of(self);
  if (f->location_status != EFI_SUCCESS) return f->location_status;
  *segment = 0;
  *bus = f->bus;
  *device = 3;
  *function = 0;
  return EFI_SUCCESS;
}

class PciBusMasterTest : public sim::firmware_test {
 protected:
  void SetUp() override {
    // The base class sets up the firmware before a test adds functions to it. The write list
    // outlives a single test and has to be emptied here.
    sim::firmware_test::SetUp();
    writes.clear();
  }

  // A function on a handle of its own, in the order the firmware lists them.
  fake_function &add(const char *name, UINTN bus, uint16_t class_code, uint16_t command) {
    // The new element is value-initialised, so whatever is not set below is zero. The returned
    // reference stays valid when more functions are added, because a deque does not move its
    // elements when it grows at the end.
    fake_function &f = functions.emplace_back();
    f.protocol.Pci.Read = fake_read;
    f.protocol.Pci.Write = fake_write;
    f.protocol.GetLocation = fake_get_location;
    f.name = name;
    f.bus = bus;
    f.class_code = class_code;
    f.command = command;
    f.handle = sim::new_handle();
    sim::install_protocol(f.handle, EFI_PCI_IO_PROTOCOL_GUID, &f.protocol);
    return f;
  }

  // Names of the functions DisconnectController was called for, in call order;
  // every call asks for all drivers and all children.
  std::vector<std::string> disconnected() {
    std::vector<std::string> names;
    for (const sim::call &c : sim::calls_named("DisconnectController")) {
      EXPECT_EQ(c.args[1], 0u);
      EXPECT_EQ(c.args[2], 0u);
      names.push_back(name_of(c.args[0]));
    }
    return names;
  }

  // Names in the order the writes were attempted, refused ones included.
  std::vector<std::string> written() {
    std::vector<std::string> names;
    for (const config_write &w : writes) names.push_back(w.name);
    return names;
  }

  std::string name_of(uint64_t handle) {
    for (const fake_function &f : functions) {
      if (reinterpret_cast<uintptr_t>(f.handle) == handle) return f.name;
    }
    // Returned instead of failing here, so a stray handle appears by this name in the list
    // comparison of the test.
    return "unknown handle";
  }

  // Stable addresses: the protocol instances are installed by address.
  std::deque<fake_function> functions;
};

std::string error_line(const char *text) {
  return std::string("EFI stub: ERROR: ") + text + "\r\n";
}

// An empty list of the same type for the conditional expressions that choose between one name and
// no name.
const std::vector<std::string> none;

// Each function stands for one rule. Bus 0 and VGA are spared the disconnection, while a bridge on
// bus 0 still loses its mastering. The bridge with 0xFFFB has every command bit except the bus
// master bit, 0x0004, so there is nothing to clear and no write is expected.
TEST_F(PciBusMasterTest, DriversAreStoppedOffBusZeroThenBridgesStopMastering) {
  add("bus 0 network", 0, class_network, 0x0007);
  add("bus 0 bridge", 0, class_bridge, 0x0107);
  add("vga", 1, class_vga, 0x0007);
  add("other display", 1, class_other_display, 0x0007);
  add("bridge off bus 0", 2, class_bridge, 0x0106);
  add("bridge not mastering", 3, class_bridge, 0xFFFB);
  add("storage", 1, class_storage, 0x0006);

  stop_pci_bus_mastering();

  EXPECT_EQ(disconnected(), (std::vector<std::string>{"other display", "bridge off bus 0",
                                                      "bridge not mastering", "storage"}));
  ASSERT_EQ(written(), (std::vector<std::string>{"bus 0 bridge", "bridge off bus 0"}));
  // 0x0107 without 0x0004 is 0x0103: the other bits of the command are written back as they were
  // read.
  EXPECT_EQ(writes[0].value, 0x0103);
  EXPECT_EQ(writes[1].value, 0x0102);
  EXPECT_EQ(functions[5].command, 0xFFFB);
  EXPECT_EQ(functions[6].command, 0x0006);  // only bridges are written
  EXPECT_EQ(functions[0].command, 0x0007);

  // Every disconnection comes before the first write.
  const std::vector<sim::call> &log = sim::calls();
  // Starts at the first call logged after the first write, so a disconnection mixed into the
  // second pass would be found.
  for (size_t i = writes[0].calls_before; i < log.size(); i++) {
    EXPECT_NE(log[i].name, "DisconnectController") << "call " << i;
  }
  EXPECT_EQ(sim::console_text(), "");
}

TEST_F(PciBusMasterTest, HandleBufferHoldsEveryHandleAndIsFreed) {
  add("a", 1, class_storage, 0x0006);
  add("b", 0, class_bridge, 0x0004);
  add("c", 2, class_network, 0x0006);

  stop_pci_bus_mastering();

  const std::vector<sim::call> locate = sim::calls_named("LocateHandle");
  // The first call, with no buffer, only learns the size; the second fills the buffer allocated in
  // between.
  ASSERT_EQ(locate.size(), 2u);
  for (const sim::call &c : locate) {
    EXPECT_EQ(c.args[0], ByProtocol);
    EXPECT_TRUE(guid_equal(c.guid, EFI_PCI_IO_PROTOCOL_GUID));
    EXPECT_EQ(c.args[2], 0u);
  }
  EXPECT_EQ(locate[0].status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(locate[0].args[4], 0u);
  EXPECT_EQ(locate[1].status, EFI_SUCCESS);

  const std::vector<sim::call> pool = sim::calls_named("AllocatePool");
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].args[0], EfiLoaderData);
  // Room for exactly the three handles added above.
  EXPECT_EQ(pool[0].args[1], 3 * sizeof(EFI_HANDLE));

  const std::vector<sim::call> freed = sim::calls_named("FreePool");
  ASSERT_EQ(freed.size(), 1u);
  // The freed address is the very buffer the second locate filled.
  EXPECT_EQ(freed[0].args[0], locate[1].args[4]);
  EXPECT_TRUE(sim::outstanding().empty());
}

// The firmware reports fewer handles on the second call than on the first:
// only those are walked.
EFI_STATUS (*firmware_locate_handle)(uint32_t, const EFI_GUID *, void *, UINTN *, EFI_HANDLE *);
int locate_handle_calls;

EFI_STATUS locate_two_handles_on_second_call(uint32_t search_type, const EFI_GUID *protocol,
                                             void *search_key, UINTN *buffer_size,
                                             EFI_HANDLE *buffer) {
  const EFI_STATUS status =
      firmware_locate_handle(search_type, protocol, search_key, buffer_size, buffer);
  // Only the reported size shrinks. The buffer still holds the third handle, so a walk based on
  // the size of the first call would reach it.
  if (++locate_handle_calls == 2 && status == EFI_SUCCESS) *buffer_size = 2 * sizeof(EFI_HANDLE);
  return status;
}

TEST_F(PciBusMasterTest, HandlesWalkedAreThoseTheSecondLocateReturned) {
  add("first", 1, class_bridge, 0x0006);
  add("second", 1, class_bridge, 0x0006);
  add("dropped", 1, class_bridge, 0x0006);
  EFI_BOOT_SERVICES *services = sim::system_table()->BootServices;
  // The real service is kept so that the replacement can pass each call on; both are set before
  // the code under test runs.
  firmware_locate_handle = services->LocateHandle;
  locate_handle_calls = 0;
  services->LocateHandle = locate_two_handles_on_second_call;

  stop_pci_bus_mastering();

  EXPECT_EQ(disconnected(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(written(), (std::vector<std::string>{"first", "second"}));
  // Two handles in each of two passes. The protocol is looked up again in the second pass.
  EXPECT_EQ(sim::calls_named("HandleProtocol").size(), 4u);
  EXPECT_EQ(functions[2].command, 0x0006);
  EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
}

TEST_F(PciBusMasterTest, SkippedChecksLeaveTheFunctionAlone) {
  struct Case {
    const char *what;
    const char *failing_call;  // scripted to fail, or null
    int failing_nth;
    // A pointer to the status field to set, so one loop can cover failures inside the fake
    // function as well as failures of firmware calls.
    EFI_STATUS fake_function::*failing_field;  // or null
    bool disconnected;
    bool written;
  };
  // With a single function each pass looks up the protocol once, so the failing call number
  // selects the pass. An unreadable class stops both passes, because the first needs it to spare
  // VGA and the second to recognise a bridge. A failed DisconnectController still counts as
  // called, and the write follows all the same.
  const Case cases[] = {
      {"HandleProtocol fails in the first pass", "HandleProtocol", 1, nullptr, false, true},
      {"HandleProtocol fails in the second pass", "HandleProtocol", 2, nullptr, true, false},
      {"location unknown: the second pass does not need it", nullptr, 0,
       &fake_function::location_status, false, true},
      {"class unreadable", nullptr, 0, &fake_function::class_read_status, false, false},
      {"command unreadable", nullptr, 0, &fake_function::command_read_status, true, false},
      {"DisconnectController fails", "DisconnectController", 1, nullptr, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    writes.clear();
    // Done after the reset, since until then the firmware holds the addresses of the installed
    // protocols.
    functions.clear();
    fake_function &bridge = add("bridge", 1, class_bridge, 0x0007);
    if (c.failing_call != nullptr) sim::fail_call(c.failing_call, c.failing_nth, EFI_DEVICE_ERROR);
    if (c.failing_field != nullptr) bridge.*c.failing_field = EFI_DEVICE_ERROR;

    stop_pci_bus_mastering();

    EXPECT_EQ(disconnected(), c.disconnected ? std::vector<std::string>{"bridge"} : none);
    EXPECT_EQ(written(), c.written ? std::vector<std::string>{"bridge"} : none);
    // 0x0007 without the bus master bit is 0x0003; a bridge that was skipped keeps the bit.
    EXPECT_EQ(bridge.command, c.written ? 0x0003 : 0x0007);
    // None of these failures prints anything, in contrast to a failed write.
    EXPECT_EQ(sim::console_text(), "");
    // The handle buffer is freed once, even when a step in either pass was skipped.
    EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
    sim::check_ledger();
  }
}

TEST_F(PciBusMasterTest, FailedWriteIsReportedOnceAndOtherBridgesAreStillStopped) {
  fake_function &stuck = add("stuck", 0, class_bridge, 0x0007);
  stuck.write_status = EFI_DEVICE_ERROR;
  add("next", 0, class_bridge, 0x0007);

  stop_pci_bus_mastering();

  // The second name shows that the walk goes on after the failed write.
  EXPECT_EQ(written(), (std::vector<std::string>{"stuck", "next"}));
  EXPECT_EQ(functions[0].command, 0x0007);
  EXPECT_EQ(functions[1].command, 0x0003);
  // The whole console text is compared, so a second message for the same failure would not pass.
  EXPECT_EQ(sim::console_text(), error_line("Failed to disable PCI busmastering"));
}

TEST_F(PciBusMasterTest, WithoutHandlesOrWithoutALocateNothingIsTaken) {
  struct Case {
    const char *what;
    bool device;
    EFI_STATUS first_locate;  // scripted, or EFI_SUCCESS for the firmware's own
    bool scripted;
    std::string console;
  };
  // EFI_NOT_FOUND, whether scripted or the firmware's own, means there are no devices and prints
  // nothing. A success on the size query leaves nothing to fetch and is silent too. The other
  // statuses print an error. In every case the function ends after the first locate.
  const Case cases[] = {
      {"no PCI I/O handle", false, EFI_SUCCESS, false, ""},
      {"nothing to list", true, EFI_SUCCESS, true, ""},
      {"not found", true, EFI_NOT_FOUND, true, ""},
      {"locate fails", true, EFI_INVALID_PARAMETER, true,
       error_line("Failed to locate PCI I/O handles'")},
      {"locate breaks", true, EFI_DEVICE_ERROR, true,
       error_line("Failed to locate PCI I/O handles'")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    writes.clear();
    functions.clear();
    if (c.device) add("bridge", 1, class_bridge, 0x0007);
    // A scripted EFI_SUCCESS also replaces the firmware's answer, so the size query succeeds
    // although a device is installed.
    if (c.scripted) sim::fail_call("LocateHandle", 1, c.first_locate);

    stop_pci_bus_mastering();

    const std::vector<sim::call> locate = sim::calls_named("LocateHandle");
    ASSERT_EQ(locate.size(), 1u);
    if (!c.scripted) {
      EXPECT_EQ(locate[0].status, EFI_NOT_FOUND);
    }
    EXPECT_EQ(sim::console_text(), c.console);
    EXPECT_TRUE(sim::calls_named("AllocatePool").empty());
    EXPECT_TRUE(sim::calls_named("DisconnectController").empty());
    EXPECT_TRUE(writes.empty());
    sim::check_ledger();
  }
}

TEST_F(PciBusMasterTest, NoHandleBufferNoWalk) {
  add("bridge", 1, class_bridge, 0x0007);
  sim::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);

  stop_pci_bus_mastering();

  EXPECT_EQ(sim::console_text(), error_line("Failed to allocate memory for 'pci_handle'"));
  EXPECT_EQ(sim::calls_named("LocateHandle").size(), 1u);
  // Nothing was allocated, so there is nothing to free, and without a buffer the second locate is
  // not made either.
  EXPECT_TRUE(sim::calls_named("FreePool").empty());
  EXPECT_TRUE(sim::calls_named("DisconnectController").empty());
  EXPECT_TRUE(writes.empty());
}

TEST_F(PciBusMasterTest, FailedSecondLocateFreesTheBuffer) {
  add("bridge", 1, class_bridge, 0x0007);
  // The first locate still reports a size, so the buffer already exists when this failure arrives
  // and has to be released on the error path.
  sim::fail_call("LocateHandle", 2, EFI_DEVICE_ERROR);

  stop_pci_bus_mastering();

  EXPECT_EQ(sim::console_text(), error_line("Failed to locate PCI I/O handles'"));
  EXPECT_EQ(sim::calls_named("FreePool").size(), 1u);
  EXPECT_TRUE(sim::outstanding().empty());
  // No handle was looked at: the contents of the buffer count only after a successful locate.
  EXPECT_TRUE(sim::calls_named("HandleProtocol").empty());
  EXPECT_TRUE(writes.empty());
}

}  // namespace

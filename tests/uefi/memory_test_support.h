// Helpers for the tests of the stub's memory operations: a firmware whose
// GetMemoryMap answers with a map the test writes, and the addresses that
// AllocatePages was asked for.
#pragma once

#include <cstring>
#include <vector>

#include "tests/uefi/sim/firmware.h"
#include "uefi/system_table.h"

namespace memory_test {

// Starts a fresh firmware with the given setup and points the stub at it.
inline void use_firmware(const sim::setup &s) { sim::reset(s); }

inline sim::setup setup_with(std::vector<sim::region> map, uint32_t descriptor_size = 48) {
  sim::setup s = sim::default_setup();
  s.map = std::move(map);
  s.descriptor_size = descriptor_size;
  return s;
}

// A map that GetMemoryMap reports instead of the simulated one: descriptors
// at descriptor_size bytes each, or EFI_BUFFER_TOO_SMALL with the size needed.
struct scripted_map {
  std::vector<sim::region> regions;
  uint32_t descriptor_size = 48;
  UINTN key = 0x5a5a;
  uint32_t version = 1;
};

inline void report_map(scripted_map &m) {
  sim::hook().get_memory_map = [&m](UINTN *size, EFI_MEMORY_DESCRIPTOR *buffer, UINTN *key,
                                    UINTN *desc_size, uint32_t *version) -> EFI_STATUS {
    const UINTN needed = m.regions.size() * m.descriptor_size;
    *desc_size = m.descriptor_size;
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto *bytes = reinterpret_cast<uint8_t *>(buffer);
    std::memset(bytes, 0, needed);
    for (size_t i = 0; i < m.regions.size(); i++) {
      const sim::region &r = m.regions[i];
      EFI_MEMORY_DESCRIPTOR d = {};
      d.Type = r.type;
      d.PhysicalStart = r.start;
      d.VirtualStart = r.virtual_start;
      d.NumberOfPages = r.pages;
      d.Attribute = r.attribute;
      std::memcpy(bytes + i * m.descriptor_size, &d, sizeof(d));
    }
    *size = needed;
    *key = m.key;
    *version = m.version;
    return EFI_SUCCESS;
  };
}

// The address each AllocatePages call was given, in call order.
inline std::vector<uint64_t> requested_addresses() {
  std::vector<uint64_t> addresses;
  for (const sim::call &c : sim::calls_named("AllocatePages")) addresses.push_back(c.inputs[0]);
  return addresses;
}

// Free conventional memory listed last and lying highest, where the firmware
// takes the pages of pool blocks: the regions a test lists before it stay
// whole for the allocations under test.
constexpr sim::region pool_room = {EfiConventionalMemory, 0xB0000000, 256};

constexpr uint64_t mib = 0x100000;

}  // namespace memory_test

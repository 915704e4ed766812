// Host definitions of the processor-register reads: the simulated processor
// state of the firmware under test.
#include <gtest/gtest.h>

#include "tests/uefi/sim/firmware_internal.h"
#include "uefi/cpu_registers.h"

namespace {

constexpr uint32_t cpsr_mode_mask = 0x1F;
constexpr uint32_t cpsr_mode_hyp = 0x1A;

}  // namespace

namespace sim {

cpu_state &cpu() { return detail::fw().cpu; }

}  // namespace sim

uint32_t read_cpsr() { return sim::cpu().cpsr; }

uint32_t read_sctlr() { return sim::cpu().sctlr; }

uint32_t read_hsctlr() {
  if ((sim::cpu().cpsr & cpsr_mode_mask) != cpsr_mode_hyp) {
    ADD_FAILURE() << "HSCTLR read in mode " << (sim::cpu().cpsr & cpsr_mode_mask)
                  << ": an undefined instruction outside HYP mode";
  }
  return sim::cpu().hsctlr;
}

uint32_t read_id_mmfr0() { return sim::cpu().id_mmfr0; }

#include "uefi/cpu_registers.h"

#include "boot/arm.h"

uint32_t read_cpsr() {
  uint32_t value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}

uint32_t read_sctlr() {
  uint32_t value;
  asm volatile(CP15_READ(CP15_SCTLR) : "=r"(value));
  return value;
}

uint32_t read_hsctlr() {
  uint32_t value;
  asm volatile(CP15_READ(CP15_HSCTLR) : "=r"(value));
  return value;
}

uint32_t read_id_mmfr0() {
  uint32_t value;
  asm volatile(CP15_READ(CP15_ID_MMFR0) : "=r"(value));
  return value;
}

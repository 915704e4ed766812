// The processor registers that the stub reads to report and record the mode
// the firmware runs it in. The stub never writes them. Host tests provide
// their own definitions.
#pragma once

#include "common/freestanding.h"

uint32_t read_cpsr();
uint32_t read_sctlr();
// Only readable in HYP mode: an undefined instruction elsewhere.
uint32_t read_hsctlr();
uint32_t read_id_mmfr0();

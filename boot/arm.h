// Processor definitions shared by the assembly and the C++ of the boot image:
// processor modes and status bits, system-register bits, and accessor macros
// named after the CP15 registers. Each value is defined once, here.
#pragma once

// Processor modes (CPSR/SPSR bits 4:0).
#define PSR_MODE_MASK 0x1F
#define PSR_MODE_USR 0x10
#define PSR_MODE_FIQ 0x11
#define PSR_MODE_IRQ 0x12
#define PSR_MODE_SVC 0x13
#define PSR_MODE_MON 0x16
#define PSR_MODE_ABT 0x17
#define PSR_MODE_HYP 0x1A
#define PSR_MODE_UND 0x1B
#define PSR_MODE_SYS 0x1F

// Status bits.
#define PSR_T_BIT (1 << 5)
#define PSR_F_BIT (1 << 6)
#define PSR_I_BIT (1 << 7)
#define PSR_A_BIT (1 << 8)

// SCTLR bits.
#define SCTLR_M_BIT (1 << 0)
#define SCTLR_A_BIT (1 << 1)
#define SCTLR_C_BIT (1 << 2)
#define SCTLR_W_BIT (1 << 3)
#define SCTLR_CP15BEN_BIT (1 << 5)
#define SCTLR_ITD_BIT (1 << 7)
#define SCTLR_SED_BIT (1 << 8)
#define SCTLR_I_BIT (1 << 12)
#define SCTLR_RR_BIT (1 << 14)
#define SCTLR_WXN_BIT (1 << 19)
#define SCTLR_UWXN_BIT (1 << 20)
#define SCTLR_U_BIT (1 << 22)
#define SCTLR_TRE_BIT (1 << 28)

// HSCTLR bits.
#define HSCTLR_M_BIT (1 << 0)
#define HSCTLR_C_BIT (1 << 2)
#define HSCTLR_TE_BIT (1 << 30)

// ARM semihosting from A32 state: operation in r0, supervisor call 0x123456.
#define SEMIHOSTING_SVC 0x123456
#define SEMIHOSTING_ENTER_SVC 0x17

#if defined(__ASSEMBLER__)

// func name / endfunc name: a routine in its own section .text.<section>.
.macro func name, section=text
        .section .text.\section, "ax", %progbits
        .global \name
        .type \name, %function
\name:
.endm

.macro endfunc name
        .size \name, . - \name
.endm

// CP15 accessors: read_<reg> rd / write_<reg> rs.
.macro cp15_accessor name, opc1, crn, crm, opc2
.macro read_\name reg
        mrc p15, \opc1, \reg, \crn, \crm, \opc2
.endm
.macro write_\name reg
        mcr p15, \opc1, \reg, \crn, \crm, \opc2
.endm
.endm

        cp15_accessor midr, 0, c0, c0, 0
        cp15_accessor ctr, 0, c0, c0, 1
        cp15_accessor mpidr, 0, c0, c0, 5
        cp15_accessor id_pfr1, 0, c0, c1, 1
        cp15_accessor id_mmfr0, 0, c0, c1, 4
        cp15_accessor id_mmfr1, 0, c0, c1, 5
        cp15_accessor sctlr, 0, c1, c0, 0
        cp15_accessor ttbr0, 0, c2, c0, 0
        cp15_accessor ttbcr, 0, c2, c0, 2
        cp15_accessor dacr, 0, c3, c0, 0
        cp15_accessor vpidr, 4, c0, c0, 0
        cp15_accessor vmpidr, 4, c0, c0, 5
        cp15_accessor hsctlr, 4, c1, c0, 0
        cp15_accessor hcr, 4, c1, c1, 0
        cp15_accessor hdcr, 4, c1, c1, 1
        cp15_accessor hcptr, 4, c1, c1, 2
        cp15_accessor hstr, 4, c1, c1, 3
        cp15_accessor hvbar, 4, c12, c0, 0
        cp15_accessor icc_hsre, 4, c12, c9, 5
        cp15_accessor ich_hcr, 4, c12, c11, 0

#endif

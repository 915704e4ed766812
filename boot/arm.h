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
// Bit 4 is P (32-bit exception handlers) on ARMv4 and reads as one later.
#define SCTLR_P_BIT (1 << 4)
// Bit 5 is D (32-bit data addresses) before ARMv7, CP15BEN from ARMv7 on.
#define SCTLR_CP15BEN_BIT (1 << 5)
#define SCTLR_ITD_BIT (1 << 7)
#define SCTLR_SED_BIT (1 << 8)
#define SCTLR_I_BIT (1 << 12)
#define SCTLR_RR_BIT (1 << 14)
#define SCTLR_WXN_BIT (1 << 19)
#define SCTLR_UWXN_BIT (1 << 20)
#define SCTLR_U_BIT (1 << 22)
#define SCTLR_TRE_BIT (1 << 28)

// CTR (cache type register). ARMv7 format: DminLine, log2 of the smallest
// data-cache line in words.
#define CTR_DMINLINE_SHIFT 16
#define CTR_DMINLINE_MASK (0xF << CTR_DMINLINE_SHIFT)
// Pre-ARMv7 format: data-cache size, its M bit (size times 1.5) and line length.
#define CTR_DSIZE_SHIFT 18
#define CTR_DSIZE_MASK (0x7 << CTR_DSIZE_SHIFT)
#define CTR_DM_BIT (1 << 14)
#define CTR_DLEN_SHIFT 12
#define CTR_DLEN_MASK (0x3 << CTR_DLEN_SHIFT)

// ID_MMFR0: VMSA support (0: no MMU).
#define ID_MMFR0_VMSA_MASK 0xF
// ID_MMFR1: maintenance of the whole level 1 Harvard cache (0: by address only).
#define ID_MMFR1_L1_HARVARD_SHIFT 16
#define ID_MMFR1_L1_HARVARD_MASK (0xF << ID_MMFR1_L1_HARVARD_SHIFT)
// ID_PFR1: GIC CPU interface system registers (0: memory-mapped only).
#define ID_PFR1_GIC_SHIFT 28
#define ID_PFR1_GIC_MASK 0xF0000000

// TTBCR: long descriptors, walks through TTBR0 disabled, TTBR0/TTBR1 split.
#define TTBCR_EAE_BIT 0x80000000
#define TTBCR_PD0_BIT (1 << 4)
#define TTBCR_N_MASK 0x7

// DACR: two bits per domain, 0b01 client (permissions checked), 0b11 manager.
#define DACR_ALL_MANAGER 0xFFFFFFFF
#define DACR_D0_CLIENT_REST_MANAGER 0xFFFFFFFD

// Short-descriptor first-level section entry.
#define SECTION_SHIFT 20
#define SECTION_SIZE (1 << SECTION_SHIFT)
#define SECTION_TYPE 0x2
#define SECTION_B_BIT (1 << 2)
#define SECTION_C_BIT (1 << 3)
// Execute-never in the ARMv7 format; must be one in the ARMv4/v5 format.
#define SECTION_XN_BIT (1 << 4)
#define SECTION_AP_FULL (0x3 << 10)
// Attributes of cacheable entries: bit 4 set in the classic format, where it
// must be one; clear for ARMv7, where it would forbid execution.
#define SECTION_ATTR_CLASSIC (SECTION_XN_BIT | SECTION_C_BIT | SECTION_B_BIT | SECTION_TYPE)
#define SECTION_ATTR_V7 (SECTION_C_BIT | SECTION_B_BIT | SECTION_TYPE)
// Entry for memory outside the cacheable window: uncached, unbuffered, XN.
#define SECTION_UNCACHED (SECTION_AP_FULL | SECTION_XN_BIT | SECTION_TYPE)

// Section table: 4096 entries, 16 KiB aligned, ending at or below the kernel
// destination. Cacheable window: 256 sections from the table base rounded
// down to 256 KiB and then up to 1 MiB; none when the rounded-down start lies
// in the last 256 MiB.
#define SECTION_TABLE_SIZE 0x4000
#define SECTION_TABLE_SHIFT 14
#define CACHEABLE_WINDOW_SHIFT 18
#define CACHEABLE_WINDOW_SIZE 0x10000000
#define CACHEABLE_WINDOW_LIMIT 0xF0000000

// Protection unit (processors without an MMU): region registers (enable bit,
// size field 0b11111 = 4 GiB at base 0), one bit per region in the cacheable
// and bufferable registers, two access bits per region.
#define PU_REGION_ENABLE_BIT (1 << 0)
#define PU_REGION_SIZE_SHIFT 1
#define PU_REGION_SIZE_4G (0x1F << PU_REGION_SIZE_SHIFT)
#define PU_REGION7_BIT (1 << 7)
#define PU_AP_REGION7_FULL (0x3 << 14)

// HSCTLR bits.
#define HSCTLR_M_BIT (1 << 0)
#define HSCTLR_C_BIT (1 << 2)
#define HSCTLR_TE_BIT (1 << 30)

// HDCR: HPMN, the number of performance counters left to the lower modes.
#define HDCR_HPMN_MASK 0x1F

// ICC_HSRE: system-register interface enable, and lower-mode access to ICC_SRE.
#define ICC_HSRE_SRE_BIT (1 << 0)
#define ICC_HSRE_ENABLE_BIT (1 << 3)

// Hypervisor calls of hyp_call_dispatch: function number in r0, argument in r1.
#define HYP_CALL_SET_VECTOR_BASE 0
#define HYP_CALL_JUMP 1
// r0 after a call with any other function number (hyp_call_unknown).
#define HYP_CALL_UNKNOWN 0x0BADCA11

// ARM semihosting from A32 state: operation in r0, supervisor call 0x123456.
#define SEMIHOSTING_SVC 0x123456
#define SEMIHOSTING_ENTER_SVC 0x17

// CP15 registers: opc1, CRn, CRm and opc2 of their mrc and mcr encodings, for
// the read_<reg> / write_<reg> macros of the assembly and CP15_READ in C++.
#define CP15_MIDR 0, c0, c0, 0
#define CP15_CTR 0, c0, c0, 1
#define CP15_MPIDR 0, c0, c0, 5
#define CP15_ID_PFR1 0, c0, c1, 1
#define CP15_ID_MMFR0 0, c0, c1, 4
#define CP15_ID_MMFR1 0, c0, c1, 5
#define CP15_SCTLR 0, c1, c0, 0
#define CP15_TTBR0 0, c2, c0, 0
#define CP15_TTBCR 0, c2, c0, 2
#define CP15_DACR 0, c3, c0, 0
#define CP15_VPIDR 4, c0, c0, 0
#define CP15_VMPIDR 4, c0, c0, 5
#define CP15_HSCTLR 4, c1, c0, 0
#define CP15_HCR 4, c1, c1, 0
#define CP15_HDCR 4, c1, c1, 1
#define CP15_HCPTR 4, c1, c1, 2
#define CP15_HSTR 4, c1, c1, 3
#define CP15_HVBAR 4, c12, c0, 0
#define CP15_ICC_HSRE 4, c12, c9, 5
#define CP15_ICH_HCR 4, c12, c11, 0
// Protection unit: cacheable (data, instruction), bufferable, access
// permissions (data, instruction), region 7 (data or unified, instruction).
#define CP15_PU_DCACHEABLE 0, c2, c0, 0
#define CP15_PU_ICACHEABLE 0, c2, c0, 1
#define CP15_PU_BUFFERABLE 0, c3, c0, 0
#define CP15_PU_DACCESS 0, c5, c0, 0
#define CP15_PU_IACCESS 0, c5, c0, 1
#define CP15_PU_DREGION7 0, c6, c7, 0
#define CP15_PU_IREGION7 0, c6, c7, 1

// C++: the text of an mrc that reads register reg into operand %0, as in
// asm volatile(CP15_READ(CP15_SCTLR) : "=r"(value)).
#define CP15_READ(reg) CP15_MRC_TEXT(reg)
#define CP15_MRC_TEXT(opc1, crn, crm, opc2) "mrc p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2

#if defined(__ASSEMBLER__)
// GNU assembler syntax, which clang-format does not know.
// clang-format off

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

        cp15_accessor midr, CP15_MIDR
        cp15_accessor ctr, CP15_CTR
        cp15_accessor mpidr, CP15_MPIDR
        cp15_accessor id_pfr1, CP15_ID_PFR1
        cp15_accessor id_mmfr0, CP15_ID_MMFR0
        cp15_accessor id_mmfr1, CP15_ID_MMFR1
        cp15_accessor sctlr, CP15_SCTLR
        cp15_accessor ttbr0, CP15_TTBR0
        cp15_accessor ttbcr, CP15_TTBCR
        cp15_accessor dacr, CP15_DACR
        cp15_accessor vpidr, CP15_VPIDR
        cp15_accessor vmpidr, CP15_VMPIDR
        cp15_accessor hsctlr, CP15_HSCTLR
        cp15_accessor hcr, CP15_HCR
        cp15_accessor hdcr, CP15_HDCR
        cp15_accessor hcptr, CP15_HCPTR
        cp15_accessor hstr, CP15_HSTR
        cp15_accessor hvbar, CP15_HVBAR
        cp15_accessor icc_hsre, CP15_ICC_HSRE
        cp15_accessor ich_hcr, CP15_ICH_HCR

        // Protection unit.
        cp15_accessor pu_dcacheable, CP15_PU_DCACHEABLE
        cp15_accessor pu_icacheable, CP15_PU_ICACHEABLE
        cp15_accessor pu_bufferable, CP15_PU_BUFFERABLE
        cp15_accessor pu_daccess, CP15_PU_DACCESS
        cp15_accessor pu_iaccess, CP15_PU_IACCESS
        cp15_accessor pu_dregion7, CP15_PU_DREGION7
        cp15_accessor pu_iregion7, CP15_PU_IREGION7

// Cache, TLB and barrier operations: <op> rs [, cond]. The register is the
// address for the by-address and by-index operations and should be zero for
// the others.
.macro cp15_operation name, crn, crm, opc2
.macro \name reg, cond
        mcr\cond p15, 0, \reg, \crn, \crm, \opc2
.endm
.endm

        cp15_operation ucache_invalidate_all, c7, c0, 0
        cp15_operation iciallu, c7, c5, 0
        cp15_operation cp15_isb, c7, c5, 4
        cp15_operation bpiall, c7, c5, 6
        cp15_operation dcache_invalidate_all, c7, c6, 0
        cp15_operation caches_invalidate_all, c7, c7, 0
        // Drains the write buffer before ARMv6; DSB on ARMv6 and ARMv7.
        cp15_operation cp15_dsb, c7, c10, 4
        cp15_operation dcache_clean_invalidate_all, c7, c14, 0
        cp15_operation dccimvac, c7, c14, 1
        // Data-cache entry by segment and index (set/way).
        cp15_operation dccisw, c7, c14, 2
        cp15_operation ucache_clean_invalidate_all, c7, c15, 0
        cp15_operation tlbiall, c8, c7, 0

// Test, clean and invalidate one dirty data-cache line; Z set once none is left.
.macro dcache_test_clean_invalidate
        mrc p15, 0, r15, c7, c14, 3
.endm

// clang-format on
#endif

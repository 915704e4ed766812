// Processor-specific cache and MMU handling: the processor table keyed by the
// main ID register, the three entry operations that look it up, and the
// caches-on, caches-off and clean routines of its rows.
//
// Register contract of the entry operations and of every routine:
//   r4   kernel destination; bit 0 is the caches-deferred flag, which only the
//        clean routines look at
//   r0   clean_caches: start of the range
//   r11  clean_caches: end of the range (exclusive), copied from r1
//   r3   slot offset for the dispatcher: 8 caches on, 12 caches off, 16 clean
//   r9   MIDR, left by the dispatcher for the routine
//   lr   return address into the entry code; routines return there directly
// Every entry operation leaves r4, r5, r7, r8 and sp unchanged, clean_caches
// and disable_caches also r6; they may change r0-r3, r9-r12 and the flags, the
// caches-on routines also r6. No stack, no globals, no memory written but the
// section table; everything is reached relative to the code.
//
// The caches-on routines lie in .text.caches_on, before the dispatch code;
// the dispatch code, the table and the caches-off and clean routines follow
// each other in .text.processor_dispatch, which the UEFI road cleans as one
// range together with the hand-over code behind it. Everything reached on an
// older processor uses ARMv4 instructions only: barriers are CP15 operations.

#include "boot/arm.h"

// Slot offsets within a table row.
#define SLOT_CACHES_ON 8
#define SLOT_CACHES_OFF 12
#define SLOT_CLEAN 16
#define ROW_SIZE 20

// ---------------------------------------------------------------------------
// Caches-on routines
// ---------------------------------------------------------------------------

// regions_on_unified: protection unit with one set of region registers and a
// unified cache (ARM740T): region 7 covers 4 GiB, cacheable, bufferable, full
// access; cache and write buffer on.
// In: nothing. Clobbers r0. No stack.
func regions_on_unified, caches_on
        mov     r0, #PU_REGION_SIZE_4G | PU_REGION_ENABLE_BIT
        write_pu_dregion7 r0
        mov     r0, #PU_REGION7_BIT
        write_pu_dcacheable r0
        write_pu_bufferable r0
        mov     r0, #PU_AP_REGION7_FULL
        write_pu_daccess r0
        mov     r0, #0
        ucache_invalidate_all r0
        read_sctlr r0
        orr     r0, r0, #SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT
        write_sctlr r0
        mov     r0, #0
        ucache_invalidate_all r0          // drop what was fetched while it was off
        mov     pc, lr
endfunc regions_on_unified

// regions_on_full: protection unit with separate data and instruction region
// registers (ARM940T, ARM946E-S): region 7 covers 4 GiB, cacheable,
// bufferable, full access; both caches and the write buffer on.
// In: nothing. Clobbers r0. No stack.
func regions_on_full, caches_on
        mov     r0, #PU_REGION_SIZE_4G | PU_REGION_ENABLE_BIT
        write_pu_dregion7 r0
        write_pu_iregion7 r0
        mov     r0, #PU_REGION7_BIT
        write_pu_dcacheable r0
        write_pu_icacheable r0
        write_pu_bufferable r0
        mov     r0, #PU_AP_REGION7_FULL
        write_pu_iaccess r0
        write_pu_daccess r0
        mov     r0, #0
        cp15_dsb r0
        iciallu r0
        dcache_invalidate_all r0
        read_sctlr r0
        orr     r0, r0, #SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_CP15BEN_BIT
        orr     r0, r0, #SCTLR_I_BIT
        write_sctlr r0
        mov     r0, #0
        iciallu r0
        dcache_invalidate_all r0
        mov     pc, lr
endfunc regions_on_full

// sections_on_v6: ARMv6 (ARM1136, ARM1176): alignment checks off and the
// unaligned access model on, then as sections_on_classic.
// In: r4 kernel destination. Clobbers r0-r3, r6, r9-r12. No stack.
func sections_on_v6, caches_on
        read_sctlr r0
        bic     r0, r0, #SCTLR_A_BIT
        orr     r0, r0, #SCTLR_U_BIT
        write_sctlr r0
        // falls through into sections_on_classic
endfunc sections_on_v6

// sections_on_classic: identity map in sections, MMU, caches and write buffer
// on, round-robin replacement (ARMv4 to ARMv6).
// In: r4 kernel destination. Clobbers r0-r3, r6, r9-r12. No stack.
func sections_on_classic, caches_on
        mov     r9, lr                    // no stack: the return address waits in r9
        mov     r6, #SECTION_ATTR_CLASSIC
        bl      build_section_table
        mov     r0, #0
        cp15_dsb r0                       // the table is in memory before the walks
        tlbiall r0
        read_sctlr r0
        orr     r0, r0, #SCTLR_I_BIT | SCTLR_RR_BIT
        orr     r0, r0, #SCTLR_P_BIT | SCTLR_CP15BEN_BIT
        bl      mmu_enable_common
        mov     r0, #0
        tlbiall r0
        mov     pc, r9
endfunc sections_on_classic

// sections_on_invalidate_first: as sections_on_classic, but both caches are
// invalidated first and only the instruction-cache bit is added (FA526).
// In: r4 kernel destination. Clobbers r0-r3, r6, r9-r12. No stack.
func sections_on_invalidate_first, caches_on
        mov     r9, lr                    // no stack: the return address waits in r9
        mov     r6, #SECTION_ATTR_CLASSIC
        bl      build_section_table
        mov     r0, #0
        caches_invalidate_all r0
        cp15_dsb r0
        tlbiall r0
        read_sctlr r0
        orr     r0, r0, #SCTLR_I_BIT
        bl      mmu_enable_common
        mov     r0, #0
        tlbiall r0
        mov     pc, r9
endfunc sections_on_invalidate_first

// sections_on_v7: ARMv7 and later. With a VMSA: identity map in sections,
// short descriptors through TTBR0, MMU on. With or without it: caches and
// write buffer on, TEX remap and alignment checks off, unaligned access on.
// In: r4 kernel destination. Clobbers r0-r3, r6, r9-r12. No stack.
func sections_on_v7, caches_on
        mov     r9, lr                    // no stack: the return address waits in r9
        read_sctlr r0
        tst     r0, #SCTLR_CP15BEN_BIT    // the CP15 barriers below need it
        bne     1f
        orr     r0, r0, #SCTLR_CP15BEN_BIT
        write_sctlr r0
        cp15_isb r0
1:
        read_id_mmfr0 r6
        ands    r6, r6, #ID_MMFR0_VMSA_MASK
        movne   r6, #SECTION_ATTR_V7      // r6: table attributes, or 0 without an MMU
        blne    build_section_table
        mov     r0, #0
        cp15_dsb r0
        cmp     r6, #0
        beq     1f
        tlbiall r0
1:
        read_sctlr r0
        bic     r0, r0, #SCTLR_TRE_BIT
        orr     r0, r0, #SCTLR_I_BIT | SCTLR_RR_BIT
        orr     r0, r0, #SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_P_BIT | SCTLR_CP15BEN_BIT
        bic     r0, r0, #SCTLR_A_BIT
        orr     r0, r0, #SCTLR_U_BIT
        cmp     r6, #0
        beq     sections_on_v7_enable
        orr     r0, r0, #SCTLR_M_BIT
        write_ttbr0 r3
        mov     r1, #DACR_D0_CLIENT_REST_MANAGER   // assembled as mvn
        write_dacr r1
        read_ttbcr r1
        bic     r1, r1, #TTBCR_EAE_BIT
        bic     r1, r1, #TTBCR_PD0_BIT | TTBCR_N_MASK
        write_ttbcr r1
sections_on_v7_enable:
        mov     r1, #0
        cp15_isb r1
        write_sctlr r0
        read_sctlr r0
        cp15_isb r1
        mov     pc, r9
endfunc sections_on_v7

// build_section_table: writes the 4096-entry identity map just below the
// kernel destination. Sections in the cacheable window get
// (n << 20) | 0xC02 | attributes, all others (n << 20) | 0xC12; the section
// of this code and the one above it (when there is one) get
// (n << 20) | 0xC04 | attributes.
// In: r4 kernel destination (bit 0 clear), r6 attributes.
// Out: r3 table base. Clobbers r0-r2, r10-r12. r6 and r9 kept. No stack.
func build_section_table, caches_on
        sub     r3, r4, #SECTION_TABLE_SIZE
        mov     r3, r3, lsr #SECTION_TABLE_SHIFT
        mov     r3, r3, lsl #SECTION_TABLE_SHIFT
        add     r12, r3, #SECTION_TABLE_SIZE      // table end
        mov     r2, r3, lsr #CACHEABLE_WINDOW_SHIFT
        mov     r2, r2, lsl #CACHEABLE_WINDOW_SHIFT
        cmp     r2, #CACHEABLE_WINDOW_LIMIT
        movhs   r10, r12                          // no window: every entry uncached
        movhs   r11, r12
        addlo   r2, r2, #SECTION_SIZE - (1 << CACHEABLE_WINDOW_SHIFT)
        movlo   r2, r2, lsr #SECTION_SHIFT        // first section of the window
        addlo   r10, r3, r2, lsl #2               // its entry
        addlo   r11, r10, #(CACHEABLE_WINDOW_SIZE >> SECTION_SHIFT) * 4
        // Three runs of entries, each carrying its value up by 1 MiB a step.
        mov     r1, r3
        mov     r0, #SECTION_AP_FULL
        orr     r0, r0, #SECTION_UNCACHED & ~SECTION_AP_FULL
build_section_table_below:
        cmp     r1, r10
        strlo   r0, [r1], #4
        addlo   r0, r0, #SECTION_SIZE
        blo     build_section_table_below
        bic     r0, r0, #SECTION_XN_BIT           // leaves 0xC02 with the address
        orr     r0, r0, r6
build_section_table_window:
        cmp     r1, r11
        strlo   r0, [r1], #4
        addlo   r0, r0, #SECTION_SIZE
        blo     build_section_table_window
        mov     r0, r1, lsl #SECTION_SHIFT - 2    // the address back from the entry's place
        orr     r0, r0, #SECTION_AP_FULL
        orr     r0, r0, #SECTION_UNCACHED & ~SECTION_AP_FULL
build_section_table_above:
        cmp     r1, r12
        strlo   r0, [r1], #4
        addlo   r0, r0, #SECTION_SIZE
        blo     build_section_table_above
        // The running code is cacheable wherever it lies.
        adr     r0, build_section_table
        mov     r0, r0, lsr #SECTION_SHIFT
        orr     r1, r6, #SECTION_AP_FULL
        orr     r1, r1, #SECTION_B_BIT
        orr     r2, r1, r0, lsl #SECTION_SHIFT
        str     r2, [r3, r0, lsl #2]
        add     r0, r0, #1
        cmp     r0, #SECTION_TABLE_SIZE / 4       // no section above the topmost one
        orrlo   r2, r1, r0, lsl #SECTION_SHIFT
        strlo   r2, [r3, r0, lsl #2]
        mov     pc, lr
endfunc build_section_table

// mmu_enable_common: shared tail of the classic section routines: MMU, data
// cache and write buffer on, with the table in TTBR0 and every domain manager.
// In: r0 SCTLR value, to which M, C and W are added; r3 table base.
// Out: r0 = the SCTLR value read back. Clobbers r1. No stack.
func mmu_enable_common, caches_on
        orr     r0, r0, #SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT
        write_ttbr0 r3
        mov     r1, #DACR_ALL_MANAGER              // assembled as mvn
        write_dacr r1
        b       mmu_enable_common_block
        // The write, its read-back and the return share one cache line, so
        // that nothing is fetched while the translation changes under it.
        .balignl 32, 0xE1A00000                   // mov r0, r0
        .global mmu_enable_common_block
mmu_enable_common_block:
        write_sctlr r0
        read_sctlr r0
        sub     pc, lr, r0, lsr #32               // returns only once the read has completed
endfunc mmu_enable_common

// ---------------------------------------------------------------------------
// Entry operations and the dispatcher
// ---------------------------------------------------------------------------

// enable_caches: runs the caches-on routine of this processor.
// In: r4 kernel destination, bit 0 clear.
// Clobbers r0-r3, r6, r9-r12, flags. No stack.
func enable_caches, processor_dispatch
        mov     r3, #SLOT_CACHES_ON
        b       dispatch_by_processor
endfunc enable_caches

// disable_caches: runs the caches-off routine: MMU and data cache off, the
// instruction cache left as it is.
// In: nothing. Clobbers r0-r3, r9-r12, flags. No stack.
func disable_caches, processor_dispatch
        mov     r3, #SLOT_CACHES_OFF
        b       dispatch_by_processor
endfunc disable_caches

// clean_caches: runs the clean routine: dirty data over at least [r0, r1)
// reaches memory and the instruction cache is invalidated.
// In: r0 start, r1 end (exclusive), r4 bit 0 caches-deferred flag.
// Clobbers r0-r3, r9-r12, flags. No stack.
func clean_caches, processor_dispatch
        mov     r11, r1
        mov     r3, #SLOT_CLEAN
        // falls through into dispatch_by_processor
endfunc clean_caches

// dispatch_by_processor: jumps to the slot at offset r3 of the first row of
// processor_type_table with (MIDR ^ value) & mask == 0; the last row matches
// every processor. The slot returns to lr itself.
// In: r3 slot offset. Out: r9 MIDR. Clobbers r1, r2, r12, flags. No stack.
func dispatch_by_processor, processor_dispatch
        read_midr r9
        adr     r12, processor_type_table
dispatch_by_processor_row:
        ldmia   r12, {r1, r2}                     // value, mask
        eor     r1, r1, r9
        tst     r1, r2
        addne   r12, r12, #ROW_SIZE
        bne     dispatch_by_processor_row
        add     pc, r12, r3
endfunc dispatch_by_processor

// One row: MIDR value and mask, then the caches-on, caches-off and clean
// slots, each a branch to a routine or a return for "nothing to do".
.macro processor_slot routine
        .ifc \routine, none
        mov     pc, lr
        .else
        b       \routine
        .endif
.endm

.macro processor_row value, mask, caches_on, caches_off, clean
        .word   \value, \mask
        processor_slot \caches_on
        processor_slot \caches_off
        processor_slot \clean
.endm

        .global processor_type_table
        .type   processor_type_table, %object
processor_type_table:
        // ARM with bits 15..12 = 0, and ARM7 variants without a usable cache setup
        processor_row 0x41000000, 0xFF00F000, none, none, none
        processor_row 0x41007000, 0xFFF8FE00, none, none, none
        // ARM720T
        processor_row 0x41807200, 0xFFFFFF00, sections_on_classic, caches_off_classic, none
        // ARM740T: protection unit, unified cache
        processor_row 0x41007400, 0xFF00FF00, regions_on_unified, regions_off_unified, invalidate_unified
        // ARM940T, ARM946E-S: protection unit, separate caches
        processor_row 0x41009400, 0xFF00FF00, regions_on_full, regions_off_full, clean_by_index
        // ARM926EJ-S
        processor_row 0x41069260, 0xFF0FFFF0, sections_on_classic, caches_off_classic, clean_test_loop
        // any other ARM7
        processor_row 0x00007000, 0x0000F000, none, none, none
        // SA-110
        processor_row 0x4401A100, 0xFFFFFFE0, sections_on_classic, caches_off_classic, clean_by_reading
        // SA-1100, SA-1110
        processor_row 0x6901B110, 0xFFFFFFF0, sections_on_classic, caches_off_classic, clean_by_reading
        processor_row 0x56056900, 0xFFFFFF00, sections_on_classic, caches_off_classic, clean_by_reading
        processor_row 0x56158000, 0xFFFFF000, sections_on_classic, caches_off_classic, clean_test_loop
        processor_row 0x56050000, 0xFF0F0000, sections_on_classic, caches_off_classic, clean_test_loop
        // FA526
        processor_row 0x66015261, 0xFF01FFF1, sections_on_invalidate_first, caches_off_classic, clean_whole_dcache
        // by architecture: ARMv4T, ARMv5TE, ARMv5TEJ, ARMv6 (ARM11), CPUID scheme
        processor_row 0x00020000, 0x000F0000, sections_on_classic, caches_off_classic, clean_by_reading
        processor_row 0x00050000, 0x000F0000, sections_on_classic, caches_off_classic, clean_by_reading
        processor_row 0x00060000, 0x000F0000, sections_on_classic, caches_off_classic, clean_test_loop
        processor_row 0x0007B000, 0x000FF000, sections_on_v6, caches_off_classic, clean_whole_v6
        processor_row 0x000F0000, 0x000F0000, sections_on_v7, caches_off_v7, clean_range_v7
        // every other processor: nothing to do
        processor_row 0x00000000, 0x00000000, none, none, none
        .size   processor_type_table, . - processor_type_table

// ---------------------------------------------------------------------------
// Caches-off routines: clear SCTLR bits by read, modify and write, then drop
// cache and TLB contents. The instruction-cache bit stays as it is.
// ---------------------------------------------------------------------------

// caches_off_classic: MMU, data cache and write buffer off (ARMv4 to ARMv6).
// In: nothing. Clobbers r0. No stack.
func caches_off_classic, processor_dispatch
        read_sctlr r0
        bic     r0, r0, #SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT
        write_sctlr r0
        mov     r0, #0
        caches_invalidate_all r0
        tlbiall r0
        mov     pc, lr
endfunc caches_off_classic

// caches_off_v7: MMU and data cache off (ARMv7 and later).
// In: nothing. Clobbers r0. No stack.
func caches_off_v7, processor_dispatch
        read_sctlr r0
        bic     r0, r0, #SCTLR_M_BIT | SCTLR_C_BIT
        write_sctlr r0
        mov     r0, #0
        tlbiall r0
        bpiall  r0
        cp15_dsb r0
        cp15_isb r0
        mov     pc, lr
endfunc caches_off_v7

// regions_off_full: protection unit, data cache and write buffer off.
// In: nothing. Clobbers r0. No stack.
func regions_off_full, processor_dispatch
        read_sctlr r0
        bic     r0, r0, #SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT
        write_sctlr r0
        mov     r0, #0
        cp15_dsb r0
        dcache_invalidate_all r0
        iciallu r0
        mov     pc, lr
endfunc regions_off_full

// regions_off_unified: protection unit, unified cache and write buffer off.
// In: nothing. Clobbers r0. No stack.
func regions_off_unified, processor_dispatch
        read_sctlr r0
        bic     r0, r0, #SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT
        write_sctlr r0
        mov     r0, #0
        ucache_invalidate_all r0
        mov     pc, lr
endfunc regions_off_unified

// ---------------------------------------------------------------------------
// Clean routines. While the caches-deferred flag (r4 bit 0) is set the boot
// image has not switched its caches on, and they skip the data-cache work.
// All but clean_range_v7 work on whole caches and ignore the range.
// ---------------------------------------------------------------------------

// invalidate_unified: write-through unified cache: invalidating it is enough.
// In: r4. Clobbers r0. No stack.
func invalidate_unified, processor_dispatch
        tst     r4, #1
        movne   pc, lr
        mov     r0, #0
        ucache_invalidate_all r0
        mov     pc, lr
endfunc invalidate_unified

// clean_by_index: cleans and invalidates each of the 8 segments x 64 entries
// of the data cache by index, then invalidates the instruction cache.
// In: r4. Clobbers r0-r2. No stack.
func clean_by_index, processor_dispatch
        tst     r4, #1
        movne   pc, lr
        mov     r1, #7 << 5                       // segment in bits 7..5
clean_by_index_segment:
        orr     r2, r1, #63 << 26                 // index in bits 31..26
clean_by_index_entry:
        dccisw  r2
        subs    r2, r2, #1 << 26
        bcs     clean_by_index_entry              // until the index passes 0
        subs    r1, r1, #1 << 5
        bcs     clean_by_index_segment
        mov     r0, #0
        iciallu r0
        cp15_dsb r0
        mov     pc, lr
endfunc clean_by_index

// clean_test_loop: lets the processor find the dirty lines itself (ARM926 and
// other ARMv5TEJ cores).
// In: r4. Clobbers r0. No stack.
func clean_test_loop, processor_dispatch
        tst     r4, #1
        movne   pc, lr
clean_test_loop_line:
        dcache_test_clean_invalidate
        bne     clean_test_loop_line
        mov     r0, #0
        iciallu r0
        cp15_dsb r0
        mov     pc, lr
endfunc clean_test_loop

// clean_by_reading: without a clean operation (StrongARM and other ARMv4 and
// ARMv5 cores) dirty lines are pushed out by reading twice the size of the
// data cache; 64 KiB in 32-byte lines when the processor has no cache type
// register (it then reads as MIDR).
// In: r4, r9 MIDR. Clobbers r0-r3, r10, r12. No stack.
func clean_by_reading, processor_dispatch
        tst     r4, #1
        movne   pc, lr
        mov     r1, #0x10000                      // span
        mov     r2, #32                           // line length
        read_ctr r3
        cmp     r3, r9
        beq     clean_by_reading_span
        and     r10, r3, #CTR_DSIZE_MASK
        mov     r10, r10, lsr #CTR_DSIZE_SHIFT
        mov     r1, #1024
        mov     r1, r1, lsl r10
        tst     r3, #CTR_DM_BIT
        addne   r1, r1, r1, lsr #1
        and     r10, r3, #CTR_DLEN_MASK
        mov     r10, r10, lsr #CTR_DLEN_SHIFT
        mov     r2, #8
        mov     r2, r2, lsl r10
clean_by_reading_span:
        adr     r10, clean_by_reading
        bic     r10, r10, #63
        add     r1, r10, r1
clean_by_reading_line:
        ldr     r12, [r10], r2
        cmp     r10, r1
        blo     clean_by_reading_line
        mov     r0, #0
        iciallu r0
        dcache_invalidate_all r0
        cp15_dsb r0
        mov     pc, lr
endfunc clean_by_reading

// clean_whole_dcache: FA526: the whole data cache in one operation.
// In: r4. Clobbers r0. No stack.
func clean_whole_dcache, processor_dispatch
        tst     r4, #1
        movne   pc, lr
        mov     r0, #0
        dcache_clean_invalidate_all r0
        iciallu r0
        cp15_dsb r0
        mov     pc, lr
endfunc clean_whole_dcache

// clean_whole_v6: ARM11. With the flag set only the instruction cache is
// invalidated and the write buffer drained.
// In: r4. Clobbers r0. No stack.
func clean_whole_v6, processor_dispatch
        mov     r0, #0
        tst     r4, #1
        dcache_clean_invalidate_all r0, eq
        iciallu r0
        ucache_clean_invalidate_all r0, eq
        cp15_dsb r0
        mov     pc, lr
endfunc clean_whole_v6

// clean_range_v7: cleans and invalidates [r0, r11) by line to the point of
// coherency, or the whole data cache where the processor offers it, then
// invalidates the instruction cache. With the flag set only the barriers and
// the instruction-cache invalidation run.
// In: r4, r0 start, r11 end (exclusive). Clobbers r0-r2, r11. No stack.
func clean_range_v7, processor_dispatch
        read_sctlr r1
        tst     r1, #SCTLR_CP15BEN_BIT            // the CP15 barriers below need it
        bne     1f
        orr     r1, r1, #SCTLR_CP15BEN_BIT
        write_sctlr r1
        cp15_isb r1
1:
        tst     r4, #1
        bne     clean_range_v7_sync
        read_id_mmfr1 r1
        tst     r1, #ID_MMFR1_L1_HARVARD_MASK
        beq     clean_range_v7_lines
        mov     r1, #0
        dcache_clean_invalidate_all r1
        b       clean_range_v7_sync
clean_range_v7_lines:
        cmp     r0, r11
        bhs     clean_range_v7_sync               // empty range
        read_ctr r2
        and     r2, r2, #CTR_DMINLINE_MASK
        mov     r2, r2, lsr #CTR_DMINLINE_SHIFT
        mov     r1, #4
        mov     r1, r1, lsl r2                    // line length in bytes
        sub     r2, r1, #1
        bic     r0, r0, r2
        sub     r11, r11, #1
        bic     r11, r11, r2                      // the line that holds end - 1
clean_range_v7_line:
        dccimvac r0
        cmp     r0, r11                           // before the step: no wrap past the top
        add     r0, r0, r1
        blo     clean_range_v7_line
clean_range_v7_sync:
        mov     r0, #0
        cp15_dsb r0
        iciallu r0
        cp15_dsb r0
        cp15_isb r0
        mov     pc, lr
endfunc clean_range_v7

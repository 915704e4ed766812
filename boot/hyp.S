// Hypervisor-mode support: puts hypervisor mode into a plain, trap-free state
// and installs a minimal hypervisor that supervisor-mode code can ask, through
// HVC #0, to move the hypervisor vector base or to jump somewhere in
// hypervisor mode. No stack and no memory; hyp_vector_table is reached
// relative to the code, so all of it works wherever the image runs.

#include "boot/arm.h"

        .set    hyp_call_unknown, HYP_CALL_UNKNOWN
        .global hyp_call_unknown

// hyp_mode_prepare: in hypervisor mode, clears every trap, switches the
// hypervisor MMU and caches off, installs hyp_vector_table, readies SCTLR and
// the virtual ID registers for supervisor mode, and enables the GIC CPU
// interface system registers where they exist. In any other mode it returns
// at once; up to the mode test it is ARMv4 code.
// In: nothing. Clobbers r4 and the flags; callers also give up r7. No stack.
func hyp_mode_prepare, hyp
        mrs     r4, cpsr
        and     r4, r4, #PSR_MODE_MASK
        cmp     r4, #PSR_MODE_HYP
        movne   pc, lr

        .arch   armv7-a
        .arch_extension virt
        adr     r4, hyp_vector_table
        write_hvbar r4
        mov     r4, #0
        write_hcr r4
        write_hcptr r4
        write_hstr r4
        write_hsctlr r4                   // MMU, caches and alignment checks off, A32 exceptions
        read_hdcr r4
        and     r4, r4, #HDCR_HPMN_MASK   // keeps the counter split, drops every trap
        write_hdcr r4
        read_sctlr r4
        orr     r4, r4, #SCTLR_CP15BEN_BIT
        bic     r4, r4, #SCTLR_ITD_BIT | SCTLR_SED_BIT
        bic     r4, r4, #SCTLR_WXN_BIT | SCTLR_UWXN_BIT
        write_sctlr r4
        read_midr r4
        write_vpidr r4                    // supervisor mode reads the real IDs
        read_mpidr r4
        write_vmpidr r4
        read_id_pfr1 r4
        tst     r4, #ID_PFR1_GIC_MASK
        moveq   pc, lr
        read_icc_hsre r4
        orr     r4, r4, #ICC_HSRE_SRE_BIT | ICC_HSRE_ENABLE_BIT
        write_icc_hsre r4
        isb
        read_icc_hsre r4
        tst     r4, #ICC_HSRE_SRE_BIT     // the interface may refuse system-register access
        moveq   pc, lr
        mov     r4, #0
        write_ich_hcr r4
        mov     pc, lr
endfunc hyp_mode_prepare

// hyp_vector_table: hypervisor vectors; only the hyp trap (a hypervisor call
// from a lower mode) is served, every other exception stops on its entry.
        .section .text.hyp, "ax", %progbits
        .balign 32
        .global hyp_vector_table
        .type   hyp_vector_table, %function
hyp_vector_table:
        b       .                         // not used by the architecture
        b       .                         // undefined instruction
        b       .                         // hypervisor call in hypervisor mode
        b       .                         // prefetch abort
        b       .                         // data abort
        b       hyp_call_dispatch         // hyp trap
        b       .                         // IRQ
        b       .                         // FIQ
        .size   hyp_vector_table, . - hyp_vector_table

// hyp_call_dispatch: serves a hypervisor call by its function number; the
// syndrome is not read, since with every trap off only HVC gets here.
// In: r0 function, r1 argument. Out: r0 result. Changes r0 only (and HVBAR).
// No stack.
func hyp_call_dispatch, hyp
        cmp     r0, #HYP_CALL_SET_VECTOR_BASE
        bne     1f
        write_hvbar r1                    // r0 is already the result 0
        eret                              // back after the caller's HVC
1:
        cmp     r0, #HYP_CALL_JUMP
        bxeq    r1                        // bit 0 selects T32; stays in hypervisor mode
        movw    r0, #hyp_call_unknown & 0xFFFF
        movt    r0, #hyp_call_unknown >> 16
        eret
endfunc hyp_call_dispatch

// hyp_call_set_vector_base: from a lower mode, has the hypervisor set HVBAR.
// Made in hypervisor mode, the call is taken at offset 0x08 of the current
// table instead (the kernel entry relies on this).
// In: r0 address. Out: r0 = 0, r1 = the address. No stack.
func hyp_call_set_vector_base, hyp
        mov     r1, r0
        mov     r0, #HYP_CALL_SET_VECTOR_BASE
        hvc     #0
        mov     pc, lr
endfunc hyp_call_set_vector_base

// hyp_call_jump: has the hypervisor go on at an address in hypervisor mode;
// does not come back.
// In: r0 address (bit 0 set for T32). No stack.
func hyp_call_jump, hyp
        mov     r1, r0
        mov     r0, #HYP_CALL_JUMP
        hvc     #0
        mov     pc, lr                    // only if no hypervisor took the call
endfunc hyp_call_jump

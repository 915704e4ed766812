// Entry of the boot image, placement, self-relocation and the kernel
// hand-over, for both roads:
//
//   image_entry          a boot loader jumps to the image's first byte and the
//                        header words branch here
//   stub_handover_entry  the UEFI stub continues here after it has left boot
//                        services; it joins the boot-loader road at got_fixup
//   hand_over_to_kernel  the one way out, directly or through
//                        hyp_kernel_vectors when the kernel runs in
//                        hypervisor mode
//
// The code runs wherever the image was placed: until got_fixup every address
// is the pc plus a distance fixed at link time (the *_distance words, each
// holding its target's distance from itself). Only got_fixup compares link
// addresses with run addresses, through the one block of link addresses.
//
// Values held for the whole run:
//   r4   kernel_destination; bit 0 is caches_deferred_flag while it is set
//   r7   machine_type
//   r8   devicetree_address
//   sp   the stack top; nothing is pushed on the way to the decompression
//   SPSR of the current mode: entry_mode_record (only its mode field is read)
//
// Code order, which image.ld checks: what runs before placement_check never
// runs again once the image is placed and lies at the very start of the code;
// everything that runs or is read after placement_check lies at or above
// got_fixup, since the kernel may be unpacked over what lies below it;
// hyp_kernel_vectors, hand_over_to_kernel and stub_handover_entry follow the
// processor routines in this order, so that the UEFI road cleans them as one
// range.
//
// The shared paths use ARMv4 instructions only (StrongARM has no bx, blx,
// movw, movt or clz); hypervisor instructions appear only on the paths that
// run in or leave hypervisor mode.

#include "boot/arm.h"
#include "boot/kernel_offset.h"

        .syntax unified
        .arm

#define MEMORY_START_GUESS_MASK 0xF8000000   // rounds the running address down to 128 MiB
// The caches wait for the BSS clear when the destination lies above the
// running code and below the BSS end + 1 MiB + 16 KiB - 8.
#define DEFERRAL_BOUND_OFFSET 0x103FF8
// Added to the kernel end before the move target is rounded down to 256: the
// distance from placement_check to processor_routines_end plus 256, rounded
// down to 256. With it a copy at the lowest possible target still lies above
// the move loop and above the routines that the clean of the copy runs from
// the old place. image.ld checks both.
#define MOVE_GAP 0x900
#define MOVE_TARGET_ALIGN 256
#define MOVE_BLOCK 32
#define CACHES_DEFERRED_FLAG 1
#define UEFI_MACHINE_TYPE 0xFFFFFFFF

        // For image.ld: the extension table and the layout checks.
        .global kernel_load_offset, move_gap
        .set    kernel_load_offset, KERNEL_LOAD_OFFSET
        .set    move_gap, MOVE_GAP

// run_address rd, distance, scratch: rd = the run address that the word at
// label distance points to (it holds its target's distance from itself).
.macro run_address rd, distance, scratch
        adr     \rd, \distance
        ldr     \scratch, [\rd]
        add     \rd, \rd, \scratch
.endm

// eret_to_svc status, scratch: from hypervisor mode, goes on right behind the
// macro in the mode of status (supervisor) with its masks.
.macro eret_to_svc status, scratch
        .arch   armv7-a
        .arch_extension virt
        msr     spsr_cxsf, \status                // SPSR_hyp
        adr     \scratch, 1f
        msr     elr_hyp, \scratch
        eret
        .arch   armv4
1:
.endm

// mode_field_is_hyp psr, rd: sets Z when the mode field of psr (cpsr or spsr)
// is hypervisor mode. Clobbers rd.
.macro mode_field_is_hyp psr, rd
        mrs     \rd, \psr
        and     \rd, \rd, #PSR_MODE_MASK
        cmp     \rd, #PSR_MODE_HYP
.endm

// image_entry: the boot-loader road, from the boot registers to the kernel.
// In: r1 machine number, r2 devicetree address (any value), any mode, A32.
// Never returns. Sets the stack itself; nothing is pushed.
func image_entry, image_entry
        mrs     r5, cpsr                          // entry status, kept for entry_mode_record
        bl      hyp_mode_prepare                  // changes only r4 and r7
        mov     r7, r1                            // machine_type
        mov     r6, r2                            // devicetree_address; r8 is banked in FIQ mode
        mrs     r0, cpsr
        tst     r0, #3                            // mode bits 1:0 both clear: user mode
        bne     image_entry_privileged
        mov     r0, #SEMIHOSTING_ENTER_SVC        // ask the semihosting agent for supervisor mode
        svc     #SEMIHOSTING_SVC
image_entry_privileged:
        mrs     r1, cpsr
        and     r2, r1, #PSR_MODE_MASK
        bic     r1, r1, #PSR_MODE_MASK
        orr     r1, r1, #PSR_I_BIT | PSR_F_BIT | PSR_MODE_SVC
        cmp     r2, #PSR_MODE_HYP
        msrne   cpsr_c, r1                        // control field only: A stays as it is
        bne     image_entry_in_svc
        orr     r1, r1, #PSR_A_BIT
        eret_to_svc r1, r2
image_entry_in_svc:
        msr     spsr_cxsf, r5                     // entry_mode_record
        mov     r8, r6                            // devicetree_address

        mov     r0, pc                            // the running code
        and     r0, r0, #MEMORY_START_GUESS_MASK  // memory_start_guess
        run_address r1, stack_top_distance, r2
        mov     sp, r1
        mov     r1, r8
        bl      find_memory_start
        add     r4, r0, #KERNEL_LOAD_OFFSET       // kernel_destination

        // The section table goes 16 KiB below the destination: when the
        // destination lies just above the running code, that is inside the
        // image, its stack or its heap, so the caches wait for the move.
cache_decision:
        adr     r0, cache_decision
        run_address r1, deferral_bound_distance, r2
        cmp     r0, r4
        bhs     image_entry_caches_now
        cmp     r4, r1
        orrlo   r4, r4, #CACHES_DEFERRED_FLAG
        blo     placement_check
image_entry_caches_now:
        bl      enable_caches

// placement_check: the restart point, also in a moved copy. Moves the image
// when the kernel would reach code that still has to run.
        .global placement_check
placement_check:
        bl      read_kernel_size                  // r5
        run_address r0, stack_top_distance, r1
        mov     sp, r0
        run_address r9, image_end_distance, r1  // end of what a move copies
        bic     r0, r4, #CACHES_DEFERRED_FLAG
        run_address r1, heap_end_distance, r2
        add     r1, r1, #SECTION_TABLE_SIZE       // heap end plus the section-table room
        cmp     r0, r1
        bhs     got_fixup                         // kernel and its table above the heap
        add     r0, r0, r5                        // kernel end
        adr     r1, got_fixup
        cmp     r0, r1
        bls     got_fixup                         // kernel ends below all code that still runs

// self_relocation: copies [placement_check rounded down to 32, image end)
// above the kernel's end and restarts at placement_check in the copy.
// In: r0 kernel end, r9 image end. Keeps r4, r7, r8, sp.
self_relocation:
        add     r10, r0, #MOVE_GAP
        bic     r10, r10, #MOVE_TARGET_ALIGN - 1  // target
        adr     r11, placement_check
        bic     r11, r11, #MOVE_BLOCK - 1         // source start
        sub     r12, r9, r11
        add     r12, r12, #MOVE_BLOCK - 1
        bic     r12, r12, #MOVE_BLOCK - 1         // length in whole blocks

        // The hypervisor vectors move too: HVBAR points at the copy's table
        // before the copy is made, and no hypervisor call comes until the
        // copy is complete.
        mode_field_is_hyp spsr, r0
        bne     self_relocation_copy
        run_address r0, hyp_vector_table_distance, r1
        sub     r0, r0, r11
        add     r0, r0, r10                       // hyp_vector_table in the copy
        bl      hyp_call_set_vector_base          // changes r0 and r1 only
self_relocation_copy:
        mov     r0, r11
        add     r1, r11, r12
        add     r2, r10, r12
        // From the top down, each block loaded whole before it is stored: the
        // target may overlap the source from above.
self_relocation_block:
        ldmdb   r1!, {r3, r5, r6, r9, r10, r11, r12, lr}
        stmdb   r2!, {r3, r5, r6, r9, r10, r11, r12, lr}
        cmp     r1, r0
        bhi     self_relocation_block
        sub     r6, r2, r1                        // move offset, kept by clean_caches
        mov     r0, r2
        add     r1, sp, r6                        // the copy's stack top
        bl      clean_caches                      // the copy and the place of its BSS and stack
        adr     r0, placement_check
        add     pc, r0, r6                        // restart in the copy

// got_fixup: from here on everything also runs after the kernel is unpacked.
// Adds the difference between run and link address to every GOT word and to
// the BSS bounds, clears the BSS, switches deferred caches on, unpacks the
// kernel, cleans it and enters it. Also the UEFI road's way in.
// In: r4, r7, r8, sp and entry_mode_record as held values.
        .global got_fixup
got_fixup:
        adr     r0, link_addresses
        ldmia   r0, {r1, r2, r3, r5, r6}          // own link address, BSS start, end, GOT start, end
        subs    r0, r0, r1                        // run address minus link address
        beq     bss_clear
        add     r2, r2, r0
        add     r3, r3, r0
        add     r5, r5, r0
        add     r6, r6, r0
got_fixup_word:
        cmp     r5, r6
        ldrlo   r1, [r5]
        addlo   r1, r1, r0
        strlo   r1, [r5], #4
        blo     got_fixup_word

        // 16 bytes per step, tested after each: a BSS whose length is no
        // multiple of 16 is cleared into the bottom of the empty stack.
bss_clear:
        mov     r0, #0
        mov     r1, #0
        mov     r5, #0
        mov     r6, #0
bss_clear_step:
        stmia   r2!, {r0, r1, r5, r6}
        cmp     r2, r3
        blo     bss_clear_step

        tst     r4, #CACHES_DEFERRED_FLAG
        bicne   r4, r4, #CACHES_DEFERRED_FLAG
        blne    enable_caches

        mov     r0, r4                            // destination
        mov     r1, sp                            // heap start: the stack top
        run_address r2, heap_end_distance, r3
        mov     r3, r7
        bl      decompress_payload                // returns only with the whole kernel in place

        bl      read_kernel_size                  // r5
        mov     r0, r4
        add     r1, r4, r5
        bl      clean_caches                      // the kernel reaches memory
        bl      disable_caches

        mode_field_is_hyp spsr, r0
        bne     hand_over_to_kernel
        // Started in hypervisor mode: the kernel is entered there through
        // hyp_kernel_vectors (offset 0x14 from supervisor mode, 0x08 when the
        // UEFI road stayed in hypervisor mode, where this call never returns).
        run_address r0, hyp_kernel_vectors_distance, r1
        bl      hyp_call_set_vector_base
        .arch   armv7-a
        .arch_extension virt
        hvc     #0
        .arch   armv4
image_entry_stopped:
        b       image_entry_stopped

// read_kernel_size: the kernel size from size_trailer, one byte at a time,
// least significant first (the word is not aligned and the MMU may be off).
// Out: r5. Clobbers r0, r1. No stack.
        .global read_kernel_size
read_kernel_size:
        run_address r1, size_trailer_distance, r0
        ldrb    r5, [r1]
        ldrb    r0, [r1, #1]
        orr     r5, r5, r0, lsl #8
        ldrb    r0, [r1, #2]
        orr     r5, r5, r0, lsl #16
        ldrb    r0, [r1, #3]
        orr     r5, r5, r0, lsl #24
        mov     pc, lr

        // Layout values as distances from the words that hold them.
stack_top_distance:
        .word   stack_top - .
image_end_distance:
        .word   image_end - .
heap_end_distance:
        .word   image_heap_end - .
size_trailer_distance:
        .word   size_trailer - .
deferral_bound_distance:
        .word   bss_end + DEFERRAL_BOUND_OFFSET - .
hyp_vector_table_distance:
        .word   hyp_vector_table - .
hyp_kernel_vectors_distance:
        .word   hyp_kernel_vectors - .

        // The only link addresses of the entry code; got_fixup derives the
        // difference between run and link address from the first word.
        .global link_addresses, link_addresses_end
link_addresses:
        .word   link_addresses
        .word   bss_start
        .word   bss_end
        .word   got_start
        .word   got_end
link_addresses_end:
endfunc image_entry

// hyp_kernel_vectors: hypervisor vectors used only to enter the kernel in
// hypervisor mode. 0x08 (hypervisor call made in hypervisor mode) switches the
// hypervisor MMU and data cache off first; 0x14 (hyp trap, the call from
// supervisor mode) enters at once; every other exception stops on its entry.
        .section .text.handover, "ax", %progbits
        .balign 32
func hyp_kernel_vectors, handover
        b       .                                 // not used by the architecture
        b       .                                 // undefined instruction
        b       hyp_kernel_vectors_from_hyp       // hypervisor call in hypervisor mode
        b       .                                 // prefetch abort
        b       .                                 // data abort
        b       hand_over_to_kernel               // hyp trap
        b       .                                 // IRQ
        b       .                                 // FIQ
hyp_kernel_vectors_from_hyp:
        .arch   armv7-a
        read_hsctlr r0
        bic     r0, r0, #HSCTLR_M_BIT | HSCTLR_C_BIT
        write_hsctlr r0
        isb
        .arch   armv4
        b       hand_over_to_kernel
endfunc hyp_kernel_vectors

// hand_over_to_kernel: enters the kernel in A32 state with the boot registers.
// In: r4 kernel_destination (flag clear), r7 machine_type, r8
// devicetree_address. Never returns.
func hand_over_to_kernel, handover
        mov     r0, #0
        mov     r1, r7
        mov     r2, r8
        mov     pc, r4                            // even address: A32
endfunc hand_over_to_kernel

// stub_handover_entry: the UEFI road's way in, after boot services have been
// left. Cleans the hand-over code and the devicetree from the caches, settles
// the processor mode and joins the boot-loader road at got_fixup, with no
// memory-start search, placement check or move.
// In: r0 kernel destination (even), r1 devicetree address, r2 its size.
// Never returns. Sets the stack itself.
func stub_handover_entry, handover
        mov     r4, r0                            // kernel_destination
        mov     r8, r1                            // devicetree_address
        mov     r5, r2                            // devicetree size, kept by the calls below
        run_address r0, processor_code_start_distance, r1
        run_address r1, handover_code_end_distance, r2
        bl      clean_caches                      // dispatch code up to the end of this routine

        mrs     r0, cpsr
        msr     spsr_cxsf, r0                     // entry_mode_record
        and     r0, r0, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        bne     stub_handover_lower_mode
        .arch   armv7-a
        read_hsctlr r0
        tst     r0, #HSCTLR_M_BIT
        beq     stub_handover_hyp_mmu_off
        // Hypervisor mode under the firmware's translation: stay there.
        bic     r0, r0, #HSCTLR_TE_BIT            // exceptions to hypervisor mode in A32 state
        write_hsctlr r0
        adr     r0, hyp_kernel_vectors
        write_hvbar r0
        isb
        .arch   armv4
        b       stub_handover_devicetree

        // Hypervisor mode with its MMU off: as a start in hypervisor mode on
        // the boot-loader road, with the caches switched on after the BSS
        // clear.
stub_handover_hyp_mmu_off:
        mov     r6, r4                            // hyp_mode_prepare changes r4 and r7
        bl      hyp_mode_prepare
        mrs     r0, cpsr
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #PSR_I_BIT | PSR_F_BIT | PSR_MODE_SVC
        orr     r0, r0, #PSR_A_BIT
        eret_to_svc r0, r1
        mov     r0, #PSR_MODE_HYP
        msr     spsr_cxsf, r0                     // entry_mode_record: the bare mode value
        orr     r4, r6, #CACHES_DEFERRED_FLAG
        b       stub_handover_devicetree

        // Any other mode stays; with the MMU on, the firmware's translation
        // and caches stay in use until disable_caches.
stub_handover_lower_mode:
        read_sctlr r0
        tst     r0, #SCTLR_M_BIT
        orreq   r4, r4, #CACHES_DEFERRED_FLAG

stub_handover_devicetree:
        mov     r0, r8
        add     r1, r8, r5
        bl      clean_caches
        run_address r0, stub_stack_top_distance, r1
        mov     sp, r0
        mov     r7, #UEFI_MACHINE_TYPE            // assembled as mvn
        b       got_fixup

processor_code_start_distance:
        .word   processor_code_start - .
handover_code_end_distance:
        .word   handover_code_end - .
stub_stack_top_distance:
        .word   stack_top - .
endfunc stub_handover_entry

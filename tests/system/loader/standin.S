/*
 * Stand-in boot loader and UEFI hand-over caller for the system tests.
 *
 * QEMU starts this program with -kernel (in supervisor mode, or in hypervisor
 * mode on a machine with virtualization=on), after putting the image file at
 * standin_staging and the words of a case at standin_params. The program
 * copies the file to the case's address, zero-fills room after it when asked
 * (a firmware's BSS, stack and heap), puts the processor into the state the
 * case names, loads r0 to r2 and branches to the case's offset in the copy:
 * 0 for a boot loader's start, stub_handover_entry for the UEFI road.
 */
#include "boot/arm.h"

/* Parameter block, one word each, as tests/system/loader/bootcase.py writes it. */
#define PARAM_SOURCE 0x00               /* where QEMU put the file */
#define PARAM_SIZE 0x04                 /* file size in bytes */
#define PARAM_ADDRESS 0x08              /* where the copy goes, 4-byte aligned */
#define PARAM_ZERO_FILL 0x0C            /* bytes zeroed after the copy */
#define PARAM_ENTRY 0x10                /* offset of the entry in the copy */
#define PARAM_R0 0x14
#define PARAM_R1 0x18
#define PARAM_R2 0x1C
#define PARAM_SETUP 0x20                /* one of the SETUP_ values */

#define SETUP_AS_STARTED 0              /* the mode QEMU started us in, MMU off */
#define SETUP_USER 1                    /* user mode, from supervisor mode */
#define SETUP_SVC_MMU 2                 /* supervisor mode, identity map, caches on */
#define SETUP_HYP_MMU 3                 /* hypervisor mode, LPAE identity map, caches on */

#define SYS_WRITE0 0x04
#define SYS_EXIT 0x18
#define ADP_STOPPED_RUNTIME_ERROR 0x20023       /* emulator exit status 1 */
#define SVC_SEMIHOSTING_INSN (0xEF000000 | SEMIHOSTING_SVC)

/*
 * The identity maps a firmware would leave: RAM is QEMU virt's, from 1 GiB
 * up; the first GiB (flash and devices) is uncached.
 */
#define RAM_FIRST_SECTION 0x400
#define HSCTLR_I_BIT (1 << 12)
#define LPAE_BLOCK 0x1                  /* level-1 block descriptor, 1 GiB */
#define LPAE_AF_BIT (1 << 10)
#define LPAE_SH_INNER (0x3 << 8)
#define LPAE_ATTR_SHIFT 2
#define LPAE_ATTR_NORMAL 0              /* HMAIR0 byte 0 */
#define LPAE_ATTR_DEVICE 1              /* HMAIR0 byte 1 */
#define HMAIR0_VALUE 0x000004FF         /* normal write-back; device nGnRE */
/* RES1 bits 31 and 23; inner shareable, write-back write-allocate walks; T0SZ 0 */
#define HTCR_VALUE 0x80803500

        cp15_accessor vbar, 0, c12, c0, 0
        cp15_accessor htcr, 4, c2, c0, 2
        cp15_accessor hmair0, 4, c10, c2, 0

.macro write_httbr lo, hi
        mcrr p15, 4, \lo, \hi, c2
.endm

.macro tlbiallh reg
        mcr p15, 4, \reg, c8, c7, 0
.endm

/*
 * standin_start: entered by QEMU. Reads the parameter block, copies and
 * zero-fills, sets up the processor, and branches into the copy with r0-r2
 * of the case. Never returns.
 */
func standin_start, standin_start
        ldr sp, =standin_stack_top
        ldr r0, =standin_vectors
        write_vbar r0                   /* SVC answers and fault reports */
        ldr r10, =standin_params

        ldr r0, [r10, #PARAM_SOURCE]
        ldr r1, [r10, #PARAM_SIZE]
        ldr r2, [r10, #PARAM_ADDRESS]
        add r1, r1, #3
        bic r1, r1, #3
copy_file:
        subs r1, r1, #4
        ldrge r3, [r0], #4
        strge r3, [r2], #4
        bgt copy_file
        ldr r1, [r10, #PARAM_ZERO_FILL]
        mov r3, #0
zero_room:
        subs r1, r1, #4
        strge r3, [r2], #4
        bgt zero_room

        ldr r11, [r10, #PARAM_ADDRESS]
        ldr r0, [r10, #PARAM_ENTRY]
        add r11, r11, r0                /* r11: entry in the copy */
        ldr r0, [r10, #PARAM_SETUP]
        mrs r1, cpsr
        and r1, r1, #PSR_MODE_MASK
        cmp r0, #SETUP_AS_STARTED
        beq enter
        cmp r0, #SETUP_USER
        beq enter_user
        cmp r0, #SETUP_SVC_MMU
        cmpeq r1, #PSR_MODE_SVC
        beq enter_svc_mmu
        cmp r0, #SETUP_HYP_MMU
        cmpeq r1, #PSR_MODE_HYP
        beq enter_hyp_mmu
        ldr r0, =text_bad_setup
        b fail

enter_user:
        cmp r1, #PSR_MODE_SVC
        ldrne r0, =text_bad_setup
        bne fail
        msr cpsr_c, #(PSR_MODE_USR | PSR_I_BIT | PSR_F_BIT)
        b enter

enter_svc_mmu:
        ldr r0, =standin_section_table
        mov r1, #0                      /* section number */
        ldr r2, =(SECTION_AP_FULL | SECTION_XN_BIT | SECTION_TYPE)
        ldr r3, =(SECTION_AP_FULL | SECTION_C_BIT | SECTION_B_BIT | SECTION_TYPE)
1:      cmp r1, #RAM_FIRST_SECTION
        orrlo r5, r2, r1, lsl #SECTION_SHIFT
        orrhs r5, r3, r1, lsl #SECTION_SHIFT
        str r5, [r0, r1, lsl #2]
        add r1, r1, #1
        cmp r1, #4096
        blo 1b
        mov r1, #0
        write_ttbcr r1                  /* short descriptors, TTBR0 only */
        write_ttbr0 r0
        ldr r1, =DACR_ALL_MANAGER
        write_dacr r1
        mov r1, #0
        tlbiall r1
        dsb
        isb
        read_sctlr r1
        orr r1, r1, #(SCTLR_M_BIT | SCTLR_C_BIT)
        orr r1, r1, #SCTLR_I_BIT
        write_sctlr r1
        isb
        b enter

enter_hyp_mmu:
        ldr r0, =standin_lpae_table
        mov r1, #0                      /* 1 GiB block number */
        mov r3, #0                      /* high words: no execute-never */
1:      ldr r2, =(LPAE_AF_BIT | LPAE_BLOCK | (LPAE_ATTR_DEVICE << LPAE_ATTR_SHIFT))
        cmp r1, #0
        ldrne r2, =(LPAE_AF_BIT | LPAE_SH_INNER | LPAE_BLOCK | (LPAE_ATTR_NORMAL << LPAE_ATTR_SHIFT))
        orr r2, r2, r1, lsl #30
        add r5, r0, r1, lsl #3
        stmia r5, {r2, r3}
        add r1, r1, #1
        cmp r1, #4
        blo 1b
        ldr r1, =HMAIR0_VALUE
        write_hmair0 r1
        ldr r1, =HTCR_VALUE
        write_htcr r1
        mov r1, #0
        write_httbr r0, r1
        tlbiallh r1
        dsb
        isb
        read_hsctlr r1
        orr r1, r1, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
        orr r1, r1, #HSCTLR_I_BIT
        write_hsctlr r1
        isb

enter:
        ldr r0, [r10, #PARAM_R0]
        ldr r1, [r10, #PARAM_R1]
        ldr r2, [r10, #PARAM_R2]
        mov pc, r11
        .ltorg
endfunc standin_start

/*
 * fail: prints "QVSTANDIN <text>" through semihosting and ends the run with
 * exit status 1. In: r0 the text. Runs in any privileged mode. Never returns.
 */
func fail
        mov r4, r0
        mov r0, #SYS_WRITE0
        ldr r1, =text_banner
        svc SEMIHOSTING_SVC
        mov r0, #SYS_WRITE0
        mov r1, r4
        svc SEMIHOSTING_SVC
        mov r0, #SYS_EXIT
        ldr r1, =ADP_STOPPED_RUNTIME_ERROR
        svc SEMIHOSTING_SVC
1:      b 1b
        .ltorg
endfunc fail

/*
 * Exception vectors for supervisor-level exceptions (VBAR). QEMU answers
 * semihosting calls only from privileged modes, so the image's request for
 * supervisor mode from user mode arrives here as a supervisor call; it is
 * answered by returning to the caller in supervisor mode with r0 = 0 and all
 * other registers as they were. Everything else is reported as a failure.
 */
        .section .text.standin_vectors, "ax", %progbits
        .balign 32
standin_vectors:
        b vector_reset
        b vector_undefined
        b vector_svc
        b vector_prefetch_abort
        b vector_data_abort
        b vector_reset
        b vector_irq
        b vector_fiq

vector_svc:
        cmp r0, #SEMIHOSTING_ENTER_SVC
        bne vector_bad_svc
        push {r1}
        ldr r0, [lr, #-4]
        ldr r1, =SVC_SEMIHOSTING_INSN
        cmp r0, r1
        pop {r1}
        bne vector_bad_svc
        mov r0, #0
        mov pc, lr                      /* back to the caller, staying in supervisor mode */
vector_bad_svc:
        ldr r0, =text_svc
        b fail
vector_reset:
        ldr r0, =text_reset
        b fail
vector_undefined:
        ldr r0, =text_undefined
        b fail
vector_prefetch_abort:
        ldr r0, =text_prefetch_abort
        b fail
vector_data_abort:
        ldr r0, =text_data_abort
        b fail
vector_irq:
        ldr r0, =text_irq
        b fail
vector_fiq:
        ldr r0, =text_fiq
        b fail
        .ltorg

        .section .rodata.standin, "a", %progbits
text_banner:            .asciz "QVSTANDIN "
text_bad_setup:         .asciz "setup not possible in this mode\n"
text_svc:               .asciz "supervisor call other than the request for supervisor mode\n"
text_reset:             .asciz "exception at an unused vector\n"
text_undefined:         .asciz "undefined instruction\n"
text_prefetch_abort:    .asciz "prefetch abort\n"
text_data_abort:        .asciz "data abort\n"
text_irq:               .asciz "IRQ\n"
text_fiq:               .asciz "FIQ\n"

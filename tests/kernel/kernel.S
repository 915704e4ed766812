/*
 * Test kernel: a bare-metal A32 program that the boot image carries as its
 * payload. It records what it was entered with, checks that its own image
 * arrived unchanged, reports one line through ARM semihosting and ends the
 * emulator with an exit status that says whether the image was intact:
 *
 *   QVKERNEL r0=... r1=... r2=... pc=... cpsr=... mode=13 midr=...
 *            sctlr=... [hsctlr=... hvbar=...] [cntvct=...] intact=yes
 *
 * It runs wherever it is placed (everything is reached pc-relatively), on
 * ARMv4 (no bx, no blx, no clz) up to ARMv7 with the Virtualization
 * Extensions, in supervisor mode, in hypervisor mode or in the mode in which
 * UEFI firmware runs. It writes no memory outside its own image.
 *
 * make-kernel.py appends the filler, stores the file size in kernel_size and
 * the checksum of every other word of the file in kernel_sum_a/kernel_sum_b.
 */
#include "boot/arm.h"

#define MIDR_ARCH_SHIFT 16
#define MIDR_ARCH_MASK 0xF
#define MIDR_ARCH_CPUID 0xF             /* architecture given by the ID registers */
#define ID_PFR1_GENTIMER_SHIFT 16
#define ID_PFR1_GENTIMER_MASK 0xF

#define SYS_OPEN 0x01
#define SYS_CLOSE 0x02
#define SYS_WRITE0 0x04
#define SYS_WRITE 0x05
#define SYS_READ 0x06
#define SYS_OPEN_MODE_RB 1
#define SYS_OPEN_MODE_WB 5
#define SYS_EXIT 0x18
#define ADP_STOPPED_APPLICATION_EXIT 0x20026    /* emulator exit status 0 */
#define ADP_STOPPED_RUNTIME_ERROR 0x20023       /* emulator exit status 1 */

/*
 * kernel_start: the kernel's first byte.
 * In: r0, r1, r2 as the boot image (or any loader) left them.
 * Saved for the whole run: r8 CPSR, r9 run address, r10-r12 entry r0-r2,
 * r6:r7 CNTVCT low:high (0 without a generic timer).
 */
func kernel_start, kernel_start
        sub r9, pc, #8                  /* run address of this instruction */
        mov r10, r0
        mov r11, r1
        mov r12, r2
        mrs r8, cpsr
        b kernel_main
kernel_header:
        .ascii "QVKN"                   /* lets make-kernel.py find the header */
kernel_size:
        .word 0                         /* file size in bytes, a multiple of 4 */
kernel_sum_a:
        .word 0                         /* running sum of the words */
kernel_sum_b:
        .word 0                         /* sum of the running sums */
kernel_header_end:

kernel_main:
        mov r6, #0
        mov r7, #0
        read_midr r0
        mov r1, r0, lsr #MIDR_ARCH_SHIFT
        and r1, r1, #MIDR_ARCH_MASK
        cmp r1, #MIDR_ARCH_CPUID
        bne 1f                          /* ID_PFR1 exists only with the CPUID scheme */
        read_id_pfr1 r0
        mov r0, r0, lsr #ID_PFR1_GENTIMER_SHIFT
        ands r0, r0, #ID_PFR1_GENTIMER_MASK
        beq 1f
        .arch armv7-a
        mrrc p15, 1, r6, r7, c14        /* CNTVCT: virtual count at entry */
        .arch armv4
1:
        /* Checksum every word of the file but the two checksum words. */
        mov r2, #0
        mov r3, #0
        mov r0, r9
        add r1, r9, #(kernel_sum_a - kernel_start)
        bl sum_words
        add r0, r9, #(kernel_header_end - kernel_start)
        ldr r1, kernel_size
        add r1, r1, r9
        bl sum_words
        ldr r0, kernel_sum_a
        ldr r1, kernel_sum_b
        cmp r0, r2
        cmpeq r1, r3
        moveq r5, #1                    /* r5: 1 when intact */
        movne r5, #0

        and r4, r8, #PSR_MODE_MASK
        b report_fields
endfunc kernel_start

/*
 * report_fields: writes the report line into report_line, prints it and ends
 * the run. In: r4 CPSR mode, r5 1 when intact, r6:r7 CNTVCT, r8-r12 the
 * entry state. Never returns.
 */
func report_fields
        adr r3, report_line             /* r3: cursor in the line */
        adr r0, text_banner
        bl put_text
        mov r0, r10
        adr r1, key_r0
        bl put_word
        mov r0, r11
        adr r1, key_r1
        bl put_word
        mov r0, r12
        adr r1, key_r2
        bl put_word
        mov r0, r9
        adr r1, key_pc
        bl put_word
        mov r0, r8
        adr r1, key_cpsr
        bl put_word
        adr r0, key_mode
        bl put_text
        mov r0, r4
        mov r1, #4                      /* two digits */
        bl put_hex
        read_midr r0
        adr r1, key_midr
        bl put_word
        read_sctlr r0
        adr r1, key_sctlr
        bl put_word
        cmp r4, #PSR_MODE_HYP
        bne 1f
        read_hsctlr r0
        adr r1, key_hsctlr
        bl put_word
        read_hvbar r0
        adr r1, key_hvbar
        bl put_word
1:      orrs r0, r6, r7
        beq 2f                          /* no generic timer */
        mov r0, r7
        adr r1, key_cntvct
        bl put_word
        mov r0, r6
        mov r1, #28
        bl put_hex
2:      cmp r5, #1
        adreq r0, text_intact
        adrne r0, text_damaged
        bl put_text
        mov r0, #0
        strb r0, [r3]

        mov r0, #SYS_WRITE0
        adr r1, report_line
        svc SEMIHOSTING_SVC
        bl dump_memory
        mov r0, #SYS_EXIT
        cmp r5, #1
        ldreq r1, =ADP_STOPPED_APPLICATION_EXIT
        ldrne r1, =ADP_STOPPED_RUNTIME_ERROR
        svc SEMIHOSTING_SVC
halt:   b halt                          /* no semihosting agent: stop here */
        .ltorg
endfunc report_fields

/*
 * dump_memory: when the host has left a file "qv-dump-request" in the
 * emulator's working directory, writes what it asks for to the file
 * "qv-dump.bin" there, so that a test can read what the kernel was handed
 * (its devicetree, the memory map and the firmware's tables) as the kernel
 * sees it, with the MMU off. The request is two or four 32-bit little-endian
 * words:
 *   start, size    a stretch of memory, written as it is
 *   start, size    optional: a window of device registers (PCI configuration
 *                  space through ECAM, say), which the host cannot read
 *                  through semihosting; read here with word loads, at most
 *                  REGISTER_WINDOW_MAX bytes (start and size cut to words),
 *                  and appended to the file
 * Without the file, or with a request of another length, it does nothing.
 * Clobbers r0-r4, r6. Uses no stack.
 */
#define REGISTER_WINDOW_MAX 256

func dump_memory
        mov r6, lr
        adr r0, name_request
        mov r1, #SYS_OPEN_MODE_RB
        mov r2, #(name_request_end - name_request - 1)
        bl semihosting_open
        cmn r0, #1
        moveq pc, r6                    /* no request: nothing to dump */
        mov r4, r0
        adr r1, dump_range
        mov r0, #0
        str r0, [r1, #12]               /* no register window unless asked */
        adr r1, dump_block
        str r4, [r1]
        adr r0, dump_range
        str r0, [r1, #4]
        mov r0, #16
        str r0, [r1, #8]
        mov r0, #SYS_READ
        svc SEMIHOSTING_SVC
        mov r2, r0                      /* bytes not read: 0 or 8 when complete */
        adr r1, dump_block
        str r4, [r1]
        mov r0, #SYS_CLOSE
        svc SEMIHOSTING_SVC
        cmp r2, #8
        beq 1f                          /* memory only */
        cmp r2, #0
        movne pc, r6
1:      adr r0, name_dump
        mov r1, #SYS_OPEN_MODE_WB
        mov r2, #(name_dump_end - name_dump - 1)
        bl semihosting_open
        cmn r0, #1
        moveq pc, r6
        mov r4, r0
        ldr r0, dump_range
        ldr r1, dump_range + 4
        bl semihosting_write

        /* The register window, copied into register_copy word by word. */
        ldr r1, dump_range + 8
        bic r1, r1, #3
        ldr r3, dump_range + 12
        bic r3, r3, #3
        cmp r3, #REGISTER_WINDOW_MAX
        movhi r3, #REGISTER_WINDOW_MAX
        cmp r3, #0
        beq 3f                          /* no window */
        adr r2, register_copy
2:      ldr r0, [r1], #4                /* in address order, one word at a time */
        str r0, [r2], #4
        subs r3, r3, #4
        bne 2b
        ldr r1, dump_range + 12
        bic r1, r1, #3
        cmp r1, #REGISTER_WINDOW_MAX
        movhi r1, #REGISTER_WINDOW_MAX
        adr r0, register_copy
        bl semihosting_write
3:      adr r1, dump_block
        str r4, [r1]
        mov r0, #SYS_CLOSE
        svc SEMIHOSTING_SVC
        mov pc, r6
endfunc dump_memory

/*
 * semihosting_write: SYS_WRITE of r1 bytes at r0 to the handle in r4.
 * Clobbers r0, r1, r3.
 */
func semihosting_write
        adr r3, dump_block
        str r4, [r3]
        str r0, [r3, #4]
        str r1, [r3, #8]
        mov r1, r3
        mov r0, #SYS_WRITE
        svc SEMIHOSTING_SVC
        mov pc, lr
endfunc semihosting_write

/*
 * semihosting_open: SYS_OPEN of the name at r0 (length r2) in mode r1.
 * Out: r0 the handle, or -1. Clobbers r1, r3.
 */
func semihosting_open
        adr r3, dump_block
        stmia r3, {r0, r1, r2}
        mov r1, r3
        mov r0, #SYS_OPEN
        svc SEMIHOSTING_SVC
        mov pc, lr
endfunc semihosting_open

/*
 * sum_words: adds the words of [r0, r1) to the running sums.
 * In: r0 start, r1 end (word aligned, r0 <= r1), r2 sum a, r3 sum b.
 * Out: r2 += each word, r3 += r2 after each word. Clobbers r0, r1, r4, r5.
 * No stack.
 */
func sum_words
        sub r1, r1, #4                  /* last start of a pair is r1 - 8 */
sum_pairs:
        cmp r0, r1
        bhs sum_tail
        ldmia r0!, {r4, r5}
        add r2, r2, r4
        add r3, r3, r2
        add r2, r2, r5
        add r3, r3, r2
        b sum_pairs
sum_tail:
        ldreq r4, [r0]                  /* one word left */
        addeq r2, r2, r4
        addeq r3, r3, r2
        mov pc, lr
endfunc sum_words

/*
 * put_text: appends the NUL-terminated text at r0 to the line at r3.
 * In: r0 text, r3 cursor. Out: r3 advanced. Clobbers r0, r1. No stack.
 */
func put_text
1:      ldrb r1, [r0], #1
        cmp r1, #0
        strneb r1, [r3], #1
        bne 1b
        mov pc, lr
endfunc put_text

/*
 * put_word: appends the key text at r1 and r0 as eight hex digits.
 * put_hex: appends r0 in hex from the digit at bit r1 (28 for eight digits) down.
 * In: r0 value, r1 key or first shift, r3 cursor. Out: r3 advanced.
 * Clobbers r0-r2. No stack.
 */
func put_word
1:      ldrb r2, [r1], #1
        cmp r2, #0
        strneb r2, [r3], #1
        bne 1b
        mov r1, #28
put_hex:
        mov r2, r0, lsr r1
        and r2, r2, #0xF
        cmp r2, #10
        addlo r2, r2, #'0'
        addhs r2, r2, #('A' - 10)
        strb r2, [r3], #1
        subs r1, r1, #4
        bpl put_hex
        mov pc, lr
endfunc put_word

/* Texts of the report, each on a word boundary, which adr can always reach. */
        .balign 4
text_banner:    .asciz "QVKERNEL"
        .balign 4
key_r0:         .asciz " r0="
        .balign 4
key_r1:         .asciz " r1="
        .balign 4
key_r2:         .asciz " r2="
        .balign 4
key_pc:         .asciz " pc="
        .balign 4
key_cpsr:       .asciz " cpsr="
        .balign 4
key_mode:       .asciz " mode="
        .balign 4
key_midr:       .asciz " midr="
        .balign 4
key_sctlr:      .asciz " sctlr="
        .balign 4
key_hsctlr:     .asciz " hsctlr="
        .balign 4
key_hvbar:      .asciz " hvbar="
        .balign 4
key_cntvct:     .asciz " cntvct="
        .balign 4
text_intact:    .asciz " intact=yes\n"
        .balign 4
text_damaged:   .asciz " intact=no\n"

        .balign 4
name_request:   .asciz "qv-dump-request"
name_request_end:
        .balign 4
name_dump:      .asciz "qv-dump.bin"
name_dump_end:

        .balign 4
report_line:                            /* written only after the checksum */
        .space 192
dump_block:                             /* semihosting parameter block */
        .space 12
dump_range:                             /* the request: memory, register window */
        .space 16
register_copy:                          /* the register window as read */
        .space REGISTER_WINDOW_MAX

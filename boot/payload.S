/*
 * The kernel as one XZ stream, followed by its uncompressed size as a 32-bit
 * little-endian word. tools/make-image assembles this file with the stream's
 * path in QV_PAYLOAD_FILE and the kernel's size in QV_KERNEL_SIZE.
 */
        .section .payload, "a"
        .global payload, size_trailer, payload_end
payload:
        .incbin QV_PAYLOAD_FILE
size_trailer:
        /* unaligned: the entry code reads it one byte at a time */
        .byte (QV_KERNEL_SIZE) & 0xFF, ((QV_KERNEL_SIZE) >> 8) & 0xFF
        .byte ((QV_KERNEL_SIZE) >> 16) & 0xFF, ((QV_KERNEL_SIZE) >> 24) & 0xFF
payload_end:

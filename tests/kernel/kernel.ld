/*
 * The test kernel: one block of position-independent code and read-only
 * data, linked at 0, kernel_start first. make-kernel.py appends the filler.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(kernel_start)

SECTIONS
{
  . = 0;
  .text : {
    *(.text.kernel_start)
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  }
  /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note*) }
  ASSERT(SIZEOF(.text) > 0, "empty kernel")
}

ASSERT(kernel_start == 0, "kernel_start must be the first byte")

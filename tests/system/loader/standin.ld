/*
 * The stand-in loader runs near the top of the RAM that both machines of the
 * tests have (QEMU virt with -m 1G: from 0x40000000; midway with -m 2G: from
 * 0), far above every placement of the image and the kernel. The
 * test script reads the three fixed places below from this program's symbols.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(standin_start)

standin_staging = 0x70000000;   /* the image file, as QEMU loads it */
standin_dtb     = 0x7D000000;   /* the devicetree handed to the image */
standin_params  = 0x7E000000;   /* the parameter block of the case */

SECTIONS
{
  . = 0x7F000000;
  .text : {
    KEEP(*(.text.standin_start))
    *(.text .text.*)
    *(.rodata .rodata.*)
  }
  .bss (NOLOAD) : ALIGN(0x4000) {
    standin_section_table = .;
    . += 0x4000;
    standin_lpae_table = .;
    . += 32;
    . = ALIGN(8);
    . += 0x1000;
    standin_stack_top = .;
  }
  /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note*) }
}

ASSERT(standin_section_table % 0x4000 == 0, "the section table needs 16 KiB alignment")
ASSERT(standin_lpae_table % 32 == 0, "the LPAE first-level table needs 32-byte alignment")

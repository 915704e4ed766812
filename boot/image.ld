/*
 * Layout of the boot image. The image is linked at address 0 and runs wherever
 * it is placed; every section lies in the file at an offset equal to its
 * relative virtual address, so the file a boot loader copies and the image a
 * UEFI PE loader maps are the same bytes.
 *
 *   0x0000  header words (a boot loader jumps here), then the PE/COFF header
 *   0x1000  code: image_entry first, the hand-over code in its fixed order
 *           extension table, read-only data, XZ payload, size trailer
 *   .data   on a 4 KiB boundary: the GOT first, then initialised globals,
 *           padded to the PE file alignment; the file ends there
 *   then in memory only: BSS, the 4 KiB stack, the 64 KiB heap
 *
 * The header words, the PE fields and the extension table are written here as
 * data statements, so the file carries no absolute relocation for them. The
 * ASSERTs at the end check the layout rules, among them the code order that
 * the entry code (boot/entry.S) relies on when it moves itself.
 */

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_header)
EXTERN(image_entry uefi_image_entry)

/* kernel_load_offset and move_gap come from boot/entry.S, which uses them */
image_stack_size   = 0x1000;
heap_size          = 0x10000;
section_alignment  = 0x1000;
file_alignment     = 0x200;

SECTIONS
{
  . = 0;

  .text : {
    image_header = .;
    LONG(0xE2255A4D)                 /* "MZ" + eor r5, r5, #0x4D000 */
    LONG(0xE2255A4D)                 /* the same again: r5 unchanged */
    LONG(0xE1A00000) LONG(0xE1A00000) LONG(0xE1A00000)   /* mov r0, r0 */
    LONG(0xE1A00000) LONG(0xE1A00000) LONG(0xE1A00000)
    LONG(0xEA000000 | (((image_entry - 0x28) >> 2) & 0x00FFFFFF))   /* b image_entry */
    LONG(0x016F2818)                 /* image_magic */
    LONG(0)                          /* start address: link address of the first byte */
    LONG(image_end)                  /* end address: link address of the image end */
    LONG(0x04030201)                 /* endian_marker */
    LONG(0x45454545)                 /* extension_magic "EEEE" */
    LONG(extension_table)
    LONG(pe_header)                  /* also the DOS header's e_lfanew */

    /* PE signature and COFF file header */
    pe_header = .;
    LONG(0x00004550)                 /* "PE\0\0" */
    SHORT(0x01C2)                    /* Machine: 32-bit ARM (Thumb-capable) */
    SHORT(2)                         /* NumberOfSections */
    LONG(0) LONG(0) LONG(0)          /* TimeDateStamp, PointerToSymbolTable, NumberOfSymbols */
    SHORT(pe_optional_header_end - pe_optional_header)   /* SizeOfOptionalHeader */
    SHORT(0x0306)                    /* executable, no line numbers, 32-bit, no debug info */

    /* PE32 optional header */
    pe_optional_header = .;
    SHORT(0x010B)                    /* PE32 */
    BYTE(0x02) BYTE(0x14)            /* linker version */
    LONG(text_size)                  /* SizeOfCode */
    LONG(data_virtual_size)          /* SizeOfInitializedData */
    LONG(0)                          /* SizeOfUninitializedData */
    LONG(uefi_image_entry)           /* AddressOfEntryPoint */
    LONG(text_start)                 /* BaseOfCode */
    LONG(data_start)                 /* BaseOfData */
    LONG(0)                          /* ImageBase */
    LONG(section_alignment)
    LONG(file_alignment)
    SHORT(0) SHORT(0)                /* operating-system version */
    SHORT(1) SHORT(0)                /* image version */
    SHORT(0) SHORT(0) LONG(0)        /* subsystem version, Win32VersionValue */
    LONG(image_virtual_size)         /* SizeOfImage */
    LONG(text_start)                 /* SizeOfHeaders */
    LONG(0)                          /* CheckSum */
    SHORT(10)                        /* Subsystem: EFI application */
    SHORT(0)                         /* DllCharacteristics */
    LONG(0) LONG(0) LONG(0) LONG(0)  /* stack and heap reserve and commit */
    LONG(0)                          /* LoaderFlags */
    LONG(6)                          /* NumberOfRvaAndSizes */
    LONG(0) LONG(0)                  /* export */
    LONG(0) LONG(0)                  /* import */
    LONG(0) LONG(0)                  /* resource */
    LONG(0) LONG(0)                  /* exception */
    LONG(0) LONG(0)                  /* certificate */
    LONG(0) LONG(0)                  /* base relocation */
    pe_optional_header_end = .;

    /* section table */
    BYTE(0x2E) BYTE(0x74) BYTE(0x65) BYTE(0x78) BYTE(0x74) BYTE(0) BYTE(0) BYTE(0)   /* ".text" */
    LONG(text_size) LONG(text_start) LONG(text_size) LONG(text_start)
    LONG(0) LONG(0) SHORT(0) SHORT(0)
    LONG(0x60000020)                 /* code, execute, read */
    BYTE(0x2E) BYTE(0x64) BYTE(0x61) BYTE(0x74) BYTE(0x61) BYTE(0) BYTE(0) BYTE(0)   /* ".data" */
    LONG(data_virtual_size) LONG(data_start) LONG(data_file_size) LONG(data_start)
    LONG(0) LONG(0) SHORT(0) SHORT(0)
    LONG(0xC0000040)                 /* initialised data, read, write */
    pe_section_table_end = .;
    LONG(0xE320F000) LONG(0xE320F000)   /* nop, nop */

    . = 0x1000;
    text_start = .;

    /* image_entry first: what runs before the restart point never runs again */
    KEEP(*(.text.image_entry))
    image_entry_end = .;
    /* the caches-on routines lie before the dispatch code */
    KEEP(*(.text.caches_on))
    /* dispatch code, processor table, caches-off and clean routines, then the
       hypervisor kernel vectors, hand_over_to_kernel and stub_handover_entry:
       the UEFI road cleans [processor_code_start, handover_code_end) as one range */
    processor_code_start = .;
    KEEP(*(.text.processor_dispatch))
    processor_routines_end = .;
    KEEP(*(.text.handover))
    handover_code_end = .;
    KEEP(*(.text.hyp))
    *(.text .text.*)

    /* read-only data: the extension table first */
    . = ALIGN(4);
    extension_table = .;
    LONG(6)                          /* entry length in words */
    LONG(0x42545651)                 /* "QVTB" */
    LONG(size_trailer)
    LONG(run_memory_size)            /* memory the image needs after its file end */
    LONG(kernel_load_offset)
    LONG(heap_size)
    LONG(0)                          /* end of the list */
    *(.rodata .rodata.*)

    /* the XZ stream and its size trailer, unaligned, right after the read-only data */
    KEEP(*(.payload))

    . = ALIGN(section_alignment);
  }
  text_size = SIZEOF(.text) - text_start;

  .data : {
    data_start = .;
    got_start = .;
    *(.got)
    *(.got.plt)
    got_end = .;
    *(.data .data.*)
    . = ALIGN(file_alignment);
  }
  image_end = .;
  data_file_size = image_end - data_start;

  .bss (NOLOAD) : {
    bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    bss_end = .;
  }
  image_stack = bss_end;
  stack_top = image_stack + image_stack_size;
  image_heap_end = stack_top + heap_size;
  run_memory_size = image_heap_end - image_end;

  /* On the UEFI road the firmware provides SizeOfImage bytes; .data's virtual
     size reaches the heap end so that the whole heap is the image's memory. */
  data_virtual_size = image_heap_end - data_start;
  image_virtual_size = ALIGN(image_heap_end, section_alignment);

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.eh_frame*)
    *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*)
  }

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(pe_header == 0x40, "the PE header must start at 0x40")
ASSERT(pe_optional_header_end - pe_optional_header == 0x90, "PE32 optional header with six data directories is 0x90 bytes")
ASSERT(pe_section_table_end == 0x138, "section table must end at 0x138")
ASSERT(image_entry == text_start, "image_entry must be the first code")
ASSERT(extension_table % 4 == 0, "extension table must be word-aligned")
ASSERT(data_start % section_alignment == 0, ".data must start on a section boundary")
ASSERT(data_file_size % file_alignment == 0, ".data's file part must be a multiple of the file alignment")
ASSERT(got_start == data_start, "the GOT must come first in .data")
ASSERT(bss_start == image_end, "BSS must follow the file end")
ASSERT(stack_top % 8 == 0, "the stack top must be 8-byte aligned")
ASSERT(image_virtual_size >= image_heap_end, "SizeOfImage must reach the heap end")
ASSERT(image_virtual_size % section_alignment == 0, "SizeOfImage must be a multiple of the section alignment")
ASSERT(size_trailer + 4 == payload_end, "the size trailer must end the payload section")
ASSERT(text_start == 0x1000, "code must start at 0x1000, where the header's branch goes")
ASSERT(extension_table >= handover_code_end, "read-only data must follow the code")

/* Code order of the entry (boot/entry.S). The kernel may be unpacked over
   everything below got_fixup, and a move copies only from placement_check
   rounded down to 32. */
ASSERT(image_entry < placement_check && placement_check < got_fixup,
       "the restart point must lie after the pre-restart code and before got_fixup")
ASSERT(read_kernel_size > got_fixup && link_addresses > got_fixup && image_entry_end > link_addresses,
       "what image_entry runs or reads after the placement check must lie above got_fixup")
ASSERT(processor_code_start >= image_entry_end && hyp_vector_table >= image_entry_end,
       "every other routine follows image_entry")
ASSERT(processor_code_start < processor_routines_end
       && processor_routines_end <= hyp_kernel_vectors
       && hyp_kernel_vectors < hand_over_to_kernel
       && hand_over_to_kernel < stub_handover_entry
       && stub_handover_entry < handover_code_end,
       "dispatch code, processor table, caches-off and clean routines, hyp_kernel_vectors, hand_over_to_kernel and stub_handover_entry must follow each other")
ASSERT(handover_code_end <= hyp_vector_table, "the hypervisor code follows the hand-over code")
ASSERT(hyp_kernel_vectors % 32 == 0, "HVBAR needs hyp_kernel_vectors 32-byte aligned")
ASSERT(hyp_vector_table % 32 == 0, "HVBAR needs hyp_vector_table 32-byte aligned")
ASSERT(mmu_enable_common_block % 32 == 0, "the SCTLR write and its read-back must share one 32-byte block")

/* The move gap: a copy that ends the kernel by one byte past got_fixup lies at
   got_fixup + 1 + move_gap - 255 or higher, after rounding down to 256. */
ASSERT(move_gap == ((processor_routines_end - placement_check + 256) & ~255),
       "move_gap in boot/entry.S must be (processor_routines_end - placement_check + 256) rounded down to 256")
ASSERT(got_fixup + 1 + move_gap - 255 >= processor_routines_end,
       "a moved copy could overwrite the move loop or the processor routines it still runs")

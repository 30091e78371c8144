/* DOVRIK.EXE: an MZ program with a 64 KB data segment of its own.
 *
 * The code runs at CS = PSP with offsets from 100h, as in a .COM; the
 * header's CS of FFF0h (load segment - 10h) puts it there.  Constant data,
 * initialised data, .bss (the run's data area among it) and the stack share
 * one segment, DS = ES = SS, that starts at the first paragraph after the
 * code.  The segments overlap in offsets on purpose, hence the link needs
 * --no-check-sections.  DOS gives the program exactly the memory it needs
 * (minalloc = maxalloc) or refuses to load it.
 */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The stack the program must always have left below the top of the data
 * segment; the deepest call chain of a run takes well under half of it. */
__stack_reserve = 2048;
__stack_top = 0xFFFC;

/* The block buffer, for large reads of USERS.DAT: 32 KB that start.S asks
 * DOS for at run time, a segment of its own (dos_files.cpp).  It is not part
 * of the memory DOS must give the program at load: with less, the program
 * reads USERS.DAT record by record. */
__block_size = 0x8000;
__block_paragraphs = __block_size >> 4;

/* The banks for the night's phones, two of 4,096 phones of 12 bytes
 * (dos_gather.cpp), asked for after the block buffer; with less memory, the
 * largest block DOS has, if it holds 32 phones a bank. */
__gather_paragraphs = 2 * ((4096 * 12) >> 4);
__gather_least = 2 * ((32 * 12) >> 4);

SECTIONS
{
  .header 0 : AT(0)
  {
    SHORT(0x5A4D)                          /* "MZ" */
    SHORT(__file_size % 512)               /* bytes in the last page */
    SHORT((__file_size + 511) / 512)       /* pages */
    SHORT(0)                               /* relocations */
    SHORT(2)                               /* header paragraphs */
    SHORT(__extra_paragraphs)              /* minalloc */
    SHORT(__extra_paragraphs)              /* maxalloc */
    SHORT(__data_offset >> 4)              /* SS, relative to the load segment */
    SHORT(__stack_top)                     /* SP */
    SHORT(0)                               /* checksum */
    SHORT(0x100)                           /* IP */
    SHORT(0xFFF0)                          /* CS: the PSP */
    SHORT(0x1C)                            /* relocation table */
    SHORT(0)                               /* overlay */
    LONG(0)
  }

  .text 0x100 : AT(0x20)
  {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  __code_size = SIZEOF(.text);
  __data_offset = ALIGN(SIZEOF(.text), 16);

  /* Offset 0 holds a guard: no object may have the address of a null
   * pointer. */
  .rodata 0 : AT(0x20 + __data_offset)
  {
    LONG(0xDEADBEEF)
    *(.rodata .rodata.*)
  }
  /* An explicit load address: left to itself ld aligns it on its own and
   * the data drifts from the offsets the code uses. */
  .data : AT(0x20 + __data_offset + ADDR(.data))
  {
    *(.data .data.*)
  }
  __file_size = LOADADDR(.data) + SIZEOF(.data);

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  __extra_paragraphs = (__data_offset + 0x10000 - (__file_size - 0x20) + 15) >> 4;

  .init_array : { *(.init_array*) *(.ctors*) }

  /* The last line: sections an ELF link makes for itself, all empty here. */
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*)
                *(.got*) *(.igot*) *(.iplt) *(.rel.*) }
}

ASSERT(LOADADDR(.rodata) - ADDR(.rodata) == 0x20 + __data_offset, "constant data off its load address")
ASSERT(LOADADDR(.data) - ADDR(.data) == 0x20 + __data_offset, "data off its load address")
ASSERT(0x100 + __code_size <= 0x10000, "the code does not fit its segment")
ASSERT(__bss_end + __stack_reserve <= __stack_top, "the data segment does not fit: data area, buffers and stack exceed 64 KB")
ASSERT(SIZEOF(.init_array) == 0, "global constructors present; make the object constinit")

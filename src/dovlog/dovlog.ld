/* DOVLOG.EXE: laid out as DOVRIK.EXE (src/platform/dos/dovrik.ld), code at
 * CS = PSP from 100h and one data segment DS = ES = SS after it, but the
 * data segment ends with a small stack above .bss instead of filling
 * 64 KB: the program needs a few KB of memory in all. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

__stack_size = 2048;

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

  .rodata 0 : AT(0x20 + __data_offset)
  {
    LONG(0xDEADBEEF)
    *(.rodata .rodata.*)
  }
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
  __stack_top = ALIGN(__bss_end + __stack_size, 16);
  __extra_paragraphs = (__data_offset + __stack_top - (__file_size - 0x20) + 15) >> 4;

  .init_array : { *(.init_array*) *(.ctors*) }

  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*)
                *(.got*) *(.igot*) *(.iplt) *(.rel.*) }
}

ASSERT(LOADADDR(.rodata) - ADDR(.rodata) == 0x20 + __data_offset, "constant data off its load address")
ASSERT(LOADADDR(.data) - ADDR(.data) == 0x20 + __data_offset, "data off its load address")
ASSERT(__stack_top <= 0xFFF0, "the data segment does not fit in 64 KB")
ASSERT(SIZEOF(.init_array) == 0, "global constructors present; make the object constinit")

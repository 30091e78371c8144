// The start of DOVRIK.EXE, and its way out.
//
// DOS enters at PSP:0100h with DS = ES = PSP and SS:SP at the top of the
// data segment (the header says so, see dovrik.ld).  Before any C++ runs,
// the processor is checked, in instructions every processor can run, so
// that an unfit machine gets a message instead of a hang; then .bss is
// cleared, the command tail copied, the block buffer and the banks for the
// night's phones allocated when DOS has the room, and the interrupt
// handlers put in place for the whole run.  No coprocessor is needed: the
// program has no floating point (cmake/dos-image.cmake checks that no x87
// instruction is in it).
// The preprocessor knows i386 as a macro; the assembler needs the word.
#undef i386
        .code16
#include "platform/dos/vectors.inc"

        .section .text.start, "ax"
        .globl  _start
// Up to cpu_is_386 the assembler takes 8086 instructions only: an 8086 or a
// 286 must reach the message.
        .arch   i8086
_start:
#include "platform/dos/cpu_check.inc"

        .arch   i386
        .globl  cpu_is_386
cpu_is_386:
        // 386 instructions from here on.  GCC addresses locals through the
        // whole of ESP.
        movl    $__stack_top, %esp
        movw    %ss, %ax
        movw    %ax, %es

        // DOS clears no memory past the file.  DS is still the PSP.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb

        movw    $0x80, %si
        movw    $dos_command_tail, %di
        movw    $128, %cx
        rep movsb

        movw    %ss, %ax
        movw    %ax, %ds
        movw    %ax, %cs:data_segment

        // The block buffer is not part of the load image: it is 32 KB of
        // DOS's memory when DOS has them, and without it USERS.DAT is read
        // record by record (dos_files.cpp).  First the program's block is
        // cut to what it uses, from the PSP to the end of the data segment,
        // in case DOS gave it more than the header asks for.  DOS frees
        // both blocks when the program ends.
        movw    %cs, %dx
        movw    %dx, %es
        movw    %ss, %bx
        subw    %dx, %bx
        addw    $0x1000, %bx
        movb    $0x4A, %ah
        int     $0x21
        movw    $__block_paragraphs, %bx
        movb    $0x48, %ah
        int     $0x21
        jc      1f
        movw    %ax, dos_block_segment
1:
        // Then the banks for the night's phones (dos_gather.cpp): what is
        // asked for, else the largest block DOS has, which a refusal
        // leaves in BX, if it is worth having; else none, and each phone
        // is inserted on its own.
        movw    $__gather_paragraphs, %bx
        movb    $0x48, %ah
        int     $0x21
        jnc     2f
        cmpw    $__gather_least, %bx
        jb      3f
        movb    $0x48, %ah
        int     $0x21
        jc      3f
2:
        movw    %ax, dos_gather_segment
        movw    %bx, dos_gather_paragraphs
3:
        hook_vectors

        call_main dos_main, dos_exit

// Ctrl-C and Ctrl-Break are ignored: the break setting is off for the run,
// and an abort in the middle of the rewrite would leave PHONES.DAT cut short.
int23_handler:
        iret

// A critical error is failed at once, without a question, and its code is
// kept for take_critical_error.  AH bit 3 says whether DOS takes Fail; where
// it does not (DOS 3.0 and older), DOS would turn Fail into Abort and end the
// program in the middle of its work, without its report and with
// errorlevel 0.  Then the handler does not go back to DOS at all: it returns
// from the program's INT 21h itself, as a failed call, in the way DOS 2
// handlers did.  DOS called it on the program's stack, with the program's
// registers of the call and its return frame under its own frame:
//   IP CS FLAGS (INT 24h) | AX BX CX DX SI DI BP DS ES | IP CS FLAGS (INT 21h)
int24_handler:
        pushw   %ds
        pushw   %ax
        movw    %cs:data_segment, %ds
        movw    %di, %ax
        movb    %al, dos_critical_code
        movb    $1, dos_critical_occurred
        popw    %ax
        popw    %ds
        testb   $0x08, %ah
        jz      return_failed_call
        movb    $3, %al
        iret
return_failed_call:
        addw    $6, %sp
        popw    %ax
        popw    %bx
        popw    %cx
        popw    %dx
        popw    %si
        popw    %di
        popw    %bp
        popw    %ds
        popw    %es
        // What DOS returns for a failed call: carry and error 53h ("fail
        // on INT 24h"); from 36h, free space, AX = FFFFh.
        cmpb    $0x36, %ah
        movw    $0xFFFF, %ax
        je      1f
        movw    $0x53, %ax
1:      pushw   %bp
        movw    %sp, %bp
        orb     $1, 6(%bp)
        // DOS stays in its critical-error state until a call above 0Ch;
        // 19h (the current drive) touches nothing and ends it here.
        pushw   %ax
        movb    $0x19, %ah
        int     $0x21
        popw    %ax
        popw    %bp
        iret

// extern "C" void dos_exit(uint32_t exit_code): puts the old INT 23h and
// INT 24h back and ends the process.
        .globl  dos_exit
dos_exit:
        exit_restoring_vectors

data_segment:
        .word   0

        .section .rodata
no_386_text:
        .ascii  "Dovrik needs a 386 or later.\r\n"
        .set    no_386_length, . - no_386_text

        old_vectors

        .section .note.GNU-stack, "", @progbits

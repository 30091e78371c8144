// The start of DOVLOG.EXE, the nightly job's companion, and its way out.
//
// As DOVRIK.EXE: DOS enters at PSP:0100h with SS:SP at the top of the data
// segment (dovlog.ld), the processor is checked first, then .bss is
// cleared and the command tail copied.  Unlike DOVRIK.EXE the data segment
// is only as large as the program needs, so that DOVLOG.EXE still loads
// when too little memory is left for Dovrik: that is a night it must log.
#undef i386
        .code16
#include "platform/dos/vectors.inc"

        .section .text.start, "ax"
        .globl  _start
        .arch   i8086
_start:
#include "platform/dos/cpu_check.inc"

        .arch   i386
        .globl  cpu_is_386
cpu_is_386:
        movl    $__stack_top, %esp
        movw    %ss, %ax
        movw    %ax, %es

        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb

        movw    $0x80, %si
        movw    $dovlog_command_tail, %di
        movw    $128, %cx
        rep movsb

        // Ctrl-C is ignored and a critical error failed at once: an
        // unattended event must never wait at "Abort, Retry, Fail?".
        movw    %ss, %ax
        movw    %ax, %ds
        hook_vectors

        call_main dovlog_main, dovlog_exit

int23_handler:
        iret

// Fail where DOS takes it (DOS 3.1 on); older DOS turns it into Abort.
int24_handler:
        movb    $3, %al
        iret

// extern "C" void dovlog_exit(uint32_t errorlevel): puts the old INT 23h
// and INT 24h back and ends the process.
        .globl  dovlog_exit
dovlog_exit:
        exit_restoring_vectors

        .section .rodata
no_386_text:
        .ascii  "DOVLOG needs a 386 or later.\r\n"
        .set    no_386_length, . - no_386_text

        old_vectors

        .section .note.GNU-stack, "", @progbits

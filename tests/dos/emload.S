# EMLOAD.COM: runs a program on a machine that seems to have no
# coprocessor, so that a test sees every x87 instruction it executes.
#
#     EMLOAD PROGRAM [TAIL]
#
# sets CR0.EM and clears CR0.MP (386 and later, real mode), so that every
# x87 instruction raises INT 7 (device not available), takes over INT 7,
# and runs PROGRAM (a full name) with TAIL as its command tail.  An x87
# instruction in the child ends it at once: "EMLOAD: x87 instruction at
# SSSS:OOOO" on standard output and errorlevel 247.  Afterwards CR0 and
# INT 7 are restored; EMLOAD's errorlevel is the child's.  A failure of its
# own is "EMLOAD failed", errorlevel 254.

        .code16
        .text
        .globl  _start
_start:
        movw    $stack_top, %sp
        movw    $0x81, %si
        movw    $program, %di
        call    word                    # PROGRAM
        call    take_tail

        call    give_back_memory
        jc      fail
        movw    $0x3507, %ax            # the old INT 7, then ours
        int     $0x21
        movw    %bx, old7
        movw    %es, old7 + 2
        pushw   %cs
        popw    %es
        movw    $0x2507, %ax
        movw    $trap, %dx
        int     $0x21
        movl    %cr0, %eax
        movl    %eax, old_cr0
        orb     $0x04, %al              # EM
        andb    $0xfd, %al              # not MP
        movl    %eax, %cr0

        call    run_program
        pushf
        movl    old_cr0, %eax
        movl    %eax, %cr0
        pushw   %ds
        movw    $0x2507, %ax
        movw    old7, %dx
        movw    old7 + 2, %ds
        int     $0x21
        popw    %ds
        popf
        jc      fail
        jmp     end_as_child

# INT 7: an x87 instruction in the child.  Say where, and end the child.
trap:   movw    %sp, %bp
        movl    %cr0, %eax
        andb    $0xfb, %al              # EM off: nothing else should trap
        movl    %eax, %cr0
        pushw   %cs
        popw    %ds
        pushw   %cs
        popw    %es
        movw    2(%bp), %ax             # the faulting CS
        movw    $where, %di
        call    hex4
        incw    %di
        movw    (%bp), %ax              # and IP
        call    hex4
        movw    $(trapped_end - trapped), %cx
        movw    $trapped, %dx
        movb    $0xf7, %al              # ends the child, whose PSP is current
        jmp     say_and_end

# AX as four upper-case hexadecimal digits at DI.
hex4:   movw    $4, %cx
1:      rolw    $4, %ax
        movb    %al, %bl
        andb    $0x0f, %bl
        addb    $'0', %bl
        cmpb    $'9', %bl
        jbe     2f
        addb    $7, %bl
2:      movb    %bl, (%di)
        incw    %di
        loop    1b
        ret

        .include "tail.inc"
        .include "child.inc"
        .include "run.inc"

trapped: .ascii "EMLOAD: x87 instruction at "
where:  .ascii  "0000:0000\r\n"
trapped_end:
failed: .ascii  "EMLOAD failed\r\n"
failed_end:
        .balign 4
old_cr0: .long  0
old7:   .word   0, 0
        child_data
        .space  256
stack_top:
end:

# LOWMEM.COM: runs a program with only so much conventional memory free.
#
#     LOWMEM N PROGRAM [TAIL]
#
# takes all the free memory but N KB (after the copy of the environment
# DOS makes for the child) in a block of its own, runs PROGRAM (a full
# name) with TAIL as its command tail in the N KB left, then gives the
# block back.  LOWMEM's errorlevel is the child's.  When DOS cannot load
# the program in that room it says "LOWMEM: not enough memory to load the
# program" and ends with errorlevel 252; any other failure of its own is
# "LOWMEM failed", errorlevel 254.  (DOSBox's LOADFIX does the like; the
# FreeDOS files here have none.)

        .code16
        .text
        .globl  _start
_start:
        movw    $stack_top, %sp
        movw    $0x81, %si
        call    decimal                 # N, into CX
        shlw    $6, %cx                 # KB to paragraphs
        movw    %cx, want
        movw    $program, %di
        call    word                    # PROGRAM
        call    take_tail

        call    give_back_memory
        jc      fail
        movw    0x2c, %ax               # the environment's size, from its
        decw    %ax                     # arena header
        movw    %ax, %es
        movw    %es:3, %dx
        incw    %dx                     # and the header of its copy
        pushw   %cs
        popw    %es
        movw    $0xffff, %bx            # the largest free block
        movb    $0x48, %ah
        int     $0x21
        subw    want, %bx
        jbe     7f                      # no more than N KB free: no pad
        subw    %dx, %bx
        jbe     7f
        movb    $0x48, %ah
        int     $0x21
        jc      fail
        movw    %ax, pad

7:      call    run_program
        jnc     8f
        cmpw    $8, %ax
        jne     fail
        movw    $(nomem_end - nomem), %cx
        movw    $nomem, %dx
        movb    $0xfc, %al
        jmp     say_and_end
8:      movb    $0x4d, %ah
        int     $0x21
        movb    %al, level
        movw    pad, %ax
        testw   %ax, %ax
        jz      9f
        movw    %ax, %es
        movb    $0x49, %ah
        int     $0x21
9:      movb    level, %al
        movb    $0x4c, %ah
        int     $0x21

        .include "tail.inc"
        .include "child.inc"
        .include "run.inc"

nomem:  .ascii  "LOWMEM: not enough memory to load the program\r\n"
nomem_end:
failed: .ascii  "LOWMEM failed\r\n"
failed_end:
        .balign 2
want:   .word   0
pad:    .word   0
level:  .byte   0
        child_data
        .space  256
stack_top:
end:

# HOLD.COM: runs a program with fewer file handles free.
#
#     HOLD N PROGRAM [TAIL]
#
# opens NUL N times and runs PROGRAM with TAIL as its command tail.  The
# child inherits the open handles, so of the 20 in its handle table only
# 15 - N are left beyond the five standard ones.  HOLD's errorlevel is the
# child's; if HOLD itself fails it says so on standard output and ends
# with errorlevel 254.

        .code16
        .text
        .globl  _start
_start:
        movw    $stack_top, %sp         # inside the block kept for the child
        movw    $0x81, %si
        call    skip_blanks
        xorw    %cx, %cx
1:      movb    (%si), %al              # N
        subb    $'0', %al
        cmpb    $9, %al
        ja      2f
        imulw   $10, %cx
        cbtw
        addw    %ax, %cx
        incw    %si
        jmp     1b
2:      call    skip_blanks
        movw    $program, %di
3:      movb    (%si), %al              # PROGRAM, NUL-terminated
        cmpb    $' ', %al
        je      4f
        cmpb    $'\t', %al
        je      4f
        cmpb    $0x0d, %al
        je      4f
        stosb
        incw    %si
        jmp     3b
4:      movb    $0, (%di)
        movw    $tail + 1, %di          # the rest, blank first, as DOS passes it
        xorb    %bl, %bl
5:      lodsb
        stosb
        cmpb    $0x0d, %al
        je      6f
        incb    %bl
        jmp     5b
6:      movb    %bl, tail

        jcxz    8f
7:      movw    $0x3d00, %ax
        movw    $nul, %dx
        int     $0x21
        jc      fail
        loop    7b

8:      movw    $(end + 15), %bx        # a .COM owns all memory: give it back
        shrw    $4, %bx
        movb    $0x4a, %ah
        int     $0x21
        jc      fail
        movw    %cs, block + 4
        movw    %cs, block + 8
        movw    %cs, block + 12
        movw    %sp, saved_sp
        movw    $0x4b00, %ax
        movw    $program, %dx
        movw    $block, %bx
        int     $0x21
        cli                             # only DS and CS are sure to survive
        movw    %cs, %dx
        movw    %dx, %ss
        movw    %cs:saved_sp, %sp
        sti
        movw    %dx, %ds
        movw    %dx, %es
        jc      fail
        movb    $0x4d, %ah
        int     $0x21
        movb    $0x4c, %ah
        int     $0x21

fail:   movb    $0x40, %ah
        movw    $1, %bx
        movw    $(failed_end - failed), %cx
        movw    $failed, %dx
        int     $0x21
        movw    $0x4cfe, %ax
        int     $0x21

skip_blanks:
        cmpb    $' ', (%si)
        je      1f
        cmpb    $'\t', (%si)
        jne     2f
1:      incw    %si
        jmp     skip_blanks
2:      ret

nul:    .asciz  "NUL"
failed: .ascii  "HOLD failed\r\n"
failed_end:
saved_sp:
        .word   0
block:  .word   0, tail, 0, fcb, 0, fcb, 0
fcb:    .space  16
program:
        .space  80
tail:   .space  128
        .space  256
stack_top:
end:

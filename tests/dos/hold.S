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
        call    decimal                 # N, into CX
        movw    $program, %di
        call    word                    # PROGRAM
        call    take_tail

        jcxz    8f
7:      movw    $0x3d00, %ax
        movw    $nul, %dx
        int     $0x21
        jc      fail
        loop    7b

8:      call    give_back_memory
        jc      fail
        call    run_program
        jc      fail
        jmp     end_as_child

        .include "tail.inc"
        .include "child.inc"
        .include "run.inc"

nul:    .asciz  "NUL"
failed: .ascii  "HOLD failed\r\n"
failed_end:
        child_data
        .space  256
stack_top:
end:

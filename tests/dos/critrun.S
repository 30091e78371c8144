# CRITRUN.COM: runs a program and, on one of its DOS calls, raises a
# critical error the way DOS does, to see what the program's INT 24h handler
# answers and what then becomes of the program.
#
#     CRITRUN FN N FLAGS PROGRAM [TAIL]
#
# FN and FLAGS in hex, N in decimal: the Nth INT 21h call with AH = FN is
# not carried out (reads and writes of the standard handles 0-4 are not
# counted, so that N counts those of files); instead INT 24h is called with
# AH = FLAGS (bit 0 write, bits 1-2 the disk area, bit 3 Fail allowed, bit 4
# Retry, bit 5 Ignore), AL = 2 (drive C:), DI = 2 (drive not ready) and
# BP:SI a block device's header, on the program's stack, under the
# program's registers of the call and its return frame, as DOS lays them
# out:
#   IP CS FLAGS (INT 24h) | AX BX CX DX SI DI BP DS ES | IP CS FLAGS (INT 21h)
# The answer is then taken as DOS takes it:
#   Fail, where FLAGS allows it: the call fails, carry set, AX = 53h;
#   Fail where it does not, and Abort: "CRITRUN: Abort" on standard output
#     and the program ends there, errorlevel 0, as DOS ends it;
#   Retry and Ignore: the call is carried out after all.
# A handler that returns to the program without coming back is not seen
# again.
#
# FN 24 (N is not used) leaves the critical errors to DOS itself: the first
# time the program sets its INT 24h handler (2524h), CRITRUN puts its own in
# between, which replaces bits 3-5 of AH, the answers allowed, with those of
# FLAGS and goes on to the program's handler, DOS's frame left as it is.
# After the program, CRITRUN says what the handler did with the first
# error: "CRITRUN: handler answered DOS" or, when the program's next call
# was the 19h that its return from the failed call makes, "CRITRUN: handler
# returned to the program".
#
# CRITRUN's errorlevel is the program's; "CRITRUN failed", errorlevel 254,
# when it cannot run it.

        .code16
        .text
        .globl  _start
_start:
        movw    $stack_top, %sp         # inside the block kept for the child
        movw    $0x81, %si
        call    hex
        movb    %al, function
        call    decimal
        movw    %ax, countdown
        call    hex
        movb    %al, flags
        movw    $program, %di
        call    word                    # PROGRAM
        call    take_tail

        call    give_back_memory
        jc      fail
        movw    $0x3521, %ax
        int     $0x21
        movw    %bx, old21
        movw    %es, old21 + 2
        pushw   %cs
        popw    %es
        movw    $hook, %dx
        movw    $0x2521, %ax
        int     $0x21

        movb    $1, armed
        call    run_program
        movb    $0, armed               # MOV leaves the carry of 4Bh
        movb    $0xfe, level
        jc      1f
        movb    $0x4d, %ah
        int     $0x21
        movb    %al, level
1:      pushw   %ds
        ldsw    old21, %dx
        movw    $0x2521, %ax
        int     $0x21
        popw    %ds
        cmpb    $0xfe, level
        je      fail
        movw    $(answered_end - answered), %cx
        movw    $answered, %dx
        cmpb    $2, first_error
        je      1f
        movw    $(returned_end - returned), %cx
        movw    $returned, %dx
        cmpb    $3, first_error
        jne     2f
1:      movb    $0x40, %ah
        movw    $1, %bx
        int     $0x21
2:      movb    level, %al
        movb    $0x4c, %ah
        int     $0x21

hook:   cmpb    $1, %cs:first_error     # the first call after it
        jne     1f
        movb    $2, %cs:first_error
        cmpb    $0x19, %ah
        jne     1f
        movb    $3, %cs:first_error
1:      cmpb    $0, %cs:armed
        je      chain
        cmpb    $0x24, %cs:function
        jne     1f
        cmpw    $0x2524, %ax
        jne     chain
        movb    $0, %cs:armed
        movw    %dx, %cs:program24
        movw    %ds, %cs:program24 + 2
        pushw   %ds
        pushw   %dx
        pushw   %cs
        popw    %ds
        movw    $filter24, %dx
        pushf
        lcall   *%cs:old21
        popw    %dx
        popw    %ds
        iret
1:      cmpb    %cs:function, %ah
        jne     chain
        cmpb    $0x3f, %ah
        je      1f
        cmpb    $0x40, %ah
        jne     2f
1:      cmpw    $4, %bx
        jbe     chain
2:      decw    %cs:countdown
        jnz     chain
        movb    $0, %cs:armed
        # The caller's return frame is on top of its stack: the registers
        # go under it, then DOS's call of the handler.
        pushw   %es
        pushw   %ds
        pushw   %bp
        pushw   %di
        pushw   %si
        pushw   %dx
        pushw   %cx
        pushw   %bx
        pushw   %ax
        movb    %cs:flags, %ah
        movb    $2, %al
        movw    $2, %di
        movw    %cs, %bp
        movw    $device, %si
        int     $0x24
        movb    %al, %cs:answer
        popw    %ax
        popw    %bx
        popw    %cx
        popw    %dx
        popw    %si
        popw    %di
        popw    %bp
        popw    %ds
        popw    %es
        cmpb    $2, %cs:answer
        je      abort
        cmpb    $3, %cs:answer
        jne     chain
        testb   $0x08, %cs:flags
        jz      abort
        movw    $0x53, %ax
        pushw   %bp
        movw    %sp, %bp
        orb     $1, 6(%bp)
        popw    %bp
        iret
chain:  ljmp    *%cs:old21

filter24:
        cmpb    $0, %cs:first_error
        jne     1f
        movb    $1, %cs:first_error
1:      andb    $0xc7, %ah
        orb     %cs:flags, %ah
        ljmp    *%cs:program24

abort:  pushw   %cs
        popw    %ds
        movw    $(aborted_end - aborted), %cx
        movw    $aborted, %dx
        movb    $0x40, %ah
        movw    $1, %bx
        pushf
        lcall   *%cs:old21
        movw    $0x4c00, %ax
        pushf
        lcall   *%cs:old21

        .include "tail.inc"
        .include "child.inc"
        .include "run.inc"

# The hex number at SI, after blanks, into AL.
hex:    call    skip_blanks
        xorb    %ah, %ah
1:      movb    (%si), %al
        subb    $'0', %al
        cmpb    $9, %al
        jbe     2f
        movb    (%si), %al
        orb     $0x20, %al
        subb    $'a' - 10, %al
        cmpb    $10, %al
        jb      3f
        cmpb    $15, %al
        ja      3f
2:      shlb    $4, %ah
        orb     %al, %ah
        incw    %si
        jmp     1b
3:      movb    %ah, %al
        ret

failed: .ascii  "CRITRUN failed\r\n"
failed_end:
aborted:
        .ascii  "CRITRUN: Abort\r\n"
aborted_end:
answered:
        .ascii  "CRITRUN: handler answered DOS\r\n"
answered_end:
returned:
        .ascii  "CRITRUN: handler returned to the program\r\n"
returned_end:
        .balign 2
device: .word   0xffff, 0xffff, 0x0000, 0, 0
        .ascii  "\1       "
old21:  .long   0
program24:
        .long   0
countdown:
        .word   0
function:
        .byte   0
flags:  .byte   0
armed:  .byte   0
answer: .byte   0
first_error:                            # 0, 1 raised, 2 answered DOS, 3 returned
        .byte   0
level:  .byte   0
        child_data
        .space  256
stack_top:
end:

# LOCKRUN.COM: runs a program while one record of USERS.DAT is locked, as
# a BBS node locks a user's record while it updates it.
#
#     LOCKRUN N PROGRAM [TAIL]
#
# opens NODE1\MWORK\USERS.DAT (read and write, deny none), locks the 256
# bytes of record N (from 1) with 5Ch, runs PROGRAM with TAIL as its
# command tail, then unlocks and closes.  LOCKRUN's errorlevel is the
# child's.  Where DOS has no region locking (no SHARE) it says "LOCKRUN: no
# region locking" on standard output and ends with errorlevel 253; any
# other failure of its own is "LOCKRUN failed", errorlevel 254.

        .code16
        .text
        .globl  _start
_start:
        movw    $stack_top, %sp         # inside the block kept for the child
        movw    $0x81, %si
        call    skip_blanks
        xorl    %ecx, %ecx
1:      movb    (%si), %al              # N
        subb    $'0', %al
        cmpb    $9, %al
        ja      2f
        imull   $10, %ecx
        movzbl  %al, %eax
        addl    %eax, %ecx
        incw    %si
        jmp     1b
2:      movl    %ecx, record
        call    skip_blanks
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

        movw    $0x3d42, %ax
        movw    $users, %dx
        int     $0x21
        jc      fail
        movw    %ax, handle
        movb    $0x00, %al
        call    lock                    # 5C00h: lock
        jc      no_locking

        movw    $(end + 15), %bx        # a .COM owns all memory: give it back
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
        movb    %al, level
        movb    $0x01, %al
        call    lock                    # 5C01h: unlock
        movb    $0x3e, %ah
        movw    handle, %bx
        int     $0x21
        movb    level, %al
        movb    $0x4c, %ah
        int     $0x21

# 5Ch with AL as given, on the 256 bytes of the record.
lock:   movb    $0x5c, %ah
        movw    handle, %bx
        movl    record, %edx
        decl    %edx
        shll    $8, %edx
        movl    %edx, %ecx
        shrl    $16, %ecx
        xorw    %si, %si
        movw    $256, %di
        int     $0x21
        ret

no_locking:
        movw    $(nolock_end - nolock), %cx
        movw    $nolock, %dx
        movb    $0xfd, level
        jmp     say
fail:   movw    $(failed_end - failed), %cx
        movw    $failed, %dx
        movb    $0xfe, level
say:    movb    $0x40, %ah
        movw    $1, %bx
        int     $0x21
        movb    level, %al
        movb    $0x4c, %ah
        int     $0x21

skip_blanks:
        cmpb    $' ', (%si)
        je      1f
        cmpb    $'\t', (%si)
        jne     2f
1:      incw    %si
        jmp     skip_blanks
2:      ret

users:  .asciz  "NODE1\\MWORK\\USERS.DAT"
nolock: .ascii  "LOCKRUN: no region locking\r\n"
nolock_end:
failed: .ascii  "LOCKRUN failed\r\n"
failed_end:
        .balign 4
record: .long   0
handle: .word   0
level:  .byte   0
        .balign 2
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

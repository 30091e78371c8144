# LOCKRUN.COM: runs a program while another process holds a file open, and
# optionally a region of it locked, as a BBS node holds USERS.DAT while it
# updates a user's record.
#
#     LOCKRUN [/W] FILE MODE START LENGTH PROGRAM [TAIL]
#
# opens FILE with INT 21h 3Dh, AL = MODE (two hexadecimal digits: access
# and sharing mode, e.g. 42 read and write, deny none), locks LENGTH bytes
# from byte START (decimal) with 5Ch unless LENGTH is 0, runs PROGRAM (a
# full name) with TAIL as its command tail, then unlocks and closes.
# With /W the lock is taken only as PROGRAM first opens a file with write
# access (3Dh), so that what PROGRAM reads first it reads unlocked: a node
# that locks a region while the program runs.
# PROGRAM may be LOCKRUN again, so that several files are held.  LOCKRUN's
# errorlevel is the child's.  Where DOS has no region locking (no SHARE)
# it says "LOCKRUN: no region locking" on standard output and ends with
# errorlevel 253; any other failure of its own is "LOCKRUN failed",
# errorlevel 254.

        .code16
        .text
        .globl  _start
_start:
        movw    $stack_top, %sp         # inside the block kept for the child
        movw    $0x81, %si
        call    skip_blanks
        cmpb    $'/', (%si)
        jne     1f
        movb    1(%si), %al
        andb    $0xdf, %al
        cmpb    $'W', %al
        jne     fail
        movb    $1, deferred
        addw    $2, %si
1:      movw    $file, %di
        call    word                    # FILE
        call    skip_blanks
        xorw    %bx, %bx
        movb    $2, %cl
1:      lodsb                           # MODE: two hex digits
        subb    $'0', %al
        cmpb    $9, %al
        jbe     2f
        andb    $0xdf, %al              # A-F, either case
        subb    $7, %al
2:      shlb    $4, %bl
        orb     %al, %bl
        decb    %cl
        jnz     1b
        movb    %bl, mode
        call    number
        movl    %ecx, start
        call    number
        movl    %ecx, length
        movw    $program, %di
        call    word                    # PROGRAM
        call    take_tail

        movb    $0x3d, %ah
        movb    mode, %al
        movw    $file, %dx
        int     $0x21
        jc      fail
        movw    %ax, handle
        cmpl    $0, length
        je      7f
        cmpb    $0, deferred
        jne     6f
        movb    $0x00, %al
        call    lock                    # 5C00h: lock
        jc      no_locking
        jmp     7f
6:      movw    $0x3521, %ax
        int     $0x21
        movw    %bx, old21
        movw    %es, old21 + 2
        pushw   %cs
        popw    %es
        movw    $hook, %dx
        movw    $0x2521, %ax
        int     $0x21
        movb    $1, pending

7:      call    give_back_memory
        jc      fail
        call    run_program
        pushf
        cmpb    $0, deferred
        je      5f
        pushw   %ds
        ldsw    old21, %dx
        movw    $0x2521, %ax
        int     $0x21
        popw    %ds
5:      popf
        jc      fail
        movb    $0x4d, %ah
        int     $0x21
        movb    %al, level
        cmpb    $0, pending             # the program never opened for writing
        jne     fail
        cmpw    $0, hook_error
        je      4f
        cmpw    $1, hook_error
        je      no_locking
        jmp     fail
4:      cmpl    $0, length
        je      8f
        movb    $0x01, %al
        call    lock                    # 5C01h: unlock
8:      movb    $0x3e, %ah
        movw    handle, %bx
        int     $0x21
        movb    level, %al
        movb    $0x4c, %ah
        int     $0x21

# 5Ch with AL as given, on LENGTH bytes from START.
lock:   movb    $0x5c, %ah
        movw    handle, %bx
        movw    start, %dx
        movw    start + 2, %cx
        movw    length, %di
        movw    length + 2, %si
        int     $0x21
        ret

# /W: the INT 21h hook, which takes the lock once, before the program's
# first 3Dh with write access reaches DOS.  The lock must be LOCKRUN's, not
# the program's: its handle is in LOCKRUN's handle table, and SHARE takes
# the process in force as the lock's owner, so LOCKRUN's PSP (its CS) is
# made the current one around the 5Ch (50h).
hook:   cmpb    $0x3d, %ah
        jne     1f
        testb   $0x03, %al
        jz      1f
        cmpb    $0, %cs:pending
        jne     2f
1:      ljmp    *%cs:old21
2:      pushaw
        pushw   %ds
        pushw   %es
        pushw   %cs
        popw    %ds
        movb    $0, pending
        movb    $0x62, %ah
        int     $0x21
        movw    %bx, program_psp
        movb    $0x50, %ah
        movw    %cs, %bx
        int     $0x21
        movb    $0x00, %al
        call    lock                    # 5C00h: lock
        jnc     3f
        movw    %ax, hook_error
3:      movb    $0x50, %ah
        movw    program_psp, %bx
        int     $0x21
        popw    %es
        popw    %ds
        popaw
        jmp     1b

no_locking:
        movw    $(nolock_end - nolock), %cx
        movw    $nolock, %dx
        movb    $0xfd, %al
        jmp     say_and_end

# A decimal number at SI (after blanks) into ECX.
number: call    skip_blanks
        xorl    %ecx, %ecx
1:      movb    (%si), %al
        subb    $'0', %al
        cmpb    $9, %al
        ja      2f
        imull   $10, %ecx
        movzbl  %al, %eax
        addl    %eax, %ecx
        incw    %si
        jmp     1b
2:      ret

        .include "tail.inc"
        .include "child.inc"
        .include "run.inc"

nolock: .ascii  "LOCKRUN: no region locking\r\n"
nolock_end:
failed: .ascii  "LOCKRUN failed\r\n"
failed_end:
        .balign 4
start:  .long   0
old21:  .long   0
length: .long   0
handle: .word   0
mode:   .byte   0
level:  .byte   0
deferred:
        .byte   0
pending:
        .byte   0
        .balign 2
hook_error:
        .word   0
program_psp:
        .word   0
file:   .space  80
        child_data
        .space  256
stack_top:
end:

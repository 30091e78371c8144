# KEYSTUF.COM: a resident keyboard for DOSBox runs that have no one to type.
#
#     KEYSTUF AHEAD SCRIPT
#
# AHEAD goes into the BIOS keyboard buffer at once, as keys typed ahead of
# the next program.  SCRIPT is held back: each blocking read (INT 16h
# AH=00h or 10h) that finds the buffer empty gets its next key, so a program
# that discards typed-ahead keys still sees exactly the keys it waits for.
# "~" stands for Enter, and "-" is no key at all (an empty AHEAD is "-").
# Once SCRIPT runs out, reads block as on a real keyboard.
#
# DOSBox's console device reads through the INT 16h vector, and no timer is
# involved, so every run feeds the same keys at the same points.

        .code16
        .text
        .globl  _start
_start:
        jmp     install

old_int16:      .word   0, 0
next_key:       .word   script
script_end:     .word   script

int16:
        cmpb    $0x00, %ah
        je      1f
        cmpb    $0x10, %ah
        jne     chain
1:      pushw   %ax
        pushw   %bx
        pushw   %cx
        pushw   %ds
        movw    $0x40, %bx
        movw    %bx, %ds
        movw    0x1a, %bx               # buffer head == tail: empty
        cmpw    0x1c, %bx
        jne     2f
        movw    %cs:next_key, %bx
        cmpw    %cs:script_end, %bx
        jae     2f
        movb    %cs:(%bx), %cl
        incw    %cs:next_key
        call    stuff
2:      popw    %ds
        popw    %cx
        popw    %bx
        popw    %ax
chain:
        ljmp    *%cs:old_int16

# Puts the key CL into the BIOS buffer.  Enter gets its scan code as well,
# since some readers look at it.
stuff:
        xorb    %ch, %ch
        cmpb    $0x0d, %cl
        jne     1f
        movb    $0x1c, %ch
1:      movb    $0x05, %ah
        pushf
        lcall   *%cs:old_int16
        ret

script: .space  128                     # the resident part ends with it

# The rest is dropped when the program stays resident.
install:
        movw    $0x3516, %ax
        int     $0x21
        movw    %bx, old_int16
        movw    %es, old_int16+2
        pushw   %cs
        popw    %es

        movw    $0x81, %si
        call    skip_blanks
1:      call    next_char               # AHEAD: stuffed now
        jc      2f
        call    stuff
        jmp     1b
2:      call    skip_blanks
        movw    $script, %di
3:      call    next_char               # SCRIPT: kept for later
        jc      4f
        movb    %cl, (%di)
        incw    %di
        jmp     3b
4:      movw    %di, script_end

        movw    $0x2516, %ax
        movw    $int16, %dx
        int     $0x21
        movw    $(script + 128 + 15), %dx
        shrw    $4, %dx
        movw    $0x3100, %ax
        int     $0x21

        .include "tail.inc"

# The next key of the current word in CL, with "-" skipped and "~" made
# Enter; carry set at the end of the word.
next_char:
        movb    (%si), %cl
        cmpb    $0x0d, %cl
        je      2f
        cmpb    $' ', %cl
        je      2f
        cmpb    $'\t', %cl
        je      2f
        incw    %si
        cmpb    $'-', %cl
        je      next_char
        cmpb    $'~', %cl
        jne     1f
        movb    $0x0d, %cl
1:      clc
        ret
2:      stc
        ret

# The DOS floors of reading USERS.DAT, as .COM programs for DOSBox:
# FLOOR256.COM reads it record by record, FLOOR32K.COM in 32 KB reads.
# Assembled with READ_SIZE set (as --defsym READ_SIZE=256 or 32768).
#
#     FLOOR256
#
# opens NODE1\MWORK\USERS.DAT as a run does (read and write, deny none),
# reads it from the start with READ_SIZE-byte reads until one comes up short,
# closes it and ends with errorlevel 0; a failed call ends with errorlevel 1.

        .code16
        .text
        .globl  _start
_start:
        movw    $0x3d42, %ax
        movw    $name, %dx
        int     $0x21
        jc      fail
        movw    %ax, %bx
        movw    $0x4200, %ax            # to the start, as the run's first read
        xorw    %cx, %cx
        xorw    %dx, %dx
        int     $0x21
        jc      fail
1:      movb    $0x3f, %ah
        movw    $READ_SIZE, %cx
        movw    $buffer, %dx
        int     $0x21
        jc      fail
        cmpw    $READ_SIZE, %ax
        je      1b
        movb    $0x3e, %ah
        int     $0x21
        movw    $0x4c00, %ax
        int     $0x21
fail:   movw    $0x4c01, %ax
        int     $0x21

name:   .asciz  "NODE1\\MWORK\\USERS.DAT"
        .balign 16
buffer:

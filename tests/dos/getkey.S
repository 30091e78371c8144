# GETKEY.COM: waits for one key (INT 16h AH=00h) and writes its character
# to standard output.  Run after a program, it shows which key that program
# left unread.

        .code16
        .text
        .globl  _start
_start:
        xorb    %ah, %ah
        int     $0x16
        movb    %al, key
        movb    $0x40, %ah
        movw    $1, %bx
        movw    $1, %cx
        movw    $key, %dx
        int     $0x21
        movw    $0x4c00, %ax
        int     $0x21

key:    .byte   0

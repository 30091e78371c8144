# QEXIT.COM [N]: ends QEMU from DOS.  With
#   -device isa-debug-exit,iobase=0xf4,iosize=1
# QEMU exits with status 2 N + 1 (N from 0 to 255).  For emulators only:
# on a machine without that port it halts.

        .code16
        .text
        .globl  _start
_start:
        movw    $0x81, %si
        xorw    %bx, %bx
1:      lodsb
        cmpb    $' ', %al
        je      1b
2:      subb    $'0', %al
        cmpb    $9, %al
        ja      3f
        movw    %bx, %cx        # bx = bx * 10 + digit
        shlw    $2, %bx
        addw    %cx, %bx
        shlw    $1, %bx
        xorb    %ah, %ah
        addw    %ax, %bx
        lodsb
        jmp     2b
3:      movw    $0xf4, %dx
        movb    %bl, %al
        outb    %al, %dx
        cli
4:      hlt
        jmp     4b

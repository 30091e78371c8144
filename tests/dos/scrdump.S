# SCRDUMP.COM: writes the characters of the text screen (80 x 25, the
# active page, without attributes) to standard output, 2,000 bytes, row by
# row.  A headless DOSBox shows its screen to no one; this is how a test
# reads what a program put there.

        .code16
        .text
        .globl  _start
_start:
        movw    $0x40, %ax
        movw    %ax, %ds
        movw    0x4e, %si               # offset of the active page
        movw    $0xb800, %ax
        movw    %ax, %ds
        movw    $screen, %di            # ES = CS
        movw    $2000, %cx
1:      lodsw                           # AL character, AH attribute
        stosb
        loop    1b
        pushw   %cs
        popw    %ds
        movb    $0x40, %ah
        movw    $1, %bx
        movw    $2000, %cx
        movw    $screen, %dx
        int     $0x21
        movw    $0x4c00, %ax
        int     $0x21

screen:

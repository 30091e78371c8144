# MEMFREE.COM: prints the size in bytes of the memory block DOS gave it, the
# largest free block there was: what a program can be loaded into.
        .code16
        .text
        .globl  _start
_start:
        movw    %cs, %ax
        decw    %ax
        movw    %ax, %es
        movzwl  %es:3, %eax             # the block's paragraphs, from its MCB
        shll    $4, %eax
        movw    $digits_end, %di
        movl    $10, %ecx
1:      xorl    %edx, %edx
        divl    %ecx
        addb    $'0', %dl
        decw    %di
        movb    %dl, (%di)
        testl   %eax, %eax
        jnz     1b
        movw    %di, %dx
        movw    $digits_end + 2, %cx
        subw    %di, %cx
        movw    $1, %bx
        movb    $0x40, %ah
        int     $0x21
        movw    $0x4c00, %ax
        int     $0x21
digits: .space  10
digits_end:
        .ascii  "\r\n"

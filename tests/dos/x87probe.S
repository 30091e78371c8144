# X87PROBE.COM: executes one x87 instruction and ends with errorlevel 0:
# the check that EMLOAD.COM really catches one.

        .code16
        .text
        .globl  _start
_start:
        fninit
        movw    $0x4c00, %ax
        int     $0x21

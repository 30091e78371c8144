# FAULT21.COM: runs a program with an INT 21h function made to fail, and
# writes down every INT 21h call the program made.
#
#     FAULT21 TRACE FUNC N MODE ERROR [+ FUNC N MODE ERROR] PROGRAM [TAIL]
#
# FUNC is the function (AH, hex); N the call of it to fail, from 1; MODE
# T fails that call only, P that one and every later one, N none (a run
# without faults).  ERROR:
#   Exx   carry set, AX = xx, and extended error (59h) xx
#   Vxx   carry set, AX = 5, extended error xx (a sharing or lock violation
#         as DOS 3 reports it to a handle call)
#   S     a short write: 40h is made with half of CX, the disk then full
#   Cxx   a critical error: the program's INT 24h handler is called, as DOS
#         calls it (AH the flags, AL the drive, DI the code xx, BP:SI a
#         device header, the caller's registers on the stack); the call then
#         fails with AX = 53h (fail on INT 24h), 36h with AX = FFFFh
#   F     36h answers AX = FFFFh (no such drive)
#   R     36h as DOS answers it, but with no cluster free and clusters of
#         one sector (a full floppy: BX = 0, AX = 1)
#   D     the file the call names is deleted (41h) just before DOS gets it
# Until a call that DOS itself fails, 59h answers with the injected error,
# as DOS keeps its last error.  The calls are counted from the EXEC on,
# those of the program only.  A second fault after "+" is counted on its
# own; where both would fail a call, the first one does.
#
# TRACE is written after the program ends: a 16-byte header ("F21T", the
# calls made, the calls stored, the program's 4Dh word, the bytes of
# names, the faults made), then 16 bytes a call (AX BX CX DX in, AX DX
# out (36h: AX and CX), the low flags out and a marker byte: 0 passed to
# DOS, 1 failed, 2 short, 3 critical with the handler's answer in the high
# nibble, 4 59h answered here, 5 no room, 6 deleted first, plus 8 for the
# second fault;
# then the offset + 1 of the name DS:DX held, for the calls that take
# one), then 4 bytes a call (SI DI in), then the names, each ended by a
# NUL.
#
# FAULT21's errorlevel is 0; when it cannot run the program it writes no
# trace, says "FAULT21 failed" and ends with errorlevel 254.

        .code16
        .text
        .globl  _start
_start:
        movw    $stack_top, %sp
        movw    $0x81, %si
        movw    $trace_name, %di
        call    word
        movw    $slots, %bx
        call    parse_fault
        cmpb    $'+', (%si)
        jne     1f
        incw    %si
        movw    $slots + slot_size, %bx
        call    parse_fault
1:      movw    $program, %di
        call    word
        # The tail copied here, not by child.inc's take_tail: the calls would
        # make this program a paragraph longer, and DOS would load the
        # program under test a paragraph higher than its fault record says.
        movw    $tail + 1, %di          # the rest, blank first, as DOS passes it
        xorb    %bl, %bl
2:      lodsb
        stosb
        cmpb    $0x0d, %al
        je      3f
        incb    %bl
        jmp     2b
3:      movb    %bl, tail

        movw    $(end + 15), %bx        # a .COM owns all memory: give it back
        shrw    $4, %bx
        movb    $0x4a, %ah
        int     $0x21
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

        movw    %cs, block + 4
        movw    %cs, block + 8
        movw    %cs, block + 12
        movw    %sp, saved_sp
        movb    $1, active
        movw    $0x4b00, %ax
        movw    $program, %dx
        movw    $block, %bx
        pushf                           # past the hook: EXEC is not the program's
        lcall   *%cs:old21
        cli                             # only CS is sure to survive
        movw    %cs, %dx
        movw    %dx, %ss
        movw    %cs:saved_sp, %sp
        sti
        movw    %dx, %ds
        movw    %dx, %es
        movb    $0, active
        pushf
        pushw   %ds
        ldsw    old21, %dx
        movw    $0x2521, %ax
        int     $0x21
        popw    %ds
        popf
        jc      fail
        movb    $0x4d, %ah
        int     $0x21
        movw    %ax, header + 8

        movb    $0x3c, %ah              # the trace
        xorw    %cx, %cx
        movw    $trace_name, %dx
        int     $0x21
        jc      fail
        movw    %ax, %bx
        movw    calls, %ax
        movw    %ax, header + 4
        movw    stored, %ax
        movw    %ax, header + 6
        movw    pool_used, %ax
        movw    %ax, header + 10
        movw    faults, %ax
        movw    %ax, header + 12
        movw    $16, %cx
        movw    $header, %dx
        call    write
        movw    stored, %cx
        shlw    $4, %cx
        movw    $entries, %dx
        call    write
        movw    stored, %cx
        shlw    $2, %cx
        movw    $more, %dx
        call    write
        movw    pool_used, %cx
        movw    $pool, %dx
        call    write
        movb    $0x3e, %ah
        int     $0x21
        jc      fail
        movw    $0x4c00, %ax
        int     $0x21

write:  jcxz    1f
        movb    $0x40, %ah
        int     $0x21
        jc      fail
        cmpw    %ax, %cx
        jne     fail
1:      ret

fail:   pushw   %cs
        popw    %ds
        movw    $(failed_end - failed), %cx
        movw    $failed, %dx
        movb    $0x40, %ah
        movw    $1, %bx
        int     $0x21
        movw    $0x4cfe, %ax
        int     $0x21

# FUNC N MODE ERROR at SI into the slot at BX.
parse_fault:
        call    skip_blanks
        call    hex_number
        movb    %al, 0(%bx)
        call    decimal
        movw    %ax, 6(%bx)
        call    skip_blanks
        lodsb
        movb    %al, 1(%bx)
        call    skip_blanks
        lodsb
        movb    %al, 2(%bx)
        call    hex_number
        movw    %ax, 4(%bx)
        jmp     skip_blanks

        .include "tail.inc"

hex_number:
        xorw    %dx, %dx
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
2:      shlw    $4, %dx
        orb     %al, %dl
        incw    %si
        jmp     1b
3:      movw    %dx, %ax
        ret

# ---- The INT 21h hook ----
#
# The frame: DI SI BP SP BX DX CX AX (pusha), ES, DS, the flags DOS gave
# (a slot until then), then the caller's IP, CS and flags.
        .set    F_DI, 0
        .set    F_SI, 2
        .set    F_BP, 4
        .set    F_BX, 8
        .set    F_DX, 10
        .set    F_CX, 12
        .set    F_AX, 14
        .set    F_ES, 16
        .set    F_DS, 18
        .set    F_RESULT, 20
        .set    F_FLAGS, 26

hook:   cmpb    $0, %cs:active
        jne     1f
        ljmp    *%cs:old21
1:      pushf
        pushw   %ds
        pushw   %es
        pushaw
        movw    %sp, %bp
        pushw   %cs
        popw    %ds
        cld

        # A trace entry, while there is room.
        incw    calls
        movw    $scratch, %di
        movw    $scratch + 16, %bx
        movw    stored, %ax
        cmpw    $max_entries, %ax
        jae     2f
        incw    stored
        movw    %ax, %bx
        shlw    $2, %bx
        addw    $more, %bx
        shlw    $4, %ax
        addw    $entries, %ax
        movw    %ax, %di
2:      movw    %di, entry
        movw    F_SI(%bp), %ax
        movw    %ax, 0(%bx)
        movw    F_DI(%bp), %ax
        movw    %ax, 2(%bx)
        movw    F_AX(%bp), %ax
        movw    %ax, 0(%di)
        movw    F_BX(%bp), %ax
        movw    %ax, 2(%di)
        movw    F_CX(%bp), %ax
        movw    %ax, 4(%di)
        movw    F_DX(%bp), %ax
        movw    %ax, 6(%di)
        movw    $0, 12(%di)
        movw    $0, 14(%di)

        # The name, for the calls that take one.
        movb    F_AX + 1(%bp), %al
        cmpb    $0x3d, %al
        je      3f
        cmpb    $0x3c, %al
        je      3f
        cmpb    $0x5b, %al
        je      3f
        cmpb    $0x41, %al
        je      3f
        cmpb    $0x43, %al
        je      3f
        cmpb    $0x4b, %al
        jne     5f
3:      movw    pool_used, %ax
        cmpw    $pool_size - name_max - 1, %ax
        ja      5f
        incw    %ax
        movw    %ax, 14(%di)
        movw    $pool - 1, %di
        addw    %ax, %di
        movw    F_DX(%bp), %si
        movw    F_DS(%bp), %ds
        movw    $name_max, %cx
4:      lodsb
        movb    %al, %cs:(%di)
        incw    %di
        testb   %al, %al
        loopnz  4b
        pushw   %cs
        popw    %ds
        testb   %al, %al
        jz      6f
        movb    $0, (%di)               # cut at name_max
        incw    %di
6:
        subw    $pool, %di
        movw    %di, pool_used

        # Is this the call to fail?
5:      movb    F_AX + 1(%bp), %al
        cmpb    $0x59, %al
        je      answer_59
        movw    $0, chosen
        movw    $slots + slot_size, %bx
        call    decide
        movw    $slots, %bx
        call    decide
        movw    chosen, %bx
        testw   %bx, %bx
        jz      pass
        movb    2(%bx), %al
        movb    %al, fault_kind
        movw    4(%bx), %ax
        movw    %ax, fault_code
        movb    $0, slot_bit
        cmpw    $slots, %bx
        je      inject
        movb    $8, slot_bit            # the second fault's calls are marked
        jmp     inject

# Counts the call (function AL) for the slot at BX; makes it the chosen
# one when the call is to fail.
decide: cmpb    0(%bx), %al
        jne     2f
        cmpb    $'N', 1(%bx)
        je      2f
        incw    8(%bx)
        movw    8(%bx), %dx
        cmpw    6(%bx), %dx
        je      1f
        jb      2f
        cmpb    $'P', 1(%bx)
        jne     2f
1:      movw    %bx, chosen
2:      ret

pass:   movb    $0, marker
        cmpb    $0x4c, F_AX + 1(%bp)
        jne     pass_marked
        popaw                           # the program ends: DOS never comes back
        popw    %es
        popw    %ds
        popf
        ljmp    *%cs:old21

# To DOS, and back: the results into the entry, with the marker.
pass_marked:
        popaw
        popw    %es
        popw    %ds
        popf
        pushf
        lcall   *%cs:old21
        pushf
        pushw   %ds
        pushw   %es
        pushaw
        movw    %sp, %bp
        pushw   %cs
        popw    %ds
        movw    entry, %di
        movw    F_AX(%bp), %ax
        movw    %ax, 8(%di)
        movw    F_DX(%bp), %ax
        cmpb    $0x36, 1(%di)
        jne     1f
        movw    F_CX(%bp), %ax          # 36h: the bytes a sector, not DX
1:      movw    %ax, 10(%di)
        movb    marker, %al
        andb    $7, %al
        cmpb    $5, %al
        jne     2f
        movw    $0, F_BX(%bp)           # no cluster free, of one sector each
        movw    $1, F_AX(%bp)
        movw    $1, 8(%di)
2:      movb    F_RESULT(%bp), %al
        movb    %al, 12(%di)
        movb    %al, F_FLAGS(%bp)       # the caller gets DOS's arithmetic flags
        movb    marker, %ah
        movb    %ah, 13(%di)
        testb   $1, %al
        jz      done
        movb    $0, ext_valid           # DOS's own error is the last one now
        jmp     done

answer_59:
        cmpb    $0, ext_valid
        je      pass
        movw    entry, %di
        movb    $4, 13(%di)
        movw    ext_code, %ax
        movw    %ax, F_AX(%bp)
        movw    %ax, 8(%di)
        movb    ext_class, %ah
        movb    $1, %al                 # action: retry
        movw    %ax, F_BX(%bp)
        movb    $1, F_CX + 1(%bp)       # locus: unknown
        jmp     done

inject: incw    faults
        movw    entry, %di
        movb    fault_kind, %al
        cmpb    $'S', %al
        je      short_write
        cmpb    $'C', %al
        je      critical
        cmpb    $'F', %al
        je      no_drive
        cmpb    $'R', %al
        je      no_room
        cmpb    $'D', %al
        je      delete_first
        movw    fault_code, %dx         # E: AX and extended error alike
        movw    %dx, %bx
        cmpb    $'V', %al
        jne     1f
        movw    $5, %bx
1:      movb    $1, 13(%di)
        call    mark
        movw    %bx, %ax

# Fails the call with carry and AX, extended error DX.
fail_call:
        movw    %ax, F_AX(%bp)
        movw    %ax, 8(%di)
        orb     $1, F_FLAGS(%bp)
        orb     $1, 12(%di)
set_extended:
        movw    %dx, ext_code
        movb    $1, ext_valid
        movb    $0x0d, ext_class        # unknown
        cmpw    $0x02, %dx
        je      1f
        cmpw    $0x03, %dx
        jne     2f
1:      movb    $0x08, ext_class        # not found
2:      cmpw    $0x04, %dx
        jne     3f
        movb    $0x01, ext_class        # out of resource
3:      cmpw    $0x05, %dx
        jne     4f
        movb    $0x03, ext_class        # authorization
4:      cmpw    $0x20, %dx
        je      5f
        cmpw    $0x21, %dx
        jne     done
5:      movb    $0x0a, ext_class        # locked
        jmp     done

no_drive:
        movb    $1, 13(%di)
        call    mark
        movw    $0xffff, F_AX(%bp)
        movw    $0xffff, 8(%di)
        movw    $0x0f, %dx              # invalid drive
        jmp     set_extended

# 36h as DOS answers it, but with no cluster free, of one sector each.
no_room:
        movb    $5, %al
        orb     slot_bit, %al
        movb    %al, marker
        jmp     pass_marked

# Another node deletes the file the call names, just before it: 41h on the
# caller's DS:DX, then the call as DOS answers it.
delete_first:
        movb    $6, %al
        orb     slot_bit, %al
        movb    %al, marker
        pushw   %ds
        movw    F_DS(%bp), %ds
        movw    F_DX(%bp), %dx
        movb    $0x41, %ah
        pushf
        lcall   *%cs:old21
        popw    %ds
        jmp     pass_marked

short_write:
        cmpb    $0x40, F_AX + 1(%bp)
        jne     pass
        movw    F_CX(%bp), %ax
        testw   %ax, %ax
        jnz     1f
        decw    faults                  # a cut at the position has no half
        jmp     pass
1:
        shrw    $1, %ax
        movw    %ax, F_CX(%bp)
        movb    $2, %al
        orb     slot_bit, %al
        movb    %al, marker
        jmp     pass_marked

# The handler as DOS calls it: the caller's registers on the stack below
# its return address, the flags in AH (Fail, Retry and Ignore allowed, the
# area and whether it was a write), the drive in AL, the code in DI and
# the device's header at BP:SI.
critical:
        movw    %bp, saved_bp
        pushw   F_ES(%bp)
        pushw   F_DS(%bp)
        pushw   F_BP(%bp)
        pushw   F_DI(%bp)
        pushw   F_SI(%bp)
        pushw   F_DX(%bp)
        pushw   F_CX(%bp)
        pushw   F_BX(%bp)
        pushw   F_AX(%bp)
        movb    F_AX + 1(%bp), %cl
        movb    $0x38 | 0x04, %ah       # directory area, read
        cmpb    $0x3f, %cl
        jne     1f
        movb    $0x38 | 0x06, %ah       # data area, read
1:      cmpb    $0x40, %cl
        jne     2f
        movb    $0x38 | 0x07, %ah       # data area, write
2:      cmpb    $0x36, %cl
        jne     3f
        movb    $0x38 | 0x02, %ah       # FAT, read
3:      cmpb    $0x3c, %cl
        je      4f
        cmpb    $0x5b, %cl
        je      4f
        cmpb    $0x3e, %cl
        jne     5f
4:      movb    $0x38 | 0x05, %ah       # directory area, write
5:      movb    $2, %al                 # drive C:
        movw    fault_code, %di
        movw    $device_header, %si
        xorw    %bx, %bx
        movw    %bx, %es
        movw    %es:0x90, %bx
        movw    %bx, vector24
        movw    %es:0x92, %bx
        movw    %bx, vector24 + 2
        movw    %cs, %bp
        pushf
        lcall   *%cs:vector24
        pushw   %cs
        popw    %ds
        movw    saved_bp, %bp
        addw    $18, %sp
        movw    entry, %di
        shlb    $4, %al
        orb     $3, %al
        movb    %al, 13(%di)            # the handler's answer, and "critical"
        call    mark
        cmpb    $0x36, F_AX + 1(%bp)
        jne     6f
        movw    $0xffff, F_AX(%bp)
        movw    $0xffff, 8(%di)
        movw    $0x53, %dx
        jmp     set_extended
6:      movw    $0x53, %ax
        movw    %ax, %dx
        jmp     fail_call

mark:   pushw   %ax
        movb    slot_bit, %al
        orb     %al, 13(%di)
        popw    %ax
        ret

done:   popaw
        popw    %es
        popw    %ds
        popf
        iret

        .balign 2
old21:  .long   0
vector24:
        .long   0
active: .byte   0
slot_bit:
        .byte   0
fault_kind:
        .byte   0
marker: .byte   0
ext_valid:
        .byte   0
ext_class:
        .byte   0
        .balign 2
fault_code:
        .word   0
chosen: .word   0
# Two faults: the function, the mode, the kind, a pad byte, the code, N,
# and the calls of the function so far.
        .set    slot_size, 10
slots:  .byte   0, 'N', 0, 0
        .word   0, 0, 0
        .byte   0, 'N', 0, 0
        .word   0, 0, 0
faults: .word   0
ext_code:
        .word   0
calls:  .word   0
stored: .word   0
entry:  .word   0
pool_used:
        .word   0
saved_bp:
        .word   0
saved_sp:
        .word   0
header: .ascii  "F21T"
        .space  12
# A block device's header: no next driver, attribute 0.
device_header:
        .word   0xffff, 0xffff, 0, 0, 0
        .byte   1
        .space  7
failed: .ascii  "FAULT21 failed\r\n"
failed_end:
block:  .word   0, tail, 0, fcb, 0, fcb, 0
fcb:    .space  16
trace_name:
        .space  80
program:
        .space  80
tail:   .space  128
scratch:
        .space  20
        .set    max_entries, 1536
        .set    name_max, 80
        .set    pool_size, 4096
        .balign 16
entries:
        .space  max_entries * 16
more:   .space  max_entries * 4
pool:   .space  pool_size
        .space  512
stack_top:
end:

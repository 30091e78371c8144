// Software interrupts for the DOS build: INT 21h (DOS) and INT 10h (video
// BIOS) with the four general registers in and out.
//
// Every object lives in the one data segment DS = ES = SS, so a pointer's
// low 16 bits are the offset DOS wants in DX.  ESI, EDI and EBP are saved
// for GCC: some kernels and BIOSes use 32-bit registers without restoring
// their upper halves.
#pragma once

#include <cstdint>

namespace dos::machine {

struct registers {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t dx;
};

inline uint16_t high(uint8_t value) { return static_cast<uint16_t>(value << 8); }

inline uint16_t offset_of(const void* pointer) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Returns true when the call left the carry flag clear.
inline bool int21(registers& r) {
    bool carry;
    asm volatile("pushl %%ebp\n\t"
                 "int $0x21\n\t"
                 "popl %%ebp"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(carry)
                 :
                 : "esi", "edi", "memory");
    return !carry;
}

// 5Ch, lock or unlock a region: its length goes in SI:DI, which no other
// call the program makes takes.
inline bool int21_region(registers& r, uint16_t length_high, uint16_t length_low) {
    bool carry;
    asm volatile("pushl %%ebp\n\t"
                 "int $0x21\n\t"
                 "popl %%ebp"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(length_high), "+D"(length_low),
                   "=@ccc"(carry)
                 :
                 : "memory");
    return !carry;
}

inline void int10(registers& r) {
    asm volatile("pushl %%ebp\n\t"
                 "int $0x10\n\t"
                 "popl %%ebp"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx)
                 :
                 : "esi", "edi", "memory", "cc");
}

}  // namespace dos::machine

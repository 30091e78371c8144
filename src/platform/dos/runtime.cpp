// What GCC calls out of line and no library supplies here: the memory
// functions, as string instructions (ES = DS always holds).  The data area
// moves most of its 59 KB this way when it compacts, and every insertion
// into the phone list moves the room of the positions after it; so they go
// in double words, four bytes a step, and only the odd bytes singly.
#include <cstddef>
#include <cstdint>

extern "C" {

void* memcpy(void* destination, const void* source, size_t count) {
    void* to = destination;
    size_t words = count / 4;
    asm volatile("addr32 rep movsl\n\t"
                 "movl %[rest], %%ecx\n\t"
                 "addr32 rep movsb"
                 : "+D"(to), "+S"(source), "+c"(words)
                 : [rest] "r"(count % 4)
                 : "memory");
    return destination;
}

void* memmove(void* destination, const void* source, size_t count) {
    if (destination <= source || count == 0) return memcpy(destination, source, count);
    // Overlapping from below: copy from the end down, first the odd bytes
    // of the top, then the double words below them.
    void* to = static_cast<uint8_t*>(destination) + count - 1;
    const void* from = static_cast<const uint8_t*>(source) + count - 1;
    size_t rest = count % 4;
    asm volatile("std\n\t"
                 "addr32 rep movsb\n\t"
                 "subl $3, %%esi\n\t"
                 "subl $3, %%edi\n\t"
                 "movl %[words], %%ecx\n\t"
                 "addr32 rep movsl\n\t"
                 "cld"
                 : "+D"(to), "+S"(from), "+c"(rest)
                 : [words] "r"(count / 4)
                 : "memory");
    return destination;
}

void* memset(void* destination, int value, size_t count) {
    void* to = destination;
    uint32_t byte = static_cast<uint8_t>(value);
    size_t words = count / 4;
    asm volatile("addr32 rep stosl\n\t"
                 "movl %[rest], %%ecx\n\t"
                 "addr32 rep stosb"
                 : "+D"(to), "+c"(words)
                 : "a"(byte * 0x01010101u), [rest] "r"(count % 4)
                 : "memory");
    return destination;
}

int memcmp(const void* a, const void* b, size_t count) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (; count > 0; --count, ++x, ++y) {
        if (*x != *y) return *x < *y ? -1 : 1;
    }
    return 0;
}

}  // extern "C"

// What GCC calls out of line and no library supplies here: the memory
// functions, as string instructions (ES = DS always holds).  The data area
// moves most of its 59 KB this way when it compacts.
#include <cstddef>
#include <cstdint>

extern "C" {

void* memcpy(void* destination, const void* source, size_t count) {
    void* to = destination;
    asm volatile("addr32 rep movsb" : "+D"(to), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

void* memmove(void* destination, const void* source, size_t count) {
    if (destination <= source || count == 0) return memcpy(destination, source, count);
    // Overlapping from below: copy from the last byte down.
    void* to = static_cast<uint8_t*>(destination) + count - 1;
    const void* from = static_cast<const uint8_t*>(source) + count - 1;
    asm volatile("std\n\t"
                 "addr32 rep movsb\n\t"
                 "cld"
                 : "+D"(to), "+S"(from), "+c"(count)
                 :
                 : "memory");
    return destination;
}

void* memset(void* destination, int value, size_t count) {
    void* to = destination;
    asm volatile("addr32 rep stosb" : "+D"(to), "+c"(count) : "a"(value) : "memory");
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

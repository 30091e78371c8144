// The number reader as the DOS program runs it: compiled by g++ -m16 with
// the DOS build's flags, assembled as 32-bit code instead of 16-bit (the
// same instructions, only without the size prefixes) and run as a static
// i386 Linux program, so that the host's own x87 computes every double,
// with the control word that start.S sets.  Linux system calls through
// INT 80h stand in for DOS; the words come as for host_main.cpp.
#include <cstddef>
#include <cstdint>

void show_outcome(const uint8_t* word, uint16_t length);
[[noreturn]] void end_process(uint8_t exit_code);

namespace {

constexpr int32_t sys_exit = 1, sys_fork = 2, sys_read = 3, sys_write = 4, sys_open = 5,
                  sys_waitpid = 7;

int32_t system_call(int32_t number, int32_t a = 0, int32_t b = 0, int32_t c = 0) {
    int32_t result;
    asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

int32_t address(const void* pointer) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(pointer)); }

constinit uint8_t words[1 << 20] = {};

}  // namespace

void put_bytes(const char* text, uint16_t length) { system_call(sys_write, 1, address(text), length); }

void end_process(uint8_t exit_code) {
    system_call(sys_exit, exit_code);
    __builtin_unreachable();
}

extern "C" [[noreturn]] void x87_main(const char* path) {
    // As start.S: double precision, every exception masked.
    const uint16_t control = 0x027F;
    asm volatile("fninit\n\tfldcw %0" : : "m"(control));
    const int32_t file = system_call(sys_open, address(path), 0, 0);
    if (file < 0) end_process(2);
    int32_t size = 0;
    for (int32_t got; (got = system_call(sys_read, file, address(words + size),
                                         static_cast<int32_t>(sizeof words) - size)) > 0;)
        size += got;
    for (int32_t at = 0; at < size; at += 1 + words[at]) {
        const int32_t child = system_call(sys_fork);
        if (child < 0) end_process(2);
        if (child == 0) {
            show_outcome(words + at + 1, words[at]);
            end_process(0);
        }
        system_call(sys_waitpid, child, 0, 0);
    }
    end_process(0);
}

// The kernel starts the program with argc, argv[0], argv[1] ... on the stack.
asm(".globl _start\n"
    "_start:\n"
    "\tmovl 8(%esp), %eax\n"
    "\tpushl %eax\n"
    "\tcall x87_main\n");

// What GCC may call for the core's copies.
extern "C" {
void* memcpy(void* destination, const void* source, size_t count) {
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    while (count-- > 0) *to++ = *from++;
    return destination;
}
void* memmove(void* destination, const void* source, size_t count) {
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    if (to < from) {
        while (count-- > 0) *to++ = *from++;
    } else {
        while (count-- > 0) to[count] = from[count];
    }
    return destination;
}
void* memset(void* destination, int value, size_t count) {
    auto* to = static_cast<uint8_t*>(destination);
    while (count-- > 0) *to++ = static_cast<uint8_t>(value);
    return destination;
}
}

// The night's gathered phones on DOS: two banks in memory that start.S asks
// DOS for beside the block buffer, outside the data segment, each bank a
// segment of its own; none when DOS had too little to give.
#include "base/dos_services.h"
#include "base/phone_radix.h"

// From start.S: the block of DOS memory for the banks, 0 paragraphs when
// there was none.
extern "C" {
constinit uint16_t dos_gather_segment = 0;
constinit uint16_t dos_gather_paragraphs = 0;
}

namespace dos {
namespace {

// The most a bank holds: 4,096 phones, 48 KB, within one segment's reach.
constexpr uint16_t most_phones = 4096;

uint16_t bank_segment[2];
uint16_t capacity = 0;
bool settled = false;
uint8_t sorted_bank = 0;  // the bank gather_get reads

void settle() {
    if (settled) return;
    settled = true;
    const uint16_t bank_paragraphs = static_cast<uint16_t>(dos_gather_paragraphs / 2u);
    const uint32_t phones = uint32_t{bank_paragraphs} * 16u / gathered_phone_length;
    capacity = static_cast<uint16_t>(phones < most_phones ? phones : most_phones);
    bank_segment[0] = dos_gather_segment;
    bank_segment[1] = static_cast<uint16_t>(dos_gather_segment + bank_paragraphs);
}

uint32_t offset_of_phone(uint16_t index) { return uint32_t{index} * gathered_phone_length; }

// 12 bytes between the data segment (ES) and a bank, in double words.
void copy_in(uint16_t segment, uint32_t to, const uint8_t* from) {
    uint32_t source = reinterpret_cast<uintptr_t>(from);
    uint32_t words = gathered_phone_length / 4u;
    asm volatile("pushw %%es\n\t"
                 "movw %%ax, %%es\n\t"
                 "addr32 rep movsl\n\t"
                 "popw %%es"
                 : "+S"(source), "+D"(to), "+c"(words)
                 : "a"(segment)
                 : "memory");
}

void copy_out(uint16_t segment, uint32_t from, uint8_t* to) {
    uint32_t destination = reinterpret_cast<uintptr_t>(to);
    uint32_t words = gathered_phone_length / 4u;
    asm volatile("pushw %%ds\n\t"
                 "movw %%ax, %%ds\n\t"
                 "addr32 rep movsl\n\t"
                 "popw %%ds"
                 : "+S"(from), "+D"(destination), "+c"(words)
                 : "a"(segment)
                 : "memory");
}

struct dos_banks {
    uint8_t byte(uint8_t bank, uint16_t index, uint16_t at) {
        uint8_t value;
        asm volatile("movw %w1, %%fs\n\t"
                     "movb %%fs:(%2), %0"
                     : "=q"(value)
                     : "r"(bank_segment[bank]), "r"(offset_of_phone(index) + at));
        return value;
    }
    void copy(uint8_t bank, uint16_t from, uint16_t to) {
        uint32_t source = offset_of_phone(from);
        uint32_t destination = offset_of_phone(to);
        uint32_t words = gathered_phone_length / 4u;
        asm volatile("pushw %%ds\n\t"
                     "pushw %%es\n\t"
                     "movw %%ax, %%ds\n\t"
                     "movw %%dx, %%es\n\t"
                     "addr32 rep movsl\n\t"
                     "popw %%es\n\t"
                     "popw %%ds"
                     : "+S"(source), "+D"(destination), "+c"(words)
                     : "a"(bank_segment[bank]), "d"(bank_segment[1 - bank])
                     : "memory");
    }
};

}  // namespace

uint16_t gather_capacity() {
    settle();
    return capacity;
}

void gather_put(uint16_t index, const uint8_t* phone) {
    sorted_bank = 0;
    copy_in(bank_segment[0], offset_of_phone(index), phone);
}

void gather_sort(uint16_t count) {
    dos_banks banks;
    sorted_bank = radix_sort_phones(banks, count);
}

void gather_get(uint16_t index, uint8_t* phone) { copy_out(bank_segment[sorted_bank], offset_of_phone(index), phone); }

}  // namespace dos

#include "phones/phone_sort.h"

namespace {

// Four bytes as one number, the first highest: numbers compare as the bytes do.
uint32_t four_at(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void swap_phones(uint8_t* a, uint8_t* b) {
    for (uint16_t i = 0; i < gathered_phone_length; ++i) {
        uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

uint8_t* phone_at(uint8_t* phones, uint32_t i) { return phones + i * gathered_phone_length; }

// Below this many, insertion sorts faster than a further partition.
constexpr uint16_t short_run = 12;

void insertion_sort(uint8_t* phones, uint16_t count) {
    for (uint16_t i = 1; i < count; ++i)
        for (uint16_t j = i; j > 0 && compare_gathered(phone_at(phones, j - 1u), phone_at(phones, j)) > 0; --j)
            swap_phones(phone_at(phones, j - 1u), phone_at(phones, j));
}

}  // namespace

int compare_gathered(const uint8_t* a, const uint8_t* b) {
    for (uint16_t i = 0; i < gathered_phone_length; i += 4) {
        uint32_t x = four_at(a + i), y = four_at(b + i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// A quicksort that parts the phones in three, less than, equal to and
// greater than the median of three: a night holds many equal phones (every
// empty record's twelve NULs, a phone that several users share), and those
// settle in one pass.  It sorts the shorter part first and goes on with the
// longer in the loop, so the stack holds at most log2(count) frames.  In
// place: the only memory is the gathered phones' own.
void sort_phones(uint8_t* phones, uint16_t count) {
    while (count > short_run) {
        uint8_t* first = phone_at(phones, 0);
        uint8_t* middle = phone_at(phones, count / 2u);
        uint8_t* last = phone_at(phones, count - 1u);
        if (compare_gathered(middle, first) < 0) swap_phones(middle, first);
        if (compare_gathered(last, middle) < 0) swap_phones(last, middle);
        if (compare_gathered(middle, first) < 0) swap_phones(middle, first);
        uint8_t pivot[gathered_phone_length];
        for (uint16_t i = 0; i < gathered_phone_length; ++i) pivot[i] = middle[i];

        // [0, less) < pivot, [less, at) == pivot, [greater, count) > pivot.
        uint16_t less = 0, at = 0, greater = count;
        while (at < greater) {
            int c = compare_gathered(phone_at(phones, at), pivot);
            if (c < 0)
                swap_phones(phone_at(phones, less++), phone_at(phones, at++));
            else if (c > 0)
                swap_phones(phone_at(phones, at), phone_at(phones, --greater));
            else
                ++at;
        }
        uint16_t above = static_cast<uint16_t>(count - greater);
        if (less < above) {
            sort_phones(phones, less);
            phones = phone_at(phones, greater);
            count = above;
        } else {
            sort_phones(phone_at(phones, greater), above);
            count = less;
        }
    }
    insertion_sort(phones, count);
}

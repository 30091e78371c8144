// The sort of the night's gathered phones, for the platforms that keep them
// (dos::gather_sort): phones of 12 bytes in ascending order of their bytes,
// unsigned, which for strings of one length is the phone list's order.
//
// A least-significant-digit radix sort, a byte a pass from the last byte to
// the first, each pass stable, between two banks of the same size: its cost
// is a fixed number of passes over the phones, whatever their order, with
// no comparison at all.  A pass whose byte is the same in every phone (the
// blanks and hyphens of a phone's layout, a shared area code) moves nothing
// and is left out.  Written once for every platform over the banks'
// accessors, since on DOS the phones lie in segments of their own:
//   uint8_t byte(uint8_t bank, uint16_t index, uint16_t at);
//   void copy(uint8_t from_bank, uint16_t from, uint16_t to);  // into the other bank
#pragma once

#include <cstdint>

namespace dos {

inline constexpr uint16_t gathered_phone_length = 12;

// Sorts phones 0 to count - 1 of bank 0; returns the bank that holds them
// sorted.
template <class Banks>
uint8_t radix_sort_phones(Banks& banks, uint16_t count) {
    uint8_t bank = 0;
    for (uint16_t at = gathered_phone_length; at-- > 0;) {
        uint16_t place[256] = {};
        for (uint16_t i = 0; i < count; ++i) ++place[banks.byte(bank, i, at)];
        if (count == 0 || place[banks.byte(bank, 0, at)] == count) continue;
        // From the number of phones with each byte to where the first of
        // them goes.
        uint16_t next = 0;
        for (uint16_t& p : place) {
            uint16_t these = p;
            p = next;
            next = static_cast<uint16_t>(next + these);
        }
        for (uint16_t i = 0; i < count; ++i) banks.copy(bank, i, place[banks.byte(bank, i, at)]++);
        bank = static_cast<uint8_t>(1 - bank);
    }
    return bank;
}

}  // namespace dos

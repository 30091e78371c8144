// Sorting the night's gathered phones: records of exactly 12 bytes, kept
// side by side outside the data area.
#pragma once

#include <cstdint>

inline constexpr uint16_t gathered_phone_length = 12;

// Negative, zero or positive as phone a is less than, equal to or greater
// than phone b: the order of compare_phones, which for strings of one length
// is that of their bytes, unsigned.
int compare_gathered(const uint8_t* a, const uint8_t* b);

// Puts `count` phones of 12 bytes, the first at `phones`, in ascending order,
// in place.  Equal phones are interchangeable, so the order among them is
// of no concern.
void sort_phones(uint8_t* phones, uint16_t count);

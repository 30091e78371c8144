// The radix sort of the gathered phones (base/phone_radix.h), through the
// platform that keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/dos_services.h"

namespace {

using lines = std::vector<std::string>;

// Puts phone i at index i, sorts that many, then fetches by index, so the result shows the
// platform's order. Each phone must have 12 bytes, since only a bare pointer is passed.
lines sorted_by_the_platform(const lines& phones) {
    for (size_t i = 0; i < phones.size(); ++i)
        dos::gather_put(static_cast<uint16_t>(i), reinterpret_cast<const uint8_t*>(phones[i].data()));
    dos::gather_sort(static_cast<uint16_t>(phones.size()));
    lines out;
    for (size_t i = 0; i < phones.size(); ++i) {
        // No phone in these tests contains '?', so a byte that gather_get leaves unwritten shows
        // up as a mismatch.
        std::string phone(12, '?');
        dos::gather_get(static_cast<uint16_t>(i), reinterpret_cast<uint8_t*>(phone.data()));
        out.push_back(phone);
    }
    return out;
}

// Bytes compare unsigned, each of the twelve counts; std::string's order
// (char_traits<char> compares as unsigned char) is the reference.
TEST(GatheredPhones, SortInTheOrderOfTheirBytesWhateverTheInput) {
    enum class shape { random, last_byte_only, ascending, descending, all_equal, high_and_nul_bytes };
    const size_t capacity = dos::gather_capacity();
    // Keeps the fixed counts below, up to 300, within the buffer; the last count then fills it
    // completely.
    ASSERT_GE(capacity, 1000u);
    for (shape s : {shape::random, shape::last_byte_only, shape::ascending, shape::descending, shape::all_equal,
                    shape::high_and_nul_bytes}) {
        for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{13}, size_t{300}, capacity}) {
            // Seeded from count and shape, so a failing case repeats exactly: 13 phones of
            // last_byte_only (1) give seed 92.
            std::mt19937 random(static_cast<unsigned>(count) * 7u + static_cast<unsigned>(s));
            lines phones(count);
            for (std::string& p : phones) {
                p = "555-000-0000";
                if (s == shape::all_equal) continue;
                for (size_t i = 0; i < 12; ++i) {
                    // Only index 11 varies, over '0' to '3', so 300 phones hold at most four
                    // distinct values and many duplicates.
                    if (s == shape::last_byte_only && i != 11) continue;
                    // Yields 00h, 01h, FEh or FFh; a signed comparison would put FEh and FFh
                    // before 00h.
                    if (s == shape::high_and_nul_bytes)
                        p[i] = static_cast<char>(random() % 2 ? 0xFE + random() % 2 : random() % 2);
                    else if (i >= 4)
                        p[i] = static_cast<char>('0' + random() % 4);
                }
            }
            if (s == shape::ascending) std::sort(phones.begin(), phones.end());
            if (s == shape::descending) std::sort(phones.rbegin(), phones.rend());
            lines expected = phones;
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(sorted_by_the_platform(phones), expected) << static_cast<int>(s) << " count " << count;
        }
    }
}

// A put after a sort starts a new batch: what is fetched is what was put.
TEST(GatheredPhones, APutAfterASortStartsAfresh) {
    const std::string b = "555-000-0002", a = "555-000-0001";
    ASSERT_EQ(sorted_by_the_platform({b, a}), (lines{a, b}));
    // The sorted batch had a at index 0. No sort follows this put, so fetching b shows that the
    // earlier order no longer applies.
    dos::gather_put(0, reinterpret_cast<const uint8_t*>(b.data()));
    std::string got(12, '?');
    dos::gather_get(0, reinterpret_cast<uint8_t*>(got.data()));
    EXPECT_EQ(got, b);
}

}  // namespace

/*
 * Checks sort_phones and compare_gathered against the unsigned byte order of std::string. Phones
 * are joined into one block of 12-byte records without separators, sorted in place and cut apart
 * again. One test runs this over several input shapes and counts, the other compares single pairs
 * directly.
 */
#include "phones/phone_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

lines sorted_by_sort_phones(const lines& phones) {
    std::string packed;
    for (const std::string& p : phones) packed += p;
    // The count is in phones, not bytes: two phones make a 24-byte block, the second starting at
    // offset 12.
    sort_phones(reinterpret_cast<uint8_t*>(packed.data()), static_cast<uint16_t>(phones.size()));
    lines out;
    for (size_t i = 0; i < phones.size(); ++i) out.push_back(packed.substr(12 * i, 12));
    return out;
}

// Bytes compare unsigned, every one of the twelve counts; std::string's
// order (char_traits<char> compares as unsigned char) is the reference.
TEST(PhoneSort, OrdersAsTheBytesDoWhateverTheInput) {
    enum class shape { random, few_values, ascending, descending, all_equal, high_bytes };
    for (shape s : {shape::random, shape::few_values, shape::ascending, shape::descending, shape::all_equal,
                    shape::high_bytes}) {
        // The largest count makes a block of 4224 * 12 = 50688 bytes, which still fits 16-bit
        // offsets.
        for (size_t count : {0u, 1u, 2u, 11u, 12u, 13u, 40u, 1000u, 4224u}) {
            std::mt19937 random(static_cast<unsigned>(count) * 7u + static_cast<unsigned>(s));
            lines phones(count);
            for (std::string& p : phones) {
                p = "555-000-0000";
                if (s == shape::all_equal) continue;
                for (size_t i = 0; i < 12; ++i)
                    if (s == shape::few_values ? i == 11 : i >= 4)
                        p[i] = static_cast<char>(s == shape::high_bytes ? 0x7E + random() % 4 : '0' + random() % 4);
            }
            if (s == shape::ascending) std::sort(phones.begin(), phones.end());
            if (s == shape::descending) std::sort(phones.rbegin(), phones.rend());
            lines expected = phones;
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(sorted_by_sort_phones(phones), expected) << static_cast<int>(s) << " count " << count;
        }
    }
}

TEST(PhoneSort, ComparesTwelveBytesUnsigned) {
    // The literal is split because a hex escape takes every hex digit after it, so the 55 would
    // join E9.
    const std::string a = "555-000-0001", b = "555-000-0002", high = "\xE9" "55-000-0000", nul = std::string(12, '\0');
    auto cmp = [](const std::string& x, const std::string& y) {
        return compare_gathered(reinterpret_cast<const uint8_t*>(x.data()), reinterpret_cast<const uint8_t*>(y.data()));
    };
    EXPECT_LT(cmp(a, b), 0);
    EXPECT_GT(cmp(b, a), 0);
    EXPECT_EQ(cmp(a, a), 0);
    // Read as signed, E9h would be -23 and sort before '5' (53).
    EXPECT_GT(cmp(high, a), 0);
    EXPECT_LT(cmp(nul, a), 0);
}

}  // namespace

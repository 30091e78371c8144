#include "driver/number_reader.h"

#include "base/run_end.h"

namespace {

constexpr uint16_t this_segment = 0x0C10;
constexpr fault_site decimal_overflow_site{this_segment, 0x0010};
constexpr fault_site radix_overflow_site{this_segment, 0x0020};
constexpr fault_site percent_suffix_site{this_segment, 0x0030};
constexpr fault_site ampersand_suffix_site{this_segment, 0x0040};
constexpr fault_site rounding_overflow_site{this_segment, 0x0050};

constexpr uint8_t tab = 0x09;
constexpr uint8_t line_feed = 0x0A;
constexpr uint8_t carriage_return = 0x0D;
constexpr uint8_t blank = 0x20;

uint8_t to_upper(uint8_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - ('a' - 'A')) : c;
}

bool is_decimal_digit(uint8_t c) { return c >= '0' && c <= '9'; }

constexpr uint8_t not_a_digit = 0xFF;

// The value of c as a digit of radix 8 or 16, or not_a_digit.
uint8_t radix_digit(uint8_t c, uint8_t radix) {
    uint8_t value = not_a_digit;
    uint8_t upper = to_upper(c);
    if (is_decimal_digit(c)) {
        value = static_cast<uint8_t>(c - '0');
    } else if (upper >= 'A' && upper <= 'F') {
        value = static_cast<uint8_t>(upper - 'A' + 10);
    }
    return value < radix ? value : not_a_digit;
}

struct cursor {
    const uint8_t* text;
    uint16_t length;
    uint16_t at;

    bool more() const { return at < length; }
    bool next_is(uint8_t c) const { return more() && text[at] == c; }
};

// The suffix checks, shared by both forms.  short_ok and long_ok say
// whether the number lies within -32768 to 32767 and -2^31 to 2^31 - 1.
void check_suffix(const cursor& c, bool whole, bool short_ok, bool long_ok) {
    if (c.next_is('%') && !(whole && short_ok)) {
        report_fatal_error(run_error::type_mismatch, percent_suffix_site);
    }
    if (c.next_is('&') && !(whole && long_ok)) {
        report_fatal_error(run_error::type_mismatch, ampersand_suffix_site);
    }
}

constexpr uint32_t first_beyond_levels = 0x10000;

number_value whole_number(bool negative, uint32_t magnitude) {
    bool beyond = magnitude >= first_beyond_levels;
    return number_value{negative, beyond, static_cast<uint16_t>(beyond ? 0 : magnitude), 0, false};
}

// c stands on the "&".
number_value read_radix_number(cursor& c) {
    ++c.at;
    uint8_t radix = 8;
    if (c.more() && to_upper(c.text[c.at]) == 'H') {
        radix = 16;
        ++c.at;
    } else if (c.more() && to_upper(c.text[c.at]) == 'O') {
        ++c.at;
    }
    bool minus = c.next_is('-');
    if (minus || c.next_is('+')) ++c.at;

    const uint8_t bits = radix == 16 ? 4 : 3;
    uint32_t u = 0;
    while (c.more()) {
        uint8_t digit = radix_digit(c.text[c.at], radix);
        if (digit == not_a_digit) break;
        // Wrapping would turn the digits silently into some other level;
        // like a decimal number beyond range, they are too large.
        if (u > (UINT32_MAX >> bits)) {
            report_fatal_error(run_error::overflow, radix_overflow_site);
        }
        u = (u << bits) | digit;
        ++c.at;
    }

    int64_t value = static_cast<int64_t>(u);
    if (minus) {
        value = -value;
    } else if (u >= 0x80000000u) {
        value -= INT64_C(0x100000000);
    }
    // Without an & asking for a long number, a value that fits 16 bits is a
    // 16-bit two's-complement one: &HFFFF is -1.
    bool long_form = c.next_is('&');
    if (!long_form && value >= 0x8000 && value <= 0xFFFF) value -= 0x10000;

    bool long_ok = minus ? u <= 0x80000000u : u < 0x80000000u;
    check_suffix(c, true, value >= -32768 && value <= 32767, long_ok);
    // Every such value is a whole number a double holds exactly.
    bool negative = value < 0;
    return whole_number(negative, static_cast<uint32_t>(negative ? -value : value));
}

bool is_ignored_in_decimal(uint8_t c) {
    return c == blank || c == tab || c == line_feed || c == carriage_return;
}

void skip_ignored(cursor& c) {
    while (c.more() && is_ignored_in_decimal(c.text[c.at])) ++c.at;
}

// Beyond any text's length, so clamping to it never changes a result.
constexpr int32_t exponent_limit = 1000000;

// The digits of a decimal number, between its sign and its exponent mark,
// with the point and ignored characters among them.  Digit i (from 0) of
// the n written is worth 10^(point - 1 - i); point may lie far outside the
// digits.
struct decimal_digits {
    const uint8_t* text;
    uint16_t begin;  // text offsets
    uint16_t end;
    uint16_t count;          // n
    uint16_t first_nonzero;  // count when every digit is 0
    int32_t point;
};

// The halfway point between the largest double, (2^53 - 1) * 2^971, and
// 2^1024, where the rounding to double leaves its range: (2^54 - 1) * 2^970.
// A tie goes to the even significand, that of 2^1024, so this value itself
// is too large.  A whole number: comparing the whole part decides.
constexpr char overflow_threshold_text[] =
    "17976931348623158079372897140530341507993413271003782693617377898044496829"
    "27647509466490179775872070963302864166928879109465555478519404026306574886"
    "71505820681908902000708383676273854845817711531764475730270069855571366959"
    "62284291481986083493647529271907416844436551070434271155969950809304288017"
    "7904174497792";
constexpr uint16_t overflow_threshold_digits = sizeof overflow_threshold_text - 1;  // 309

// The same digits two to a byte, so only half the room goes to them.
struct packed_digits {
    uint8_t pairs[(overflow_threshold_digits + 1) / 2];
    uint8_t operator[](uint16_t i) const {
        return static_cast<uint8_t>(i % 2 == 0 ? pairs[i / 2] >> 4 : pairs[i / 2] & 0x0F);
    }
};
constexpr packed_digits pack(const char* text) {
    packed_digits packed{};
    for (uint16_t i = 0; i < overflow_threshold_digits; ++i) {
        uint8_t digit = static_cast<uint8_t>(text[i] - '0');
        packed.pairs[i / 2] = static_cast<uint8_t>(packed.pairs[i / 2] | (i % 2 == 0 ? digit << 4 : digit));
    }
    return packed;
}
constexpr packed_digits overflow_threshold = pack(overflow_threshold_text);

// Whether the magnitude rounds to no finite double.
bool beyond_double_range(const decimal_digits& d) {
    if (d.first_nonzero == d.count) return false;
    // The whole part has point - first_nonzero digits, the first nonzero.
    int32_t whole_digits = d.point - d.first_nonzero;
    if (whole_digits != overflow_threshold_digits) return whole_digits > overflow_threshold_digits;
    // As many digits as the threshold: the first differing digit decides,
    // and the digits past the written ones are zeros.
    uint16_t i = 0;
    uint16_t index = 0;
    for (uint16_t at = d.begin; at < d.end && i < overflow_threshold_digits; ++at) {
        if (!is_decimal_digit(d.text[at])) continue;
        if (index++ < d.first_nonzero) continue;
        uint8_t digit = static_cast<uint8_t>(d.text[at] - '0');
        if (digit != overflow_threshold[i]) return digit > overflow_threshold[i];
        ++i;
    }
    for (; i < overflow_threshold_digits; ++i) {
        if (overflow_threshold[i] != 0) return false;
    }
    return true;  // equal: the tie rounds up, out of range
}

// Above every limit the reader checks a whole part against (2^31 for the &
// suffix, 65536 for the level); a larger whole part counts as this.
constexpr uint32_t whole_saturated = UINT32_MAX;

// The whole part of the magnitude, exactly up to whole_saturated.
uint32_t whole_part(const decimal_digits& d) {
    uint32_t whole = 0;
    int32_t index = 0;
    for (uint16_t at = d.begin; at < d.end && index < d.point; ++at) {
        if (!is_decimal_digit(d.text[at])) continue;
        ++index;
        uint32_t digit = static_cast<uint32_t>(d.text[at] - '0');
        whole = whole > (whole_saturated - digit) / 10 ? whole_saturated : whole * 10 + digit;
    }
    // Zeros up to the point, while they can still change the result.
    for (; index < d.point && whole != 0 && whole != whole_saturated; ++index) {
        whole = whole > whole_saturated / 10 ? whole_saturated : whole * 10;
    }
    return whole;
}

// The fraction of the magnitude, f, as floor(f * 2^56) and whether f * 2^56
// is no whole number.  Taken from the last digit to the first, each step
// makes (digit + rest) / 10 of the digits after it.  In fixed point with 56
// bits, F = floor(rest * 2^56) and rest * 2^56 = F + r with 0 <= r < 1:
//     floor((digit * 2^56 + F + r) / 10) = floor((digit * 2^56 + F) / 10),
// since adding r < 1 to a whole number passes no multiple of 10.  So every
// step is exact, with its remainder, or an r already there, saying that
// bits were cut.  Four 16-bit limbs hold the 60 bits a step needs, and the
// long division by 10 works in 32 bits, which the DOS program has without
// any helper.
struct cut_fraction {
    uint64_t bits;
    bool inexact;
};

cut_fraction fraction_part(const decimal_digits& d) {
    constexpr uint8_t limbs = 4;  // most significant first; the unit is 2^56
    uint16_t limb[limbs] = {0, 0, 0, 0};
    bool inexact = false;
    auto divide_in = [&](uint8_t digit) {
        limb[0] = static_cast<uint16_t>(limb[0] + (digit << 8));  // digit * 2^56
        uint32_t remainder = 0;
        for (uint16_t& l : limb) {
            uint32_t current = (remainder << 16) | l;
            l = static_cast<uint16_t>(current / 10);
            remainder = current % 10;
        }
        if (remainder != 0) inexact = true;
    };
    int32_t index = d.count;
    for (uint16_t at = d.end; at > d.begin && index > d.point;) {
        --at;
        if (!is_decimal_digit(d.text[at])) continue;
        --index;
        divide_in(static_cast<uint8_t>(d.text[at] - '0'));
    }
    // Zeros between the point and the first digit, while they can still
    // change the result: once no bit is left, the rest are zeros too.
    for (int32_t zeros = d.point < 0 ? -d.point : 0;
         zeros > 0 && (limb[0] | limb[1] | limb[2] | limb[3]) != 0; --zeros) {
        divide_in(0);
    }
    uint64_t bits = 0;
    for (uint16_t l : limb) bits = (bits << 16) | l;
    return {bits, inexact};
}

number_value read_decimal_number(cursor& c) {
    skip_ignored(c);
    bool negative = c.next_is('-');
    if (negative || c.next_is('+')) ++c.at;

    decimal_digits d{c.text, c.at, c.at, 0, 0, 0};
    bool first_found = false;
    uint16_t before_point = 0;
    bool point = false;
    for (skip_ignored(c); c.more(); skip_ignored(c)) {
        uint8_t ch = c.text[c.at];
        if (ch == '.' && !point) {
            point = true;
        } else if (is_decimal_digit(ch)) {
            if (ch != '0' && !first_found) {
                first_found = true;
                d.first_nonzero = d.count;
            }
            ++d.count;
            if (!point) ++before_point;
        } else {
            break;
        }
        ++c.at;
    }
    d.end = c.at;
    if (!first_found) d.first_nonzero = d.count;

    uint8_t mark = c.more() ? to_upper(c.text[c.at]) : 0;
    bool exponent_mark = mark == 'E' || mark == 'D';
    int32_t exponent = 0;
    if (exponent_mark) {
        ++c.at;
        skip_ignored(c);
        bool exponent_negative = c.next_is('-');
        if (exponent_negative || c.next_is('+')) ++c.at;
        int32_t written = 0;
        for (skip_ignored(c); c.more() && is_decimal_digit(c.text[c.at]); skip_ignored(c)) {
            written = written * 10 + (c.text[c.at] - '0');
            if (written > exponent_limit) written = exponent_limit;
            ++c.at;
        }
        exponent = exponent_negative ? -written : written;
    }
    d.point = before_point + exponent;

    if (beyond_double_range(d)) {
        report_fatal_error(run_error::overflow, decimal_overflow_site);
    }
    // Without point and exponent the number is its whole part; the bounds
    // are whole numbers a double holds, so comparing it exactly is
    // comparing its double.
    uint32_t whole = whole_part(d);
    check_suffix(c, !point && !exponent_mark, whole <= (negative ? 32768u : 32767u),
                 whole <= (negative ? 0x80000000u : 0x7FFFFFFFu));

    number_value value = whole_number(negative, whole);
    if (!value.beyond_levels) {
        cut_fraction f = fraction_part(d);
        value.fraction = f.bits;
        value.inexact = f.inexact;
    }
    return value;
}

}  // namespace

number_value parse_number(const uint8_t* text, uint16_t length) {
    cursor c{text, length, 0};
    while (c.more() && (c.text[c.at] == blank || c.text[c.at] == tab || c.text[c.at] == line_feed)) {
        ++c.at;
    }
    if (c.next_is('&')) return read_radix_number(c);
    return read_decimal_number(c);
}

// The magnitude v = k + f, with k below 65536, rounds to the double x, and
// the level is x rounded half to even.  x lies between k and k + 1, both
// doubles, so the level is k or k + 1: k + 1 when x > k + 1/2, or when
// x = k + 1/2 and k is odd.  k + 1/2 is a double with an even significand
// (it takes at most 17 of the 53 bits), so x = k + 1/2 exactly when v lies
// within half an ulp of it on either side, the ends included: a tie there
// goes to k + 1/2.  With 2^e <= k + 1/2 < 2^(e + 1), the ulp is 2^(e - 52)
// on both sides (below 1/2, a power of two, it is half that, but k = 0 is
// even and needs only the side above).  Hence, in units of 2^-56 of f:
//     x >= k + 1/2  when  f >= 2^55 - half_ulp
//     x >  k + 1/2  when  f >  2^55 + half_ulp
// and both bounds are whole units, so the cut fraction and its inexact flag
// decide them exactly.
int16_t round_to_int16(const number_value& value) {
    if (value.beyond_levels) {
        report_fatal_error(run_error::overflow, rounding_overflow_site);
    }
    const uint16_t k = value.whole;
    uint64_t half_ulp = 4;  // k = 0: the ulp above 1/2 is 2^-53
    if (k != 0) {
        uint8_t e = 0;  // 2^e <= k, so 2^e <= k + 1/2 < 2^(e + 1)
        while ((k >> (e + 1)) != 0) ++e;
        half_ulp = uint64_t{1} << (e + 3);  // 2^(e - 53)
    }
    constexpr uint64_t half = uint64_t{1} << 55;
    bool up = k % 2 != 0 ? value.fraction >= half - half_ulp
                         : value.fraction > half + half_ulp || (value.fraction == half + half_ulp && value.inexact);
    uint32_t magnitude = k + (up ? 1u : 0u);
    if (magnitude > (value.negative ? 32768u : 32767u)) {
        report_fatal_error(run_error::overflow, rounding_overflow_site);
    }
    return static_cast<int16_t>(value.negative ? -static_cast<int32_t>(magnitude)
                                               : static_cast<int32_t>(magnitude));
}

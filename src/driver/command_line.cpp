#include "driver/command_line.h"

#include <cfloat>

#include "driver/console.h"
#include "driver/run_end.h"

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

bool is_separator(uint8_t c) { return c == blank || c == tab; }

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

// The suffix checks, shared by both forms.  long_ok says whether a number
// with an & suffix is within range.
void check_suffix(const cursor& c, bool whole, double value, bool long_ok) {
    if (c.next_is('%') && !(whole && value >= -32768.0 && value <= 32767.0)) {
        report_fatal_error(run_error::type_mismatch, percent_suffix_site);
    }
    if (c.next_is('&') && !(whole && long_ok)) {
        report_fatal_error(run_error::type_mismatch, ampersand_suffix_site);
    }
}

// c stands on the "&".
double read_radix_number(cursor& c) {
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
    double result = static_cast<double>(value);
    check_suffix(c, true, result, long_ok);
    return result;
}

// Exact in double precision: 10^22 is the largest power of ten that is.
constexpr double exact_powers_of_ten[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};
constexpr int32_t largest_exact_power = 22;

// 10^e for 0 <= e <= 308.
double power_of_ten(int32_t e) {
    double power = 1.0;
    for (; e > largest_exact_power; e -= largest_exact_power) {
        power *= exact_powers_of_ten[largest_exact_power];
    }
    return power * exact_powers_of_ten[e];
}

constexpr uint8_t max_significant_digits = 19;  // all fit in 64 bits
// Beyond any text's length, so clamping to it never changes a result.
constexpr int32_t exponent_limit = 1000000;
constexpr int32_t largest_decimal_exponent = 308;
// Below this even 19 nines round to 0.
constexpr int32_t smallest_useful_exponent = -400;

// mantissa * 10^exponent; "Overflow" when it exceeds double range.
double scale_decimal(uint64_t mantissa, int32_t exponent) {
    if (mantissa == 0 || exponent < smallest_useful_exponent) return 0.0;
    // The mantissa is at least 1.
    if (exponent > largest_decimal_exponent) {
        report_fatal_error(run_error::overflow, decimal_overflow_site);
    }
    double value = static_cast<double>(mantissa);
    if (exponent >= 0) {
        value *= power_of_ten(exponent);
        if (value > DBL_MAX) {
            report_fatal_error(run_error::overflow, decimal_overflow_site);
        }
        return value;
    }
    // Dividing by the power, exact up to 10^22, rounds once; multiplying by
    // an inexact 10^-e would round twice.
    int32_t down = -exponent;
    if (down > largest_decimal_exponent) {
        value /= power_of_ten(largest_decimal_exponent);
        down -= largest_decimal_exponent;
    }
    return value / power_of_ten(down);
}

bool is_ignored_in_decimal(uint8_t c) {
    return c == blank || c == tab || c == line_feed || c == carriage_return;
}

void skip_ignored(cursor& c) {
    while (c.more() && is_ignored_in_decimal(c.text[c.at])) ++c.at;
}

// The mantissa keeps the first 19 significant digits exactly; later integer
// digits only raise the exponent and later fraction digits are dropped, so
// no accumulator can overflow however long the text.
double read_decimal_number(cursor& c) {
    skip_ignored(c);
    bool negative = c.next_is('-');
    if (negative || c.next_is('+')) ++c.at;

    uint64_t mantissa = 0;
    uint8_t significant = 0;
    int32_t exponent = 0;
    bool point = false;
    for (skip_ignored(c); c.more(); skip_ignored(c)) {
        uint8_t ch = c.text[c.at];
        if (ch == '.' && !point) {
            point = true;
        } else if (is_decimal_digit(ch)) {
            uint8_t digit = static_cast<uint8_t>(ch - '0');
            if (significant < max_significant_digits) {
                if (mantissa != 0 || digit != 0) {
                    mantissa = mantissa * 10 + digit;
                    ++significant;
                }
                if (point) --exponent;
            } else if (!point) {
                ++exponent;
            }
        } else {
            break;
        }
        ++c.at;
    }

    uint8_t mark = c.more() ? to_upper(c.text[c.at]) : 0;
    bool exponent_mark = mark == 'E' || mark == 'D';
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
        exponent += exponent_negative ? -written : written;
    }

    double value = scale_decimal(mantissa, exponent);
    if (negative && value != 0.0) value = -value;
    check_suffix(c, !point && !exponent_mark, value,
                 value >= -2147483648.0 && value <= 2147483647.0);
    return value;
}

}  // namespace

uint32_t form_command_tail(uint8_t* text, uint32_t length) {
    uint32_t from = 0;
    while (from < length && text[from] == blank) ++from;
    uint32_t to = 0;
    for (; from < length && text[from] != carriage_return && text[from] != 0; ++from) {
        text[to++] = to_upper(text[from]);
    }
    return to;
}

int16_t parse_command_tail(const uint8_t* tail, uint32_t length, int16_t max,
                           word_span* words) {
    for (int16_t slot = 1; slot <= max; ++slot) words[slot] = word_span{0, 0};
    int16_t count = 0;
    bool in_word = false;
    for (uint32_t at = 0; at < length; ++at) {
        if (is_separator(tail[at])) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            if (count >= max) break;
            ++count;
            in_word = true;
            words[count].start = at;
        }
        ++words[count].length;
    }
    return count;
}

double parse_number(const uint8_t* text, uint16_t length) {
    cursor c{text, length, 0};
    while (c.more() && (c.text[c.at] == blank || c.text[c.at] == tab || c.text[c.at] == line_feed)) {
        ++c.at;
    }
    if (c.next_is('&')) return read_radix_number(c);
    return read_decimal_number(c);
}

int16_t round_to_int16(double value) {
    // The bounds are where half-even rounding leaves the range; a NaN fails
    // both comparisons.
    if (!(value >= -32768.5 && value < 32767.5)) {
        report_fatal_error(run_error::overflow, rounding_overflow_site);
    }
    int32_t whole = static_cast<int32_t>(value);  // toward zero
    double fraction = value - whole;              // exact at this magnitude
    bool odd = whole % 2 != 0;
    if (fraction > 0.5 || (fraction == 0.5 && odd)) {
        ++whole;
    } else if (fraction < -0.5 || (fraction == -0.5 && odd)) {
        --whole;
    }
    return static_cast<int16_t>(whole);
}

void show_usage() {
    print_line("");
    print_text("Dovrik.EXE  version ");
    print_line("1.0");
    print_line("(c) 2026 The Dovrik developers.  Distributed without warranty.");
    print_line("");
    print_line("");
    print_line("Usage:");
    print_line("");
    print_line("Dovrik node1_path tess_path security_level");
    print_line("");
    print_line("     node1_path is the complete path to your node 1 sub-directory.");
    print_line("");
    print_line("     tess_path is the complete path to the Tessaly sub-directory.");
    print_line("");
    print_line("     security_level is the minimum security level to add to PHONES.DAT");
    print_line("");
    end_run(exit_normal);
}

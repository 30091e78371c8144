// The number reader against strtod over words built where its decisions
// turn, checked as fuzz_command_line.cpp checks an input:
//  - within a few ulps of k + 1/2 for k near 0, at every power of two and
//    near the ends of the 16-bit range: the doubles there, the halfway
//    points between them (ties), and a hair either side of each, with 17 to
//    several hundred digits, with and without exponents;
//  - whole numbers at the ends of the 16- and 32-bit ranges, with suffixes;
//  - the end of double range, (2^54 - 1) * 2^970 and around it, and the
//    smallest doubles, 2^-1075 and around it;
//  - exponents far beyond either end, and plain short decimals.
//
//   dovrik_number_boundaries [--words N] [--seed S] [--print 1]
//
// N defaults to 20000; --words 1000000 is the full run.  --print 1 shows
// each word and its outcome.  Prints the number
// of words and how their outcomes fall; a disagreement aborts with the word.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"

std::string check_number_word(const std::string& word);

namespace {

static_assert(LDBL_MANT_DIG >= 64, "the exact halfway points need a 64-bit long double significand");

std::mt19937_64 random_bits;

uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random_bits); }
bool one_in(uint64_t n) { return below(n) == 0; }
template <class T>
const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

// The exact decimal of a long double: every binary fraction ends in a
// finite decimal one, with as many digits after the point as it has bits
// there.  Written as digits with a point, no exponent.
std::string exact_decimal(long double v) {
    int exponent;
    std::frexp(v, &exponent);
    const int fraction_digits = std::max(0, LDBL_MANT_DIG - exponent) + 1;
    std::vector<char> text(static_cast<size_t>(fraction_digits) + 400);
    std::snprintf(text.data(), text.size(), "%.*Lf", fraction_digits, v);
    std::string s = text.data();
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
}

// A hair above or below the exact decimal d (which is positive): one unit
// in a place `extra` + 1 digits past its last, added or taken away.
std::string nudged(std::string d, bool up, size_t extra) {
    if (d.find('.') == std::string::npos) d += ".";
    d += std::string(extra, '0') + (up ? "1" : "0");
    if (up) return d;
    if (d.find_first_not_of("0.") == std::string::npos) return d;  // 0 has nothing below it
    for (size_t i = d.size(); i-- > 0;) {
        if (d[i] == '.') continue;
        if (d[i] != '0') {
            --d[i];
            break;
        }
        d[i] = '9';
    }
    return d;
}

// The decimal d, cut after `keep` significant digits.
std::string cut(const std::string& d, size_t keep) {
    std::string r;
    size_t significant = 0;
    bool point = false;
    for (char c : d) {
        if (c == '.') {
            point = true;
            r += c;
            continue;
        }
        if (significant > 0 || c != '0') ++significant;
        if (significant <= keep) r += c;
        else if (!point) r += '0';
        else break;
    }
    return r;
}

// The decimal d (digits, at most one point, no sign) written in one of the
// forms the reader takes: as it is, or its point moved and an exponent
// making up for it, with padding zeros, a sign, a suffix, a line feed.
std::string written(const std::string& d, bool negative) {
    size_t point = d.find('.');
    std::string digits = d;
    if (point == std::string::npos) {
        point = d.size();
    } else {
        digits.erase(point, 1);
    }
    if (one_in(4)) {
        const size_t pad = below(4);
        digits.insert(0, pad, '0');
        point += pad;
    }
    if (one_in(4)) digits += std::string(below(300), '0');

    std::string mantissa;
    long exponent = 0;
    if (one_in(2)) {
        // The point anywhere, or nowhere, the exponent making up for it.
        size_t at = below(digits.size() + 1);
        exponent = static_cast<long>(point) - static_cast<long>(at);
        if (one_in(6)) {
            // Zeros in front, taken back by the exponent.
            size_t zeros = below(400);
            mantissa = "0." + std::string(zeros, '0') + digits;
            exponent = static_cast<long>(point) + static_cast<long>(zeros);
        } else if (at == digits.size() && one_in(2)) {
            mantissa = digits;
        } else {
            mantissa = digits.substr(0, at) + "." + digits.substr(at);
        }
    } else {
        mantissa = digits.substr(0, point);
        if (point < digits.size()) mantissa += "." + digits.substr(point);
    }
    std::string w = negative ? "-" : one_in(10) ? "+" : "";
    w += mantissa;
    if (exponent != 0 || one_in(20)) {
        static const std::vector<std::string> marks = {"E", "D", "e", "d"};
        w += pick(marks);
        if (exponent < 0) w += "-";
        else if (one_in(3)) w += "+";
        if (one_in(8)) w += "00";
        w += std::to_string(std::labs(exponent));
    }
    static const std::vector<std::string> suffixes = {"!", "#", "%", "&", "$", "Q"};
    if (one_in(12)) w += pick(suffixes);
    if (one_in(30)) w.insert(below(w.size() + 1), 1, '\n');
    return w;
}

// Words around the double x, which is positive: x itself, the halfway
// points to its neighbours and a hair either side of each, sometimes cut to
// fewer digits.
std::string near_double(long double x, bool negative) {
    long double target = x;
    switch (below(3)) {
        case 0: break;
        case 1: target = (x + static_cast<long double>(std::nextafter(static_cast<double>(x), HUGE_VAL))) / 2; break;
        case 2: target = (x + static_cast<long double>(std::nextafter(static_cast<double>(x), 0.0))) / 2; break;
    }
    std::string d = exact_decimal(target);
    switch (below(4)) {
        case 0: break;
        case 1: d = nudged(d, true, below(one_in(4) ? 400 : 30)); break;
        case 2: d = nudged(d, false, below(one_in(4) ? 400 : 30)); break;
        case 3: d = cut(d, 17 + below(30)); break;
    }
    return written(d, negative);
}

double nudged_ulps(double x, int ulps) {
    for (; ulps > 0; --ulps) x = std::nextafter(x, HUGE_VAL);
    for (; ulps < 0; ++ulps) x = std::nextafter(x, 0.0);
    return x;
}

std::vector<uint32_t> halves_to_try() {
    std::vector<uint32_t> k;
    for (uint32_t i = 0; i <= 20; ++i) k.push_back(i);
    for (uint32_t i = 32760; i <= 32770; ++i) k.push_back(i);
    for (uint32_t i : {12858u, 65534u, 65535u, 65536u, 99999u})
        k.push_back(i);
    for (uint32_t p = 1; p <= 65536; p *= 2)
        for (uint32_t i : {p - 1, p})
            k.push_back(i);
    return k;
}

std::string near_half() {
    static const std::vector<uint32_t> ks = halves_to_try();
    const double k = static_cast<double>(one_in(4) ? static_cast<uint32_t>(below(33000)) : pick(ks));
    const double x = nudged_ulps(k + 0.5, static_cast<int>(below(9)) - 4);
    return near_double(x, one_in(2));
}

std::string whole_number() {
    static const std::vector<int64_t> ends = {0, 1, 32767, 32768, -32768, -32769, 65535, 65536,
                                              2147483647, 2147483648, -2147483648LL, -2147483649LL};
    int64_t v = pick(ends) + static_cast<int64_t>(below(5)) - 2;
    static const std::vector<std::string> suffixes = {"", "%", "&", "!", "#"};
    std::string w = std::to_string(v);
    if (one_in(3)) w.insert(w[0] == '-' ? 1 : 0, std::string(below(30), '0'));
    return w + pick(suffixes);
}

std::string at_range_ends() {
    switch (below(4)) {
        case 0: {
            // The overflow threshold, the largest double and their neighbours.
            static const long double top = std::ldexp(static_cast<long double>((1ULL << 54) - 1), 970);
            long double x = one_in(2) ? top : static_cast<long double>(nudged_ulps(DBL_MAX, -static_cast<int>(below(3))));
            std::string d = exact_decimal(x);
            switch (below(4)) {
                case 0: break;
                case 1: d = nudged(d, true, below(40)); break;
                case 2: d = nudged(d, false, below(40)); break;
                case 3: d = cut(d, 15 + below(10)); break;
            }
            return written(d, one_in(2));
        }
        case 1: {
            // The smallest doubles, the halfway point below the least.
            long double x = std::ldexp(static_cast<long double>(1 + below(4)), -1075 + static_cast<int>(below(3)));
            std::string d = exact_decimal(x);
            if (one_in(2)) d = nudged(d, one_in(2), below(20));
            if (one_in(3)) d = cut(d, 17 + below(10));
            return written(d, one_in(2));
        }
        case 2: {
            // Exponents far beyond either end.
            static const std::vector<std::string> mantissas = {"0", "1", "0.0001", "9.99", "000", "123456789"};
            static const std::vector<std::string> exponents = {"400", "-400", "99999999999999999999", "-99999999999999999999",
                                                               "309", "308", "-324", "-325", "1000000", "-1000000", "999999"};
            return (one_in(2) ? "-" : "") + pick(mantissas) + "E" + pick(exponents);
        }
        default: {
            // Ordinary numbers across the whole exponent range.
            std::string digits = std::to_string(1 + below(999999999));
            return written(digits.substr(0, 1) + "." + digits.substr(1) + "E" + std::to_string(static_cast<long>(below(700)) - 350),
                           one_in(2));
        }
    }
}

std::string plain_decimal() {
    std::string w = one_in(3) ? "-" : "";
    size_t whole = below(7), fraction = below(8);
    for (size_t i = 0; i < whole; ++i) w += static_cast<char>('0' + below(10));
    if (fraction != 0 || one_in(2)) w += ".";
    for (size_t i = 0; i < fraction; ++i) w += static_cast<char>('0' + below(10));
    if (one_in(4)) w += "E" + std::to_string(static_cast<long>(below(12)) - 6);
    return w;
}

// A word, and the kind it is of.
std::string word(const char** kind) {
    switch (below(10)) {
        case 0: *kind = "whole numbers at range ends"; return whole_number();
        case 1: case 2: *kind = "ends of double range"; return at_range_ends();
        case 3: *kind = "short decimals"; return plain_decimal();
        default: *kind = "next to k + 1/2"; return near_half();
    }
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t words = 20000;
    uint64_t seed = 11;
    bool print = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--words") == 0) words = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--print") == 0) print = std::strcmp(argv[i + 1], "0") != 0;
        else argc = 0;
    }
    if (argc % 2 != 1) {
        std::fprintf(stderr, "usage: %s [--words N] [--seed S] [--print 1]\n", argv[0]);
        return 2;
    }
    random_bits.seed(seed);
    std::map<std::string, uint64_t> outcomes, kinds, lengths;
    size_t longest = 0;
    for (uint64_t n = 0; n < words; ++n) {
        const char* kind = "";
        std::string w = word(&kind);
        ++kinds[kind];
        const size_t digits = static_cast<size_t>(std::count_if(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }));
        ++lengths[digits < 17 ? "a: under 17 digits" : digits <= 40 ? "b: 17 to 40 digits" : digits <= 100 ? "c: 41 to 100 digits" : "d: over 100 digits"];
        if (w.size() > 0xFFFF) w.resize(0xFFFF);
        longest = std::max(longest, w.size());
        std::string e = check_number_word(w);
        if (print) std::printf("%s\t%s\n", w.c_str(), e.c_str());
        if (e.compare(0, 6, "level ") == 0) {
            const int level = std::atoi(e.c_str() + 6);
            e = level == 0 ? "level 0" : std::abs(level) >= 32760 ? "level near the 16-bit ends" : "other levels";
        }
        ++outcomes[e];
    }
    std::printf("%llu words (seed %llu, longest %zu bytes), all agree with strtod:\n",
                static_cast<unsigned long long>(words), static_cast<unsigned long long>(seed), longest);
    for (const auto& [what, count] : kinds)
        std::printf("  %-28s %llu\n", what.c_str(), static_cast<unsigned long long>(count));
    std::printf("with:\n");
    for (const auto& [what, count] : lengths)
        std::printf("  %-28s %llu\n", what.c_str() + 3, static_cast<unsigned long long>(count));
    std::printf("giving:\n");
    for (const auto& [what, count] : outcomes)
        std::printf("  %-28s %llu\n", what.c_str(), static_cast<unsigned long long>(count));
    return 0;
}

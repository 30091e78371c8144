// Fuzz target: the command tail, its words, the number reader and the
// rounding to the level.
//
// Each input serves as the raw command tail (formed, split, and its third
// word read as the level, as a run does), as the text of a number read
// directly, and its first eight bytes as a double to round.  Every result is
// checked against a plain reading of the same rules written here.  Decimal
// numbers are checked against strtod: exactly for up to 15 significant
// digits, where the reader's shortcuts cannot move the value across a
// rounding boundary, and away from the boundaries for longer ones.
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "fuzz_support.h"

namespace {

using fuzz::fail;
using fuzz::require;

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string reference_tail(const std::string& raw) {
    size_t from = raw.find_first_not_of(' ');
    std::string tail;
    for (size_t i = from == std::string::npos ? raw.size() : from; i < raw.size(); ++i) {
        if (raw[i] == '\r' || raw[i] == '\0') break;
        tail += upper(raw[i]);
    }
    return tail;
}

std::vector<std::string> reference_words(const std::string& tail, size_t max) {
    std::vector<std::string> words;
    size_t i = 0;
    while (words.size() < max) {
        while (i < tail.size() && is_blank_or_tab(tail[i])) ++i;
        if (i == tail.size()) break;
        size_t end = i;
        while (end < tail.size() && !is_blank_or_tab(tail[end])) ++end;
        words.push_back(tail.substr(i, end - i));
        i = end;
    }
    return words;
}

// What reading a number and rounding it to the level must give.
struct expected_level {
    enum kind_t { level, overflow, type_mismatch } kind;
    int16_t value;
    // Where the reference cannot decide: any of these outcomes is right.
    bool any_level = false;
    bool or_overflow = false;
    bool or_type_mismatch = false;
};

expected_level of_value(double v) {
    // nearbyint rounds halves to even in the default rounding mode.
    double r = std::nearbyint(v);
    if (!(r >= -32768.0 && r <= 32767.0)) return {expected_level::overflow, 0};
    return {expected_level::level, static_cast<int16_t>(r)};
}

const expected_level overflow{expected_level::overflow, 0};
const expected_level type_mismatch{expected_level::type_mismatch, 0};

bool radix_digit(char c, unsigned radix, unsigned* value) {
    unsigned v;
    if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
    else if (upper(c) >= 'A' && upper(c) <= 'F') v = static_cast<unsigned>(upper(c) - 'A' + 10);
    else return false;
    if (v >= radix) return false;
    *value = v;
    return true;
}

// s stands just after the "&".
expected_level reference_radix(const std::string& s) {
    size_t i = 0;
    unsigned radix = 8;
    if (i < s.size() && upper(s[i]) == 'H') {
        radix = 16;
        ++i;
    } else if (i < s.size() && upper(s[i]) == 'O') {
        ++i;
    }
    bool minus = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) minus = s[i++] == '-';
    uint64_t u = 0;
    unsigned d;
    while (i < s.size() && radix_digit(s[i], radix, &d)) {
        u = u * radix + d;
        // Digits beyond 32 bits are too large a number.
        if (u > 0xFFFFFFFFu) return overflow;
        ++i;
    }
    int64_t value = minus ? -static_cast<int64_t>(u) : u >= 0x80000000u ? static_cast<int64_t>(u) - 0x100000000 : static_cast<int64_t>(u);
    char suffix = i < s.size() ? s[i] : '\0';
    if (suffix != '&' && value >= 0 && value <= 0xFFFF && value >= 0x8000) value -= 0x10000;
    if (suffix == '%' && !(value >= -32768 && value <= 32767)) return type_mismatch;
    if (suffix == '&' && (minus ? u > 0x80000000u : u >= 0x80000000u)) return type_mismatch;
    return of_value(static_cast<double>(value));
}

bool ignored_in_decimal(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Near a half (where rounding turns), by more than the reader's shortcuts
// can err for long digit strings.
bool near_half(double v) {
    if (!(std::fabs(v) < 40000.0)) return false;
    double half = std::floor(v) + 0.5;
    return std::fabs(v - half) <= 1e-9 * std::fmax(1.0, std::fabs(v));
}

expected_level reference_decimal(const std::string& text) {
    std::string s;
    for (char c : text)
        if (!ignored_in_decimal(c)) s += c;
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    std::string digits;
    long fraction_digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] == '.' && !point) {
            point = true;
        } else if (is_digit(s[i])) {
            digits += s[i];
            if (point) ++fraction_digits;
        } else {
            break;
        }
    }
    bool exponent_mark = i < s.size() && (upper(s[i]) == 'E' || upper(s[i]) == 'D');
    long exponent = 0;
    if (exponent_mark) {
        ++i;
        bool exponent_negative = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) exponent_negative = s[i++] == '-';
        for (; i < s.size() && is_digit(s[i]); ++i) {
            exponent = exponent * 10 + (s[i] - '0');
            if (exponent > 10000000) exponent = 10000000;  // far beyond any value's reach
        }
        if (exponent_negative) exponent = -exponent;
    }
    char suffix = i < s.size() ? s[i] : '\0';
    bool suffixed = suffix == '%' || suffix == '&';

    if (digits.empty()) {
        expected_level zero = of_value(0.0);
        // Whether a suffix after no digits at all is judged is not fixed.
        if (suffixed) zero.or_type_mismatch = true;
        return zero;
    }
    size_t first = digits.find_first_not_of('0');
    size_t significant = first == std::string::npos ? 0 : digits.find_last_not_of('0') - first + 1;

    const long scale = exponent - fraction_digits;
    double v = std::strtod(((negative ? "-" : "") + digits + "e" + std::to_string(scale)).c_str(), nullptr);
    // Close to the top of double range the reader's scaling may land on
    // either side of it.
    double scaled_down = std::fabs(std::strtod((digits + "e" + std::to_string(scale - 10)).c_str(), nullptr));
    bool near_top = scaled_down >= 1.79e298 && scaled_down <= 1.80e298;
    if (std::isinf(v) && !near_top) return overflow;

    expected_level e;
    if (suffixed && (point || exponent_mark)) {
        e = type_mismatch;
    } else if (suffix == '%' && !(v >= -32768.0 && v <= 32767.0)) {
        e = type_mismatch;
    } else if (suffix == '&' && !(v >= -2147483648.0 && v <= 2147483647.0)) {
        e = type_mismatch;
    } else if (std::isinf(v)) {
        e = overflow;
    } else {
        e = of_value(v);
        if (significant > 15 && near_half(v)) e.any_level = e.or_overflow = true;
    }
    if (near_top) {
        e.or_overflow = true;
        if (suffixed) e.or_type_mismatch = true;
    }
    return e;
}

expected_level reference_number(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i < text.size() && text[i] == '&') return reference_radix(text.substr(i + 1));
    return reference_decimal(text.substr(i));
}

std::string shown(const std::string& text) {
    std::string out;
    for (char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

std::string described(const expected_level& e) {
    switch (e.kind) {
        case expected_level::level: return "level " + std::to_string(e.value);
        case expected_level::overflow: return "Overflow";
        case expected_level::type_mismatch: return "Type mismatch";
    }
    return "?";
}

bool accepts_level(const expected_level& e, int16_t level) {
    return e.any_level || (e.kind == expected_level::level && e.value == level);
}

bool accepts_report(const expected_level& e, const std::string& message) {
    if (message == "Overflow") return e.kind == expected_level::overflow || e.or_overflow;
    if (message == "Type mismatch") return e.kind == expected_level::type_mismatch || e.or_type_mismatch;
    return false;
}

void check_level(const std::string& text, const expected_level& e) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint16_t length = static_cast<uint16_t>(text.size());
    int16_t level = 0;
    fuzz::ending got = fuzz::ending_of(capture([&] { level = round_to_int16(parse_number(bytes, length)); }));
    if (got.ended ? accepts_report(e, got.message) : accepts_level(e, level)) return;
    const std::string outcome = got.ended ? "exit code " + std::to_string(got.exit_code) + ", report \"" + got.message + "\""
                                          : "level " + std::to_string(level);
    fail(outcome + " for \"" + shown(text) + "\", expected " + described(e));
}

void check_tail_and_words(const std::string& raw) {
    std::string buffer = raw;
    uint32_t length = form_command_tail(reinterpret_cast<uint8_t*>(buffer.data()), static_cast<uint32_t>(buffer.size()));
    std::string tail = buffer.substr(0, length);
    require(tail == reference_tail(raw), "the command tail differs from the plain forming");

    // The split by any maximum of words the table can hold, and by 3.
    const int16_t max = static_cast<int16_t>(1 + raw.size() % 10);
    for (int16_t limit : {max, max_words}) {
        word_span words[11];
        words[0] = {0xDEAD, 0xBEEF};
        int16_t found = parse_command_tail(reinterpret_cast<const uint8_t*>(tail.data()), length, limit, words);
        std::vector<std::string> expected = reference_words(tail, static_cast<size_t>(limit));
        require(found == static_cast<int16_t>(expected.size()), "word count differs");
        require(words[0].start == 0xDEAD && words[0].length == 0xBEEF, "slot 0 was touched");
        for (int16_t slot = 1; slot <= limit; ++slot) {
            const word_span w = words[slot];
            if (slot > found) {
                require(w.length == 0, "a missing word is not empty");
                continue;
            }
            require(w.start + w.length <= length, "a word runs past the tail");
            require(tail.substr(w.start, w.length) == expected[static_cast<size_t>(slot - 1)], "a word differs");
        }
    }

    std::vector<std::string> words = reference_words(tail, 3);
    std::string third = words.size() == 3 ? words[2].substr(0, 0xFFFF) : "";
    check_level(third, reference_number(third));
}

void check_rounding(const uint8_t* data, size_t size) {
    if (size < sizeof(double)) return;
    double v;
    std::memcpy(&v, data, sizeof v);
    int16_t level = 0;
    fuzz::ending got = fuzz::ending_of(capture([&] { level = round_to_int16(v); }));
    expected_level e = of_value(v);
    char shown_value[64];
    std::snprintf(shown_value, sizeof shown_value, "%.17g", v);
    if (e.kind == expected_level::overflow) {
        fuzz::require_fatal(got, "Overflow");
        return;
    }
    if (got.ended) fail(std::string("rounding ended the run for ") + shown_value);
    if (level != e.value) fail(std::string("rounding of ") + shown_value + " gave " + std::to_string(level));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::prepare_process();
    const std::string raw(reinterpret_cast<const char*>(data), size);
    check_tail_and_words(raw);
    std::string text = raw.substr(0, 0xFFFF);
    check_level(text, reference_number(text));
    check_rounding(data, size);
    return 0;
}

// Fuzz target: the command tail, its words, a host's arguments, the number
// reader and the rounding to the level.
//
// Each input serves as the raw command tail (formed, split, and its third
// word read as the level, as a run does), as a host's arguments (split at
// 1Fh bytes, each one word), as the text of a number read
// directly, and its first ten bytes as a number_value to round.  Every
// result is checked against a plain reading of the same rules written here,
// with strtod (correctly rounded) giving a decimal number's double and
// nearbyint its level.  boundary_words_main.cpp runs the same check over
// words built where the decisions turn.
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/number_reader.h"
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

// What reading a number and rounding it to the level must give: a level,
// or the report with its message and the address that names the place.
struct expected_level {
    const char* message;  // nullptr: the level
    const char* address;
    int16_t value;
};

const expected_level too_large{"Overflow", "0C10:0010", 0};
const expected_level too_many_digits{"Overflow", "0C10:0020", 0};
const expected_level not_percent{"Type mismatch", "0C10:0030", 0};
const expected_level not_ampersand{"Type mismatch", "0C10:0040", 0};
const expected_level out_of_range{"Overflow", "0C10:0050", 0};

expected_level of_value(double v) {
    // nearbyint rounds halves to even in the default rounding mode.
    double r = std::nearbyint(v);
    if (!(r >= -32768.0 && r <= 32767.0)) return out_of_range;
    return {nullptr, nullptr, static_cast<int16_t>(r)};
}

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
        if (u > 0xFFFFFFFFu) return too_many_digits;
        ++i;
    }
    int64_t value = minus ? -static_cast<int64_t>(u) : u >= 0x80000000u ? static_cast<int64_t>(u) - 0x100000000 : static_cast<int64_t>(u);
    char suffix = i < s.size() ? s[i] : '\0';
    if (suffix != '&' && value >= 0 && value <= 0xFFFF && value >= 0x8000) value -= 0x10000;
    if (suffix == '%' && !(value >= -32768 && value <= 32767)) return not_percent;
    if (suffix == '&' && (minus ? u > 0x80000000u : u >= 0x80000000u)) return not_ampersand;
    return of_value(static_cast<double>(value));
}

bool ignored_in_decimal(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

    // The correctly rounded double of the number written.
    const std::string written = (negative ? "-" : "") + (digits.empty() ? "0" : digits) + "e" +
                                std::to_string(exponent - fraction_digits);
    const double v = std::strtod(written.c_str(), nullptr);
    if (std::isinf(v)) return too_large;
    const bool whole = !point && !exponent_mark;
    if (suffix == '%' && !(whole && v >= -32768.0 && v <= 32767.0)) return not_percent;
    if (suffix == '&' && !(whole && v >= -2147483648.0 && v <= 2147483647.0)) return not_ampersand;
    return of_value(v);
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
    return out.size() > 400 ? out.substr(0, 400) + "..." : out;
}

std::string described(const expected_level& e) {
    if (e.message == nullptr) return "level " + std::to_string(e.value);
    return std::string(e.message) + " at " + e.address;
}

// The outcome of a captured read and rounding, described as expected_level
// would be.
std::string outcome_of(const captured_run& run, int16_t level) {
    if (!run.ended) return "level " + std::to_string(level);
    const fuzz::ending e = fuzz::ending_of(run);
    const std::string lead = " at address ";
    const size_t at = run.output.find(lead);
    const std::string address = at == std::string::npos ? "?" : run.output.substr(at + lead.size(), 9);
    return e.message.empty() ? "exit code " + std::to_string(run.exit_code)
                             : e.message + " at " + address;
}

void check_level(const std::string& text, const expected_level& e) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint16_t length = static_cast<uint16_t>(text.size());
    int16_t level = 0;
    captured_run run = capture([&] { level = round_to_int16(parse_number(bytes, length)); });
    const std::string got = outcome_of(run, level);
    if (got != described(e)) fail(got + " for \"" + shown(text) + "\", expected " + described(e));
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

// The input as a host's arguments, split at each 1Fh: every argument one
// word, upper-cased, the line ended at the first CR or NUL.
void check_arguments(const std::string& raw) {
    std::vector<std::string> texts;
    for (size_t from = 0;;) {
        size_t to = raw.find('\x1F', from);
        texts.push_back(raw.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) break;
        from = to + 1;
    }
    std::vector<std::string> expected;
    for (const std::string& t : texts) {
        if (expected.size() == static_cast<size_t>(max_words)) break;
        std::string word;
        size_t i = 0;
        for (; i < t.size() && t[i] != '\r' && t[i] != '\0'; ++i) word += upper(t[i]);
        expected.push_back(word);
        if (i < t.size()) break;
    }
    std::vector<command_argument> arguments;
    for (std::string& t : texts) {
        arguments.push_back({reinterpret_cast<uint8_t*>(t.data()), static_cast<uint32_t>(t.size())});
    }
    command_word words[max_words + 1];
    int16_t found = form_argument_words(arguments.data(), static_cast<uint32_t>(arguments.size()), max_words, words);
    require(found == static_cast<int16_t>(expected.size()), "argument word count differs");
    for (int16_t slot = 1; slot <= max_words; ++slot) {
        const command_word w = words[slot];
        const std::string got = w.length == 0 ? "" : std::string(reinterpret_cast<const char*>(w.text), w.length);
        const size_t k = static_cast<size_t>(slot - 1);
        require(got == (k < expected.size() ? expected[k] : ""), "an argument's word differs");
    }
    std::string third = expected.size() == 3 ? expected[2].substr(0, 0xFFFF) : "";
    check_level(third, reference_number(third));
}

// round_to_int16 alone, on a value made of the input's first ten bytes.
// Its magnitude is whole + (fraction + r) / 2^56 with 0 < r < 1 when it is
// inexact; any such r rounds alike, since the level turns only on whole
// units of 2^-56, so r = 1/2 stands for all.  strtod reads that exactly as
// a hexadecimal number, the 57 bits of the fraction shifted into 15 digits.
void check_rounding(const uint8_t* data, size_t size) {
    if (size < 10) return;
    number_value value{};
    value.negative = (data[0] & 1) != 0;
    value.inexact = (data[0] & 2) != 0;
    value.beyond_levels = (data[0] & 0xF0) == 0xF0;
    value.whole = static_cast<uint16_t>(data[1] << 8 | data[2]);
    for (size_t i = 3; i < 10; ++i) value.fraction = value.fraction << 8 | data[i];
    int16_t level = 0;
    captured_run run = capture([&] { level = round_to_int16(value); });
    expected_level e = out_of_range;
    char exact[64];
    if (!value.beyond_levels) {
        std::snprintf(exact, sizeof exact, "%s0x%x.%015llxp0", value.negative ? "-" : "", value.whole,
                      static_cast<unsigned long long>((value.fraction << 1 | (value.inexact ? 1 : 0)) << 3));
        e = of_value(std::strtod(exact, nullptr));
    } else {
        std::snprintf(exact, sizeof exact, "%s65536 or more", value.negative ? "-" : "");
    }
    const std::string got = outcome_of(run, level);
    if (got != described(e)) fail("rounding " + std::string(exact) + " gave " + got + ", expected " + described(e));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::prepare_process();
    const std::string raw(reinterpret_cast<const char*>(data), size);
    check_tail_and_words(raw);
    check_arguments(raw);
    std::string text = raw.substr(0, 0xFFFF);
    check_level(text, reference_number(text));
    check_rounding(data, size);
    return 0;
}

// One word read as a number and checked; returns the expected outcome, for
// boundary_words_main.cpp to count.
std::string check_number_word(const std::string& word) {
    fuzz::prepare_process();
    const expected_level e = reference_number(word);
    check_level(word, e);
    return described(e);
}

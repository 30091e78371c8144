// What the number reader makes of one word: "level N", or the message and
// the address of the fatal-error report that ends the run.  Built twice,
// with the core's command_line.cpp: as the host builds it, and as the DOS
// program does (see check_x87_numbers.py); the two must print the same.
#include <cstdint>

#include "driver/command_line.h"
#include "driver/console.h"
#include "driver/run_end.h"

// Given by each build's main.
void put_bytes(const char* text, uint16_t length);
[[noreturn]] void end_process(uint8_t exit_code);

namespace {

uint16_t length_of(const char* text) {
    uint16_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

void put(const char* text) { put_bytes(text, length_of(text)); }

void put_hex4(uint16_t value) {
    char digits[5] = {};
    for (int i = 0; i < 4; ++i) digits[i] = "0123456789ABCDEF"[(value >> (12 - 4 * i)) & 0xF];
    put(digits);
}

void put_decimal(int32_t value) {
    char digits[12] = {};
    int at = 11;
    uint32_t magnitude = value < 0 ? static_cast<uint32_t>(-value) : static_cast<uint32_t>(value);
    do {
        digits[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--at] = '-';
    put(digits + at);
}

}  // namespace

// The run's ends, as far as the number reader reaches them.
void print_line(const char* text) {
    put(text);
    put("\n");
}
void print_text(const char* text) { put(text); }
void end_run(uint8_t exit_code) { end_process(exit_code); }
const char* run_error_text(run_error error) {
    switch (error) {
        case run_error::overflow: return "Overflow";
        case run_error::type_mismatch: return "Type mismatch";
        default: return "Unexpected";
    }
}
void report_fatal_error(run_error error, fault_site site) {
    put(run_error_text(error));
    put(" ");
    put_hex4(site.segment);
    put(":");
    put_hex4(site.offset);
    put("\n");
    end_process(255);
}

void show_outcome(const uint8_t* word, uint16_t length) {
    const int16_t level = round_to_int16(parse_number(word, length));
    put("level ");
    put_decimal(level);
    put("\n");
}

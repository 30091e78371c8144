// Console and process services over INT 21h, and screen output through the
// video BIOS.
#include "base/dos_services.h"
#include "platform/dos/interrupts.h"

// In start.S: puts the old INT 23h and INT 24h back, then 4Ch.
extern "C" [[noreturn]] void dos_exit(uint32_t exit_code);

namespace dos {
namespace {

using machine::high;
using machine::int10;
using machine::int21;
using machine::registers;

// In a graphics mode the BIOS draws in this colour; text modes keep the
// attribute already on the screen.
constexpr uint8_t graphics_colour = 0x07;

struct cursor {
    uint8_t page;
    uint8_t columns;
    uint8_t row;
    uint8_t column;
};

cursor read_cursor() {
    registers mode{high(0x0F), 0, 0, 0};
    int10(mode);
    cursor c{};
    c.columns = static_cast<uint8_t>(mode.ax >> 8);
    c.page = static_cast<uint8_t>(mode.bx >> 8);
    registers position{high(0x03), high(c.page), 0, 0};
    int10(position);
    c.row = static_cast<uint8_t>(position.dx >> 8);
    c.column = static_cast<uint8_t>(position.dx & 0xFF);
    return c;
}

void place_cursor(const cursor& c) {
    registers r{high(0x02), high(c.page), 0, static_cast<uint16_t>(high(c.row) | c.column)};
    int10(r);
}

// Column 0 of the next row; the BIOS scrolls the screen at the bottom row.
void next_row(cursor& c) {
    c.column = 0;
    place_cursor(c);
    registers line_feed{static_cast<uint16_t>(high(0x0E) | 0x0A),
                        static_cast<uint16_t>(high(c.page) | graphics_colour), 0, 0};
    int10(line_feed);
    c = read_cursor();
}

}  // namespace

uint16_t device_information(uint16_t handle) {
    registers r{0x4400, handle, 0, 0};
    if (!int21(r)) return 0;
    return r.dx;
}

// 06h takes FFh as a request for input; the program's reports never hold it.
void direct_console_output(uint8_t character) {
    registers r{high(0x06), 0, 0, character};
    int21(r);
}

// Every byte is drawn as its glyph (function 0Ah, which keeps the
// attribute): the BIOS's teletype would act on BEL, BS, CR and LF.
void screen_write(const uint8_t* text, uint16_t length) {
    cursor c = read_cursor();
    for (uint16_t i = 0; i < length; ++i) {
        registers glyph{static_cast<uint16_t>(high(0x0A) | text[i]),
                        static_cast<uint16_t>(high(c.page) | graphics_colour), 1, 0};
        int10(glyph);
        c.column = static_cast<uint8_t>(c.column + 1);
        if (c.column >= c.columns) {
            next_row(c);
        } else {
            place_cursor(c);
        }
    }
}

void screen_new_line() {
    cursor c = read_cursor();
    next_row(c);
}

uint8_t flush_keyboard(uint8_t function) {
    registers r{static_cast<uint16_t>(high(0x0C) | function), 0, 0, 0};
    int21(r);
    return function == 0x07 ? static_cast<uint8_t>(r.ax & 0xFF) : 0;
}

bool get_break_checking() {
    registers r{0x3300, 0, 0, 0};
    int21(r);
    return (r.dx & 0xFF) != 0;
}

void set_break_checking(bool on) {
    registers r{0x3301, 0, 0, static_cast<uint16_t>(on ? 1 : 0)};
    int21(r);
}

uint8_t version_major() {
    registers r{high(0x30), 0, 0, 0};
    int21(r);
    return static_cast<uint8_t>(r.ax & 0xFF);
}

void terminate(uint8_t exit_code) { dos_exit(exit_code); }

}  // namespace dos

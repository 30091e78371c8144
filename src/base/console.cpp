#include "base/console.h"

#include "base/dos_services.h"

namespace {

bool out_redirected;
bool in_redirected;

// A handle is redirected unless it is the console input or output device.
bool is_redirected(uint16_t device_information) {
    if (!(device_information & dos::device_is_character_device)) return true;
    return !(device_information & (dos::device_is_console_input | dos::device_is_console_output));
}

uint16_t length_of(const char* text) {
    uint16_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

constexpr uint8_t line_end[2] = {0x0D, 0x0A};

}  // namespace

void init_console() {
    out_redirected = is_redirected(dos::device_information(dos::stdout_handle));
    in_redirected = is_redirected(dos::device_information(dos::stdin_handle));
}

bool stdout_redirected() { return out_redirected; }
bool stdin_redirected() { return in_redirected; }

// Console output that cannot be written has nowhere to be reported, so the
// results of these writes are not looked at.
void print_text(const uint8_t* text, uint16_t length) {
    if (length == 0) return;
    if (out_redirected)
        dos::write_file(dos::stdout_handle, text, length);
    else
        dos::screen_write(text, length);
}

void print_line(const uint8_t* text, uint16_t length) {
    print_text(text, length);
    if (out_redirected)
        dos::write_file(dos::stdout_handle, line_end, sizeof line_end);
    else
        dos::screen_new_line();
}

void print_text(const char* text) { print_text(bytes_of(text), length_of(text)); }
void print_line(const char* text) { print_line(bytes_of(text), length_of(text)); }

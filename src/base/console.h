// Console output.  All text the program shows goes through here.
#pragma once

#include <cstdint>

// Reads the device information of standard input and output once, at the
// start of the run, and sets the two console flags from it.
void init_console();

bool stdout_redirected();
bool stdin_redirected();

// The text, then a line end (CR LF when redirected; the next row on screen).
void print_line(const uint8_t* text, uint16_t length);
void print_line(const char* text);
// The text without a line end.
void print_text(const uint8_t* text, uint16_t length);
void print_text(const char* text);

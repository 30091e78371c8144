// The run: one pass through the stages in their fixed order.
#pragma once

#include <cstdint>

// Runs the program on the raw command tail (on DOS the text after the
// program's name; on a host the arguments joined with single blanks).  The
// text is changed in place.  Ends the process.
[[noreturn]] void run_dovrik(uint8_t* raw_tail, uint32_t length);

// The not-available guard: while it is on (an input file being opened)
// every failure counts as a failed open and gives the not-available message.
void set_not_available_guard(bool on);

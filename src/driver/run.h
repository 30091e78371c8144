// The run: one pass through the stages in their fixed order.
#pragma once

#include <cstdint>

// Runs the program on the raw command tail (on DOS the text after the
// program's name; on a host the arguments joined with single blanks).  The
// text is changed in place.  Ends the process.
[[noreturn]] void run_dovrik(uint8_t* raw_tail, uint32_t length);

// Hands the run's ending (driver/run_end.h) what it must do to the open
// files and the name the not-available message shows.  run_dovrik does it
// first; a test that drives the stages on their own does it once.
void connect_run_end();

// The run: one pass through the stages in their fixed order.
#pragma once

#include <cstdint>

struct command_argument;

// Runs the program on DOS's raw command tail (the text after the program's
// name), split into words.  The text is changed in place.  Ends the
// process.
[[noreturn]] void run_dovrik(uint8_t* raw_tail, uint32_t length);

// Runs the program on a host's arguments, each one word
// (form_argument_words).  Their text is changed in place.  Ends the process.
[[noreturn]] void run_dovrik_arguments(command_argument* arguments, uint32_t count);

// Hands the run's ending (base/run_end.h) what it must do to the open
// files and the name the not-available message shows.  run_dovrik does it
// first; a test that drives the stages on their own does it once.
void connect_run_end();

// Runs a piece of the core in a unit test and catches the end of the run.
//
// The unit tests link this double in place of the host's console and process
// services: standard output counts as the console and its text is collected
// here, standard input counts as redirected (so no key is awaited), and
// dos::terminate returns control to capture() instead of ending the process.
#pragma once

#include <string>
#include <utility>

struct captured_run {
    bool ended = false;   // the code called dos::terminate
    int exit_code = -1;   // its exit code, when ended
    std::string output;   // everything written to the console meanwhile
};

namespace capture_detail {
captured_run run(void (*body)(void*), void* context);
}

// Calls f(); the core's run state is not reset.  f must not hold objects
// with destructors across a call that may end the run.
template <class F>
captured_run capture(F&& f) {
    return capture_detail::run([](void* c) { (*static_cast<F*>(c))(); }, &f);
}

// Sets what device_information reports for handles 0 and 1 in later runs
// (by default stdout is the console, stdin a file).
void set_test_console(bool stdout_is_console, bool stdin_is_console);

/*
 * Stands in for the console and process services, so a stage of the core can end its run without
 * ending the test process. capture_detail::run sets the catch point and the output string, then
 * calls the body; the screen calls append to that string through emit, and dos::terminate stores
 * the exit code and jumps back. Text written outside a capture is dropped.
 */
#include "run_capture.h"

#include <csetjmp>

#include "base/dos_services.h"
#include "driver/run.h"

namespace {
// The stages run on their own here, without run_dovrik, so the ending gets
// its hooks once, as a run gives them at its start.
const bool run_end_connected = [] {
    connect_run_end();
    return true;
}();

std::jmp_buf* catch_point = nullptr;
std::string* output = nullptr;
int last_exit_code = -1;
bool out_console = true;
bool in_console = false;
bool break_setting = false;

void emit(const char* bytes, std::size_t length) {
    if (output) output->append(bytes, length);
}
}  // namespace

captured_run capture_detail::run(void (*body)(void*), void* context) {
    captured_run result;
    std::jmp_buf here;
    // Kept in locals that do not change after setjmp, so they still hold their values after the
    // jump, and a capture inside another gives the outer one back its catch point and output.
    std::jmp_buf* outer = catch_point;
    std::string* outer_output = output;
    catch_point = &here;
    output = &result.output;
    if (setjmp(here) == 0) {
        body(context);
    } else {
        result.ended = true;
        result.exit_code = last_exit_code;
    }
    catch_point = outer;
    output = outer_output;
    return result;
}

void set_test_console(bool stdout_is_console, bool stdin_is_console) {
    out_console = stdout_is_console;
    in_console = stdin_is_console;
}

namespace dos {

uint16_t device_information(uint16_t handle) {
    bool console = handle == stdin_handle ? in_console : out_console;
    return console ? device_information_console : device_information_file;
}

void direct_console_output(uint8_t character) {
    char c = static_cast<char>(character);
    emit(&c, 1);
}

void screen_write(const uint8_t* text, uint16_t length) {
    emit(reinterpret_cast<const char*>(text), length);
}

void screen_new_line() { emit("\r\n", 2); }

uint8_t flush_keyboard(uint8_t function) { return function == 0x07 ? 'x' : 0; }

bool get_break_checking() { return break_setting; }
void set_break_checking(bool on) { break_setting = on; }
uint8_t version_major() { return 5; }

[[noreturn]] void terminate(uint8_t exit_code) {
    last_exit_code = exit_code;
    if (catch_point) std::longjmp(*catch_point, 1);
    // With no capture active there is nowhere to jump to, and the function must not return.
    std::abort();
}

}  // namespace dos

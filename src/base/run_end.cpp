/*
 * Ends the run, either plainly with an exit code or after a report of a missing file or a fatal
 * error. Each path comes to finish, which puts back the Ctrl-Break setting and terminates, so none
 * of them returns to its caller. set_run_end_hooks has to come first, since it stores the
 * callbacks and saves the setting that finish restores. While the guard is on, a fatal error
 * becomes the shorter "not available" report.
 */
#include "base/run_end.h"

#include "base/console.h"
#include "base/dos_services.h"

namespace {

// The eight characters of the module name in the fatal-error report.
constexpr char module_name[] = "DOVRIK  ";
// The pause before the keyboard is emptied, in iterations of a delay loop.
constexpr int32_t pause_outer = 200;
constexpr int32_t pause_inner = 1000;

run_end_hooks hooks = {nullptr, nullptr, nullptr};
bool guard_on;
bool saved_break_checking;
bool reporting;

// A hook left null is skipped, so a caller may supply only some of them.
void call(void (*hook)()) {
    if (hook != nullptr) hook();
}

void put_report_text(const char* text) {
    for (; *text != '\0'; ++text) dos::direct_console_output(static_cast<uint8_t>(*text));
}

// Four digits, highest first, with leading zeros kept: 0x1A2F gives 1, A, 2, F at shifts 12, 8, 4,
// 0, and 0 gives 0000.
void put_hex4(uint16_t value) {
    constexpr char digits[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4)
        dos::direct_console_output(static_cast<uint8_t>(digits[(value >> shift) & 0xF]));
}

void pause_briefly() {
    for (int32_t i = 0; i < pause_outer; ++i) {
        // Volatile keeps the compiler from removing a loop that has no other effect.
        volatile int32_t j = 0;
        while (j < pause_inner) j = j + 1;
    }
}

// The reports of a failure that no file had a part in.
bool concerns_a_file(run_error error) {
    switch (error) {
    case run_error::overflow:
    case run_error::type_mismatch:
    case run_error::out_of_memory:
    case run_error::out_of_string_space:
    case run_error::bad_record_number:
        return false;
    // An error not listed above counts as one about a file; the extra call prints nothing when no
    // file service failed.
    default:
        return true;
    }
}

[[noreturn]] void finish(uint8_t exit_code) {
    reporting = false;
    dos::set_break_checking(saved_break_checking);
    dos::terminate(exit_code);
}

}  // namespace

const char* run_error_text(run_error error) {
    switch (error) {
        case run_error::overflow: return "Overflow";
        case run_error::type_mismatch: return "Type mismatch";
        case run_error::out_of_memory: return "Out of memory";
        case run_error::out_of_string_space: return "Out of string space";
        case run_error::bad_record_number: return "Bad record number";
        case run_error::path_not_found: return "Path not found";
        case run_error::too_many_files: return "Too many files";
        case run_error::file_not_found: return "File not found";
        case run_error::permission_denied: return "Permission denied";
        case run_error::path_file_access_error: return "Path/File access error";
        case run_error::disk_full: return "Disk full";
        case run_error::device_unavailable: return "Device unavailable";
        case run_error::device_fault: return "Device fault";
        case run_error::disk_not_ready: return "Disk not ready";
        case run_error::disk_media_error: return "Disk-media error";
        case run_error::device_io_error: return "Device I/O error";
    }
    return "Device I/O error";
}

void set_run_end_hooks(const run_end_hooks& given) {
    hooks = given;
    guard_on = false;
    reporting = false;
    saved_break_checking = dos::get_break_checking();
}

void set_not_available_guard(bool on) { guard_on = on; }

void end_run(uint8_t exit_code) {
    call(hooks.close_all_files);
    finish(exit_code);
}

void report_not_available() {
    // Cleared before the hooks run: a fatal error raised in one of them then gets the full report
    // instead of coming back here without end.
    guard_on = false;
    call(hooks.print_file_name);
    print_line(" is not available.  Returning to system.");
    dos::report_file_trouble();
    end_run(exit_not_available);
}

void report_fatal_error(run_error error, fault_site site) {
    if (guard_on) report_not_available();
    // A failure while closing the files of a report must not report again.
    if (reporting) finish(exit_fatal_error);
    reporting = true;

    put_report_text("\r\n");
    put_report_text(run_error_text(error));
    put_report_text(" in ");
    put_report_text("line ");
    put_report_text("No line number in ");
    put_report_text("module ");
    put_report_text(module_name);
    put_report_text(" at address ");
    put_hex4(site.segment);
    put_report_text(":");
    put_hex4(site.offset);
    put_report_text("\r\n");
    // Before the files are closed, whose calls would forget the failure.
    if (concerns_a_file(error)) dos::report_file_trouble();

    call(hooks.abandon_all_files);

    // The wait needs a user at both ends; with either handle redirected, the run ends without
    // asking for a key.
    if (!stdin_redirected() && !stdout_redirected()) {
        put_report_text("\r\n");
        put_report_text("Hit any key to return to system");
        pause_briefly();
        dos::flush_keyboard(0x07);
        // Drops what the key press left behind, such as the second byte of an extended key, so
        // that it does not reach the next program.
        dos::flush_keyboard(0x00);
        put_report_text("\r\n");
    }
    finish(exit_fatal_error);
}

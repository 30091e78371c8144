// Every way a run ends: the normal end, the not-available message and the
// fatal-error report.  None of these returns.
//
// The ending sits below the file and list code that calls it, so it knows
// nothing of them: what it must do to the open files, and the name the
// not-available message shows, it reaches through hooks the run hands it at
// its start.
#pragma once

#include <cstdint>

// The failures that end a run with the fatal-error report, each printed with
// its own message text.
enum class run_error : uint8_t {
    overflow,
    type_mismatch,
    out_of_memory,
    out_of_string_space,
    bad_record_number,
    path_not_found,
    too_many_files,
    file_not_found,
    permission_denied,
    path_file_access_error,
    disk_full,
    device_unavailable,
    device_fault,
    disk_not_ready,
    disk_media_error,
    device_io_error,
};

// The place of a failure, shown as SSSS:OOOO after " at address ".  Each
// source file that can fail has its own segment value and gives every call
// site its own offset, so the address is the same on every run.
struct fault_site {
    uint16_t segment;
    uint16_t offset;
};

// The message text of an error, e.g. "Path/File access error".
const char* run_error_text(run_error error);

// Exit codes of the process.  A file that cannot be opened is a failure the
// nightly batch file must see, yet no fatal error: it has a code of its own.
inline constexpr uint8_t exit_normal = 0;
inline constexpr uint8_t exit_not_available = 1;
inline constexpr uint8_t exit_fatal_error = 255;

// What the ending needs from the layers above it.  A hook left null does
// nothing.
struct run_end_hooks {
    // The normal end: PHONES.DAT committed as written, every file closed.
    // May itself end the run with the fatal-error report.
    void (*close_all_files)();
    // After a fatal error: every file closed, PHONES.DAT kept as it was.
    void (*abandon_all_files)();
    // The file name the not-available message starts with.
    void (*print_file_name)();
};
// Also resets the guard and the report state: the start of every run.
void set_run_end_hooks(const run_end_hooks& hooks);

// The not-available guard: while it is on (an input file being opened)
// every failure counts as a failed open and gives the not-available message.
void set_not_available_guard(bool on);

// The fatal-error report: the report line on standard output, all files
// closed, the key prompt when both standard input and output are the
// console, then exit code 255.  While the not-available guard is on it gives
// the not-available message instead.
[[noreturn]] void report_fatal_error(run_error error, fault_site site);

// The file's name followed by " is not available.  Returning to system.",
// then the files are closed and the run ends with exit_not_available.
[[noreturn]] void report_not_available();

// Closes every file still open (committing PHONES.DAT as written), restores
// the break setting and ends the process with exit_code.
[[noreturn]] void end_run(uint8_t exit_code);

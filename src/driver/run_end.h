// Every way a run ends: the normal end, the not-available message and the
// fatal-error report.  None of these returns.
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

// Exit codes of the process.
inline constexpr uint8_t exit_normal = 0;
inline constexpr uint8_t exit_fatal_error = 255;

// The fatal-error report: the report line on standard output, all files
// closed, the key prompt when both standard input and output are the
// console, then exit code 255.  While the not-available guard is on (an
// input file being opened) it gives the not-available message instead.
[[noreturn]] void report_fatal_error(run_error error, fault_site site);

// current_file_name followed by " is not available.  Returning to system.",
// then the normal end with exit code 0.
[[noreturn]] void report_not_available();

// Closes every file still open (committing PHONES.DAT as written), restores
// the break setting and ends the process with exit_code.
[[noreturn]] void end_run(uint8_t exit_code);

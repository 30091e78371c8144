// What the fuzz targets share: a scratch directory for the files they hand
// to the real file layer, the outcome of a piece of the core run under
// capture(), and plain reference versions of the list operations.
//
// A property that does not hold aborts the process with a message, so that
// libFuzzer keeps the input and the replay test fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "phones/data_area.h"
#include "run_capture.h"

namespace fuzz {

using lines = std::vector<std::string>;

[[noreturn]] void fail(const std::string& what);
inline void require(bool holds, const char* what) {
    if (!holds) fail(what);
}

// Once per process: the console double reports standard input as
// redirected, so a fatal-error report never waits for a key.
void prepare_process();

// A directory of this process, on tmpfs where there is one; removed at
// exit.  Ends with '/'.
const std::string& scratch_dir();
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void remove_file(const std::string& path);

// How a captured piece of the core came out: it returned, or it ended the
// run with exit code `exit_code` and, after a fatal error, the report's
// message ("" for any other end).
struct ending {
    bool ended;
    int exit_code;
    std::string message;
};
ending ending_of(const captured_run& run);
// The run must have ended with the fatal-error report for `message`.
void require_fatal(const ending& e, const char* message);

std::string text_of(bytes_view v);
void assign(string_id id, const std::string& text);
lines list_entries();

// Fills a string of the run that the stage under test never touches, so
// that about `left` bytes of the data area stay free.
void leave_free(uint16_t left);

// What a string of this length costs in the data area, by the rule: its
// length rounded up to even, plus 2; an empty string nothing.
constexpr uint32_t data_area_cost(uint32_t length) {
    return length == 0 ? 0 : length + length % 2 + 2;
}

// The phone order, the null values and the list operations, written plainly
// on std::string.
int compare(const std::string& a, const std::string& b);
bool is_null(const std::string& s);
// Not inserted (false) when the entry before its place equals the phone.
bool insert_before_first_greater(lines& list, const std::string& phone);
// Duplicate neighbours, then null values, then the duplicate neighbours that
// a null kept apart.
lines cleaned(const lines& list);

// The list's room after appending `appended` lines and then inserting
// `inserted` phones into a new list.
uint32_t room_after(uint32_t appended, uint32_t inserted);

// A cursor over the fuzz input that yields zeros once it runs dry.
struct input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string rest() {
        std::string r(reinterpret_cast<const char*>(data) + (at < size ? at : size), at < size ? size - at : 0);
        at = size;
        return r;
    }
};

}  // namespace fuzz

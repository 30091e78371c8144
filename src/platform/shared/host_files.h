// What the POSIX and Win32 file services have in common: the handle table's
// policy, the result and error state, the checks of a call's arguments, the
// file pointer's width and the fresh file's name.  Each host keeps only what
// its own system needs (src/platform/posix, src/platform/win32); the DOS
// platform has DOS for all of this.
//
// DOS handles are kept in a table of 20, as DOS's default per process: 0, 1
// and 2 are the host's standard handles, 3 and 4 (AUX and PRN on DOS) are
// never open, and a new file takes the lowest free handle from 5 on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/dos_services.h"

namespace dos::shared {

inline constexpr uint16_t handle_count = 20;
inline constexpr uint16_t first_file_handle = 5;
inline constexpr uint8_t access_mask = 0x07;
// The standard handles were opened by the host; it alone knows their access.
inline constexpr uint8_t access_unknown = 0xFF;
// Gives up on a directory crowded with fresh files of killed runs.
inline constexpr int fresh_name_attempts = 1000;

// What every host keeps of a handle; its own entry adds how it reaches the
// file.
struct handle_state {
    bool open = false;
    uint8_t access = access_unknown;
    // A failed read_block could not put the file pointer back: reads fail
    // until a seek puts it somewhere known.
    bool position_lost = false;
    // A replacement under way, to a fresh file or in place.
    bool replacing = false;
    bool in_place = false;
    uint32_t new_size = 0;
};

template <class Entry>
using handle_table = std::array<Entry, handle_count>;

// The entry of an open handle, or null.
template <class Entry>
Entry* open_entry(handle_table<Entry>& table, uint16_t handle) {
    if (handle >= handle_count || !table[handle].open) return nullptr;
    return &table[handle];
}

// The lowest free file handle, or -1 when every one is taken.
template <class Entry>
int free_handle_in(const handle_table<Entry>& table) {
    for (uint16_t h = first_file_handle; h < handle_count; ++h) {
        if (!table[h].open) return h;
    }
    return -1;
}

// A free handle taken for a file just opened with `access`: its entry,
// cleared and open, for the host to say how it reaches the file.
template <class Entry>
Entry& take_handle(handle_table<Entry>& table, uint32_t handle, uint8_t access) {
    Entry& entry = table[handle];
    entry = Entry{};
    entry.open = true;
    entry.access = access;
    return entry;
}

inline bool is_standard(uint16_t handle) { return handle < 3; }

// The outcome of a call, and what extended_error and take_critical_error
// report of the last failure.
constexpr result success(uint32_t value) { return {0, value}; }
result fail(uint16_t error, uint16_t extended);
result fail(uint16_t error);
// A critical error, failed as the INT 24h handler fails it; its extended
// error is 53h unless the condition has a code of its own.
result fail_critically(uint8_t code);
result fail_critically(uint8_t code, uint16_t extended);
// 52h as the extended error of 05h: no directory entry to be had.
inline result fail_cannot_make() { return fail(error_access_denied, error_cannot_make); }

// What the hosts know of the last failed file service, for the line on
// standard error after a report that concerns a file (report_file_trouble):
// the file as the host names it, and the host's reason.  Each service on a
// file starts by forgetting it and naming its file; the console's standard
// handles leave it alone, since the reports themselves write through them.
// A failure without a reason of the host's takes the DOS error's.
struct file_trouble {
    std::string path;
    std::string reason;
};
const file_trouble& last_trouble();
// The start of a service on the file `path`.
void start_service(std::string path);
// The start of a service on a standard handle: nothing is noted.
void start_console_service();
// The file becomes known, or better known (the walk's spelling).
void trouble_path(std::string path);
// Why the service fails, or comes up short; the later reason wins.
void trouble_reason(std::string reason);
// A DOS name as the program formed it, separators as the host writes them.
std::string plain_name(const char* name, uint16_t length, char separator);

// What a call was doing when the host refused it: the same host error
// means different things to DOS in each.
enum class step { open, create, transfer, close };
// A name that is not there: with a create only a directory of the path can
// be missing, and after the open the name no longer matters.
result fail_not_found(step during);
// A path that leads nowhere.
result fail_bad_path(step during);
// No room: a create finds no directory entry; a commit, no room for it.
result fail_no_room(step during);

// The checks of each call before it reaches the host, in DOS's order.  Each
// gives success(0) to go on.
// 5Bh: a free handle, given as the value.
template <class Entry>
result check_free_handle(const handle_table<Entry>& table) {
    const int handle = free_handle_in(table);
    if (handle < 0) return fail(error_too_many_open_files);
    return success(static_cast<uint32_t>(handle));
}
// 3Dh: the access code (bits 0-2), then a free handle, given as the value.
template <class Entry>
result check_open(const handle_table<Entry>& table, uint8_t mode) {
    if ((mode & access_mask) > access_read_write) return fail(error_invalid_access);
    return check_free_handle(table);
}
// 3Fh on an open handle: one opened for reading.
result check_read(const handle_state& state);
// 40h on an open handle: one opened for writing.
result check_write(const handle_state& state);
// 42h: the method.  The core moves only from the start.
result check_seek(uint8_t method);
// read_block: the count, before the handle is looked at.
result check_block(uint16_t count);

// DOS keeps a 32-bit unsigned pointer: a position before the start wraps
// round, and the file's next read or write meets the far end.
constexpr uint32_t dos_position(int32_t offset) { return static_cast<uint32_t>(offset); }

// read_block's buffer: 255 records, the most a 16-bit count asks for.
extern uint8_t block_buffer[65280];

// The name of a replacement's fresh file beside `name`, at most `longest`
// characters: hidden, and this process's and this attempt's, so that no two
// runs, nor two attempts, meet.  The name is cut to make room if need be.
template <class Char>
std::basic_string<Char> fresh_name(std::basic_string_view<Char> name, uint32_t process, uint32_t attempt,
                                   std::size_t longest) {
    std::basic_string<Char> suffix;
    for (const char c : std::string_view(".dovrik-")) suffix += static_cast<Char>(c);
    auto put_decimal = [&suffix](uint32_t value) {
        const std::size_t at = suffix.size();
        do {
            suffix.insert(suffix.begin() + static_cast<std::ptrdiff_t>(at), static_cast<Char>('0' + value % 10));
            value /= 10;
        } while (value != 0);
    };
    put_decimal(process);
    suffix += static_cast<Char>('-');
    put_decimal(attempt);
    const std::size_t room = longest - 1 - suffix.size();
    std::basic_string<Char> fresh(1, static_cast<Char>('.'));
    fresh += name.substr(0, room);
    return fresh + suffix;
}

}  // namespace dos::shared

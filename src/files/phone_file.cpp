#include "files/phone_file.h"

#include "base/dos_services.h"
#include "base/run_end.h"
#include "files/dos_errors.h"
#include "phones/phone_list.h"

namespace {

constexpr uint16_t buffer_size = 512;
constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t end_of_data = 0x1A;
constexpr char file_part[] = "phones.dat";

constexpr fault_site site_name = {0x0E10, 0x0010};
constexpr fault_site site_read = {0x0E10, 0x0020};
constexpr fault_site site_line = {0x0E10, 0x0030};
constexpr fault_site site_read_close = {0x0E10, 0x0040};
constexpr fault_site site_open_write = {0x0E10, 0x0050};
constexpr fault_site site_create = {0x0E10, 0x0060};
constexpr fault_site site_reopen = {0x0E10, 0x0070};
constexpr fault_site site_write_buffer = {0x0E10, 0x0080};
constexpr fault_site site_write = {0x0E10, 0x0090};
constexpr fault_site site_write_close = {0x0E10, 0x00A0};
constexpr fault_site site_replace = {0x0E10, 0x00B0};

const string_id current_file_name = named_string(run_string::current_file_name);
const string_id file_name = named_string(run_string::file_name);
const string_id buffer = named_string(run_string::file_buffer);
const string_id line = named_string(run_string::line);

enum class file_state : uint8_t { closed, reading, writing };

file_state state = file_state::closed;
uint16_t handle;
// Reading.
uint16_t valid;       // bytes in the buffer
uint16_t next;        // the next unread one
bool more_data;
// Writing.
uint16_t waiting;     // bytes in the buffer
bool truncate_pending;

const uint8_t* literal(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// name = addon_dir + "phones.dat"
bool form_name(string_id name, string_id addon_dir) {
    return area_try_copy(name, addon_dir, 0, area_length(addon_dir)) &&
           area_try_append(name, literal(file_part), sizeof file_part - 1);
}

dos::result open_named(string_id name, uint8_t mode) {
    bytes_view v = area_view(name);
    return dos::open_file(reinterpret_cast<const char*>(v.data), v.length, mode);
}

void release_file_strings() {
    area_release(buffer);
    area_release(file_name);
}

// ---- Reading ----

// The byte source: the next byte, consumed unless peeking; -1 for none.
int16_t next_byte(bool consume) {
    if (!more_data) return -1;
    if (next == valid) {
        dos::result r = dos::read_file(handle, area_bytes(buffer), buffer_size);
        if (!r.ok()) report_fatal_error(error_of_refused_io(), site_read);
        valid = static_cast<uint16_t>(r.value);
        next = 0;
        if (valid == 0) {
            more_data = false;
            return -1;
        }
    }
    uint8_t byte = area_bytes(buffer)[next];
    if (byte == end_of_data) {
        more_data = false;
        return -1;
    }
    if (consume) ++next;
    return byte;
}

int16_t take_byte() { return next_byte(true); }
int16_t peek_byte() { return next_byte(false); }

bool at_data_end() { return peek_byte() < 0; }

void store(int16_t byte) {
    if (!area_try_append_byte(line, static_cast<uint8_t>(byte)))
        report_fatal_error(run_error::out_of_string_space, site_line);
}

bool is_plain(uint8_t byte) { return byte != 0 && byte != cr && byte != lf && byte != end_of_data; }

// Stores the byte just taken from the buffer and the plain bytes that follow
// it there, in one request: a line is mostly plain bytes, and a request per
// byte costs more than the copying.  The whole line is stored in any case,
// so the run fails for want of room exactly when one of its bytes would.
void store_plain_run() {
    const uint8_t* bytes = area_bytes(buffer);
    uint16_t first = static_cast<uint16_t>(next - 1);
    uint16_t end = next;
    while (end < valid && is_plain(bytes[end])) ++end;
    if (!area_try_append_from(line, buffer, first, static_cast<uint16_t>(end - first)))
        report_fatal_error(run_error::out_of_string_space, site_line);
    next = end;
}

// One line into the string `line`, by the rules in phone_file.h.
void read_line() {
    area_release(line);
    int16_t byte = take_byte();
    while (byte >= 0) {
        if (byte == cr) {
            if (peek_byte() == lf) take_byte();
            return;
        }
        if (byte == lf) {
            // A run of LFs, and a CR straight after it, are part of the line.
            store(byte);
            byte = take_byte();
            while (byte == lf) {
                store(byte);
                byte = take_byte();
            }
            if (byte < 0) return;
            if (byte == cr) {
                store(byte);
                byte = take_byte();
            }
            continue;
        }
        if (byte != 0) store_plain_run();
        byte = take_byte();
    }
}

// ---- Writing ----

void write_checked(const uint8_t* bytes, uint16_t count, fault_site site) {
    dos::result r = dos::write_file(handle, bytes, count);
    if (r.ok() && r.value == count) return;
    run_error error = r.ok() ? run_error::disk_full : error_of_refused_io();
    // The file is closed at once; what was written is not kept.
    abandon_phone_file();
    report_fatal_error(error, site);
}

void write_out_buffer() {
    if (truncate_pending) {
        truncate_pending = false;
        write_checked(nullptr, 0, site_write);
    }
    if (waiting == 0) return;
    write_checked(area_bytes(buffer), waiting, site_write);
    waiting = 0;
}

void put_bytes(const uint8_t* bytes, uint16_t length) {
    uint16_t done = 0;
    while (done < length) {
        uint16_t room = static_cast<uint16_t>(buffer_size - waiting);
        uint16_t part = static_cast<uint16_t>(length - done < room ? length - done : room);
        __builtin_memcpy(area_bytes(buffer) + waiting, bytes + done, part);
        waiting = static_cast<uint16_t>(waiting + part);
        done = static_cast<uint16_t>(done + part);
        if (waiting == buffer_size) {
            write_out_buffer();
            // A long remainder goes straight to the file.
            if (length - done >= buffer_size) {
                write_checked(bytes + done, static_cast<uint16_t>(length - done), site_write);
                done = length;
            }
        }
    }
}

// The outcome of a failed open for writing, a create or the open after it.
enum class write_open_step : uint8_t { first_open, create, reopen };

[[noreturn]] void fail_write_open(write_open_step step, uint16_t error, fault_site site) {
    run_error message;
    if (!critical_error_message(&message)) {
        if (error == dos::error_access_denied) {
            bool old_dos = dos::version_major() < 3;
            if (step == write_open_step::create)
                message = old_dos || dos::extended_error() == dos::error_cannot_make
                              ? run_error::too_many_files
                              : run_error::path_file_access_error;
            else
                message = !old_dos && sharing_or_lock_violation() ? run_error::permission_denied
                                                                  : run_error::path_file_access_error;
        } else if (step == write_open_step::first_open) {
            message = error == dos::error_path_not_found ? run_error::path_not_found
                                                         : run_error::too_many_files;
        } else {
            message = error == dos::error_file_not_found ? run_error::file_not_found
                                                         : run_error::too_many_files;
        }
    }
    report_fatal_error(message, site);
}

// The size of the file the list gives: every entry and its CR LF.
uint32_t new_file_size() {
    uint32_t size = 0;
    for (int16_t p = 1; p <= entry_count(); ++p) size += entry_at(p).length + 2u;
    return size;
}

void open_for_writing(string_id addon_dir) {
    if (!form_name(file_name, addon_dir)) report_fatal_error(run_error::out_of_string_space, site_name);
    const uint8_t mode = dos::access_write | dos::share_compatibility;
    dos::result r = open_named(file_name, mode);
    if (!r.ok() && r.error == dos::error_file_not_found) {
        // Deleted since the load: created again, normal attributes.  Only
        // if still missing: a file back by now must not be cut by a create.
        bytes_view v = area_view(file_name);
        dos::result created = dos::create_new_file(reinterpret_cast<const char*>(v.data), v.length, 0);
        if (created.ok()) {
            // Not checked, unlike USERS.DAT's (which ends as not available):
            // the empty file holds nothing to lose, and the open that
            // follows meets a drive that fails again at its own place.
            dos::close_file(static_cast<uint16_t>(created.value));
        } else if (created.error != dos::error_file_exists) {
            fail_write_open(write_open_step::create, created.error, site_create);
        }
        r = open_named(file_name, mode);
        if (!r.ok()) fail_write_open(write_open_step::reopen, r.error, site_reopen);
    } else if (!r.ok()) {
        fail_write_open(write_open_step::first_open, r.error, site_open_write);
    }
    handle = static_cast<uint16_t>(r.value);
    state = file_state::writing;
    if (!area_try_reserve(buffer, buffer_size)) report_fatal_error(run_error::out_of_memory, site_write_buffer);
    dos::result replacing = dos::begin_replace(handle, new_file_size());
    if (!replacing.ok()) {
        // The fresh file for the new content is a new directory entry.
        if (replacing.error == dos::error_disk_full) report_fatal_error(run_error::disk_full, site_replace);
        fail_write_open(write_open_step::create, replacing.error, site_replace);
    }
    handle = static_cast<uint16_t>(replacing.value);
    waiting = 0;
    truncate_pending = true;
}

// Every entry and its CR LF into the buffer.  Out of line: inlined into the
// run's one function, this loop changed how the compiler laid out the walk
// of USERS.DAT and the list's insertions there, at more instructions and
// more spilled registers than the output saves.
[[gnu::noinline]] void put_entries() {
    int16_t n = entry_count();
    static constexpr uint8_t line_end[2] = {cr, lf};
    uint8_t* out = area_bytes(buffer);
    for (int16_t p = 1; p <= n; ++p) {
        // Entries stay where they are while the file is written: nothing in
        // the area is requested any more, so the view stays valid.
        bytes_view entry = entry_at(p);
        // A line that fits the buffer's room, leaving some, goes in with its
        // line end in one step: the two calls a line, each copying a few
        // bytes, cost more than the copying itself.  A line that fills the
        // buffer goes the long way, which writes the block out as before.
        if (entry.length + 2 < buffer_size - waiting) {
            __builtin_memcpy(out + waiting, entry.data, entry.length);
            out[waiting + entry.length] = cr;
            out[waiting + entry.length + 1] = lf;
            waiting = static_cast<uint16_t>(waiting + entry.length + 2);
            continue;
        }
        put_bytes(entry.data, entry.length);
        put_bytes(line_end, sizeof line_end);
    }
}

}  // namespace

bool load_phone_file(string_id addon_dir) {
    if (!form_name(current_file_name, addon_dir)) report_fatal_error(run_error::out_of_string_space, site_name);
    if (!area_try_copy(file_name, current_file_name, 0, area_length(current_file_name)) ||
        !area_try_reserve(buffer, buffer_size))
        report_fatal_error(run_error::out_of_string_space, site_name);
    dos::result r = open_named(current_file_name, dos::access_read | dos::share_compatibility);
    if (!r.ok()) {
        dos::take_critical_error();
        release_file_strings();
        return false;
    }
    handle = static_cast<uint16_t>(r.value);
    state = file_state::reading;
    valid = 0;
    next = 0;
    more_data = true;
    set_not_available_guard(false);

    while (!at_data_end()) {
        read_line();
        append(line);
    }
    area_release(line);

    state = file_state::closed;
    release_file_strings();
    if (!dos::close_file(handle).ok()) report_fatal_error(error_of_refused_io(), site_read_close);
    return true;
}

void write_phone_file(string_id addon_dir) {
    open_for_writing(addon_dir);
    put_entries();
}

void close_phone_file() {
    if (state == file_state::reading) {
        state = file_state::closed;
        dos::close_file(handle);
        return;
    }
    if (state != file_state::writing) return;
    write_out_buffer();
    state = file_state::closed;
    dos::result r = dos::close_file(handle);
    if (r.ok()) return;
    run_error message = run_error::path_file_access_error;
    if (!critical_error_message(&message) && r.error == dos::error_disk_full) message = run_error::disk_full;
    report_fatal_error(message, site_write_close);
}

void abandon_phone_file() {
    file_state was = state;
    state = file_state::closed;
    if (was == file_state::writing) dos::discard_replace(handle);
    if (was == file_state::reading) dos::close_file(handle);
}

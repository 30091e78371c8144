#include "files/user_file.h"

#include "driver/run_end.h"
#include "files/dos_errors.h"
#include "phones/phone_list.h"
#include "platform/dos_services.h"

namespace {

constexpr char file_part[] = "mwork\\users.dat";

constexpr fault_site site_name = {0x0E20, 0x0010};
constexpr fault_site site_record_number = {0x0E20, 0x0020};
constexpr fault_site site_seek = {0x0E20, 0x0030};
constexpr fault_site site_read = {0x0E20, 0x0040};
constexpr fault_site site_phone = {0x0E20, 0x0050};

const string_id current_file_name = named_string(run_string::current_file_name);
const string_id record = named_string(run_string::record_buffer);
const string_id phone = named_string(run_string::phone);

bool is_open = false;
uint16_t handle;
bool at_end_flag;
int32_t last_record;       // the record read last, 0 before the first
bool last_read_whole;

dos::result open_named(uint8_t mode) {
    bytes_view v = area_view(current_file_name);
    return dos::open_file(reinterpret_cast<const char*>(v.data), v.length, mode);
}

dos::result open_shared() {
    constexpr uint8_t deny_none = dos::share_deny_none;
    dos::result r = open_named(deny_none | dos::access_read_write);
    if (!r.ok() && r.error == dos::error_file_not_found) {
        // Created only if still missing: the BBS may have put the file back
        // by now, and a create would cut it.
        bytes_view v = area_view(current_file_name);
        dos::result created = dos::create_new_file(reinterpret_cast<const char*>(v.data), v.length, 0);
        if (created.ok()) {
            dos::result closed = dos::close_file(static_cast<uint16_t>(created.value));
            if (!closed.ok()) return closed;
        } else if (created.error != dos::error_file_exists) {
            return created;
        }
        r = open_named(deny_none | dos::access_read_write);
    }
    if (!r.ok() && r.error == dos::error_access_denied) r = open_named(deny_none | dos::access_write);
    if (!r.ok() && r.error == dos::error_access_denied) r = open_named(deny_none | dos::access_read);
    return r;
}

// Reads record n into the record buffer and sets the end flag.
void read_user_record(int32_t n) {
    if (n < 1) report_fatal_error(run_error::bad_record_number, site_record_number);
    // Right after a whole record the file is already at the next one.
    if (!(last_read_whole && n == last_record + 1)) {
        dos::result at = dos::seek_file(handle, (n - 1) * int32_t{user_record_size}, dos::seek_from_start);
        if (!at.ok()) report_fatal_error(error_of_refused_io(), site_seek);
    }
    dos::result r = dos::read_file(handle, area_bytes(record), user_record_size);
    if (!r.ok()) report_fatal_error(error_of_refused_io(), site_read);
    uint16_t got = static_cast<uint16_t>(r.value);
    uint8_t* bytes = area_bytes(record);
    for (uint16_t i = got; i < user_record_size; ++i) bytes[i] = 0;
    at_end_flag = got < user_record_size;
    last_record = n;
    last_read_whole = !at_end_flag;
}

int16_t security_level() {
    const uint8_t* bytes = area_bytes(record);
    return static_cast<int16_t>(bytes[user_level_offset] | (bytes[user_level_offset + 1] << 8));
}

bool phone_holds_end_mark() {
    const uint8_t* bytes = area_bytes(record) + user_phone_offset;
    for (uint16_t i = 0; i < user_phone_length; ++i)
        if (bytes[i] == 0x1A) return true;
    return false;
}

}  // namespace

bool open_user_file(string_id node1_dir) {
    const uint8_t* part = reinterpret_cast<const uint8_t*>(file_part);
    if (!area_try_copy(current_file_name, node1_dir, 0, area_length(node1_dir)) ||
        !area_try_append(current_file_name, part, sizeof file_part - 1) ||
        !area_try_reserve(record, user_record_size))
        report_fatal_error(run_error::out_of_string_space, site_name);
    if (dos::version_major() < 3) return false;
    dos::result r = open_shared();
    if (!r.ok()) {
        dos::take_critical_error();
        area_release(record);
        return false;
    }
    handle = static_cast<uint16_t>(r.value);
    is_open = true;
    at_end_flag = false;
    last_record = 0;
    last_read_whole = false;
    set_not_available_guard(false);
    return true;
}

void merge_user_phones(int16_t min_security_level) {
    // The record counter is 16 bits wide: after record 32,767 it wraps to
    // -32,768, which read_user_record refuses with "Bad record number".
    int16_t counter = 0;
    while (!at_end_flag) {
        counter = static_cast<int16_t>(counter + 1);
        read_user_record(counter);
        if (min_security_level > security_level()) continue;
        // Written out, a 1Ah would end PHONES.DAT's data at the next load,
        // and every entry after it would be lost for good.
        if (phone_holds_end_mark()) continue;
        if (!area_try_copy(phone, record, user_phone_offset, user_phone_length))
            report_fatal_error(run_error::out_of_string_space, site_phone);
        insert_ordered(phone);
        area_release(phone);
    }
}

void close_user_file() {
    if (!is_open) return;
    is_open = false;
    dos::close_file(handle);
}

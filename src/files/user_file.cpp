#include "files/user_file.h"

#include "base/dos_services.h"
#include "base/run_end.h"
#include "files/dos_errors.h"
#include "phones/phone_list.h"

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
// The record at whose start the file stands, 0 when that is not known.
// Right after a read that delivered all it asked for, the file is already
// at the record that follows.
int32_t file_at;

// Records are fetched in blocks when the platform has a block buffer: one
// large read of whole records instead of one read per record, every record
// coming whole from one read, blocks starting at record boundaries.  A
// record fetched so stays in the block buffer, and the walk copies out only
// the fields it reads: the level of each record and the phone of each that
// qualifies, not all 256 bytes 32,767 times.
constexpr int32_t last_walked_record = 32767;  // the walk's counter ends there
uint16_t block_records;     // records a block holds; 0: one read per record
int32_t block_first;        // the record at the buffer's start, 0 for none
uint16_t block_held;        // records the current block read asked for
uint16_t block_bytes;       // bytes it delivered
int32_t block_whole_end;    // the first record not held whole by the block
// The records of a block whose read failed, up to this one, are read one by
// one: a block read fails as a whole where only one of its records may be
// unreadable (on DOS, a region another node has locked), and a failure must
// arise at the record where a read of that record meets it.
int32_t single_until;
// The current record: in the record buffer whole (read on its own), or in
// the block buffer from record_offset on, record_got bytes of it there.
bool record_in_block;
uint16_t record_offset;
uint16_t record_got;
int16_t record_level;       // the level field of the record just read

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

void position_at(int32_t n) {
    if (file_at == n) return;
    dos::result at = dos::seek_file(handle, (n - 1) * int32_t{user_record_size}, dos::seek_from_start);
    if (!at.ok()) report_fatal_error(error_of_refused_io(), site_seek);
    file_at = n;
}

// Reads record n on its own into `bytes`, the record buffer; returns the
// bytes that arrived.
uint16_t read_single(int32_t n, uint8_t* bytes) {
    position_at(n);
    dos::result r = dos::read_file(handle, bytes, user_record_size);
    if (!r.ok()) report_fatal_error(error_of_refused_io(), site_read);
    uint16_t got = static_cast<uint16_t>(r.value);
    file_at = got == user_record_size ? n + 1 : 0;
    return got;
}

// Finds record n in the block buffer, reading the block that starts at n
// first when n lies beyond the current block.  Sets *got to the bytes of
// the record the file held; false when the record must be read on its own.
bool find_in_block(int32_t n, uint16_t* got) {
    if (block_records == 0 || n <= single_until) return false;
    if (block_first == 0 || n < block_first || n >= block_first + block_held) {
        // Never past the last record the walk can take.
        int32_t count = last_walked_record + 1 - n;
        if (count > block_records) count = block_records;
        position_at(n);
        uint16_t asked = static_cast<uint16_t>(count * user_record_size);
        dos::result r = dos::read_block(handle, asked);
        if (!r.ok()) {
            // The record reads that follow meet the failure again or not;
            // this one's critical error must not stand for theirs.  A
            // refused read leaves the file where it was, at record n.
            dos::take_critical_error();
            block_first = 0;
            block_whole_end = 0;
            single_until = n + count - 1;
            return false;
        }
        block_first = n;
        block_held = static_cast<uint16_t>(count);
        block_bytes = static_cast<uint16_t>(r.value);
        block_whole_end = n + block_bytes / user_record_size;
        file_at = block_bytes == asked ? n + count : 0;
    }
    record_offset = static_cast<uint16_t>((n - block_first) * user_record_size);
    uint16_t available = block_bytes > record_offset ? static_cast<uint16_t>(block_bytes - record_offset) : 0;
    *got = available > user_record_size ? user_record_size : available;
    return true;
}

// Copies a field of the current record from the block buffer, as a read of
// the whole record would have given it: zeros past the file's end.
void take_field(uint16_t field, uint16_t length, uint8_t* destination) {
    uint16_t held = record_got > field ? static_cast<uint16_t>(record_got - field) : 0;
    if (held > length) held = length;
    if (held != 0) dos::copy_from_block(static_cast<uint16_t>(record_offset + field), destination, held);
    for (uint16_t i = held; i < length; ++i) destination[i] = 0;
}

// Reads record n, takes its level and sets the end flag.
void read_user_record(int32_t n) {
    if (n < 1) report_fatal_error(run_error::bad_record_number, site_record_number);
    uint8_t level[2];
    if (n >= block_first && n < block_whole_end) {
        // The common case, 32,767 times a run: kept short.
        record_in_block = true;
        record_offset = static_cast<uint16_t>((n - block_first) * user_record_size);
        record_got = user_record_size;
        at_end_flag = false;
        dos::copy_from_block(static_cast<uint16_t>(record_offset + user_level_offset), level, 2);
        record_level = static_cast<int16_t>(level[0] | (level[1] << 8));
        return;
    }
    record_in_block = find_in_block(n, &record_got);
    if (record_in_block) {
        take_field(user_level_offset, 2, level);
    } else {
        // Nothing that could move the record buffer happens until the walk
        // has taken the record's fields.
        uint8_t* bytes = area_bytes(record);
        record_got = read_single(n, bytes);
        for (uint16_t i = record_got; i < user_record_size; ++i) bytes[i] = 0;
        level[0] = bytes[user_level_offset];
        level[1] = bytes[user_level_offset + 1];
    }
    at_end_flag = record_got < user_record_size;
    record_level = static_cast<int16_t>(level[0] | (level[1] << 8));
}

// Puts the phone of the current record into the record buffer.
void take_phone() {
    if (record_in_block) take_field(user_phone_offset, user_phone_length, area_bytes(record) + user_phone_offset);
}

// The security level of the record just read.
int16_t security_level() { return record_level; }

// Whether the phone holds a byte that PHONES.DAT's next load would not
// read back as this one entry: 1Ah ends the file's data, a CR ends a line,
// and an LF at the entry's end joins it to the next line.
bool phone_breaks_lines() {
    const uint8_t* bytes = area_bytes(record) + user_phone_offset;
    for (uint16_t i = 0; i < user_phone_length; ++i)
        if (bytes[i] == 0x1A || bytes[i] == 0x0D || bytes[i] == 0x0A) return true;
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
    file_at = 0;
    block_records = static_cast<uint16_t>(dos::block_buffer_size() / user_record_size);
    block_first = 0;
    block_whole_end = 0;
    single_until = 0;
    record_in_block = false;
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
        take_phone();
        // Written out, a 1Ah would lose every entry after it at the next
        // load, and a CR or LF would bring the phone back as other lines,
        // more of them each night.
        if (phone_breaks_lines()) continue;
        // Gathered while that cannot change the outcome (see gather_phone);
        // otherwise inserted on its own, on the list as merged so far.
        if (gather_phone(area_bytes(record) + user_phone_offset)) continue;
        if (!area_try_copy(phone, record, user_phone_offset, user_phone_length))
            report_fatal_error(run_error::out_of_string_space, site_phone);
        insert_ordered(phone);
        area_release(phone);
    }
    merge_gathered();
}

void close_user_file() {
    if (!is_open) return;
    is_open = false;
    dos::close_file(handle);
}

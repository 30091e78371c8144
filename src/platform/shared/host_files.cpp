/*
 * Keeps the state and decisions that do not depend on the host's own calls: the last error, the
 * pending critical error, the notes on the last file trouble, the block buffer and the phones
 * gathered for sorting. A service first opens or mutes the notes, then runs the checks. Failures
 * funnel through the two-argument fail, which records the extended error and fills in a reason
 * only if none was noted. Phones are put, sorted and read back batch by batch. All of it is plain
 * global state without locking.
 */
#include "platform/shared/host_files.h"

#include <cstring>
#include <utility>

#include "base/phone_radix.h"

namespace dos::shared {
namespace {

// A success does not reset this, so it keeps describing the most recent failure.
uint16_t last_error = 0;
critical_error recorded_critical = {false, 0};
file_trouble trouble;
bool noting = false;

// The reason a failure gives when the host gave none of its own.
const char* dos_reason(uint16_t error) {
    // Switched on the extended code, so a failure returned as access denied can still be told as a
    // sharing violation.
    switch (error) {
    case error_file_not_found: return "no such file";
    case error_path_not_found: return "no such directory";
    case error_too_many_open_files: return "too many open files";
    case error_access_denied: return "access denied";
    case error_invalid_handle: return "not open";
    case error_sharing_violation: return "another program holds the file (sharing violation)";
    case error_lock_violation: return "another program has locked part of the file";
    case error_disk_full: return "no room on the disk";
    case error_cannot_make: return "no room in the directory";
    case error_fail_on_int24: return "the device failed";
    default: return "refused";
    }
}

// Sixteen-byte copies of fixed size, each one unaligned load and store.
template <std::size_t... i>
void copy_record(uint8_t* to, const uint8_t* from, std::index_sequence<i...>) {
    (std::memcpy(to + 16 * i, from + 16 * i, 16), ...);
}

// A critical error's reason, where the host gave none.
const char* critical_reason(uint8_t code) {
    switch (code) {
    case critical_write_protected: return "the disk is write-protected";
    case critical_unknown_unit: return "no such device";
    case critical_drive_not_ready: return "the drive is not ready";
    case critical_unknown_media: return "the disk's format is not known";
    case critical_write_fault: return "the device failed to write";
    default: return "the device failed";
    }
}

}  // namespace

alignas(64) uint8_t block_buffer[65280];

const file_trouble& last_trouble() { return trouble; }

// Clearing the reason matters: fail keeps a reason that is already there, so a stale one would be
// told for the new file.
void start_service(std::string path) {
    noting = true;
    trouble.path = std::move(path);
    trouble.reason.clear();
}

// Only the noting stops; the path and reason of the last file service stay readable through
// last_trouble.
void start_console_service() { noting = false; }

void trouble_path(std::string path) {
    if (noting) trouble.path = std::move(path);
}

void trouble_reason(std::string reason) {
    if (noting) trouble.reason = std::move(reason);
}

std::string plain_name(const char* name, uint16_t length, char separator) {
    std::string plain(name, length);
    // Without a NUL, find gives npos and substr keeps the whole name.
    plain = plain.substr(0, plain.find('\0'));
    for (char& c : plain) {
        if (c == '\\' || c == '/') c = separator;
    }
    return plain;
}

result fail(uint16_t error, uint16_t extended) {
    last_error = extended;
    // A reason given earlier through trouble_reason is kept; one given afterwards replaces this
    // default.
    if (noting && trouble.reason.empty()) trouble.reason = dos_reason(extended);
    return {error, 0};
}

result fail(uint16_t error) { return fail(error, error); }

result fail_critically(uint8_t code, uint16_t extended) {
    recorded_critical = {true, code};
    // Set before the call to fail, which would otherwise put in its more general reason for the
    // extended code.
    if (noting && trouble.reason.empty()) trouble.reason = critical_reason(code);
    return fail(error_fail_on_int24, extended);
}

result fail_critically(uint8_t code) { return fail_critically(code, error_fail_on_int24); }

// Open gives file not found, create gives path not found, and transfer and close give access
// denied.
result fail_not_found(step during) {
    if (during == step::open) return fail(error_file_not_found);
    return fail_bad_path(during);
}

result fail_bad_path(step during) {
    const bool naming = during == step::open || during == step::create;
    return fail(naming ? error_path_not_found : error_access_denied);
}

result fail_no_room(step during) {
    // Every other step reports access denied, with error_cannot_make as the extended error.
    if (during == step::close) return fail(error_disk_full);
    return fail_cannot_make();
}

result check_read(const handle_state& state) {
    // A handle with access_unknown passes here and in check_write, leaving the host to refuse the
    // transfer.
    if (state.access == access_write) return fail(error_access_denied);
    if (state.position_lost) return fail_critically(critical_general_failure);
    return success(0);
}

result check_write(const handle_state& state) {
    if (state.access == access_read) return fail(error_access_denied);
    return success(0);
}

result check_seek(uint8_t method) {
    if (method != seek_from_start) return fail(error_invalid_function);
    return success(0);
}

result check_block(uint16_t count) {
    // Counts from 65,281 to 65,535 fit the parameter but not the buffer.
    if (count > sizeof block_buffer) return fail(error_invalid_function);
    return success(0);
}

}  // namespace dos::shared

namespace dos {

uint16_t block_buffer_size() { return sizeof shared::block_buffer; }

// A whole record, the usual case, is copied in sixteen vector moves: left to
// itself the compiler makes a string move of it, whose start costs more
// than the record, 32,767 times a run.
void copy_from_block(uint16_t offset, void* destination, uint16_t count) {
    // 256 / 16 gives the indices 0 to 15, so the last move covers bytes 240 to 255. For any count,
    // offset + count must stay within block_buffer.
    constexpr uint16_t record = 256;
    if (count == record) {
        shared::copy_record(static_cast<uint8_t*>(destination), shared::block_buffer + offset,
                            std::make_index_sequence<record / 16>());
        return;
    }
    std::memcpy(destination, shared::block_buffer + offset, count);
}

namespace {

// The night's phones, in two banks for the sort.  1,024 a batch: a
// typical night of 3,000 merges three times, each merge a pass over the
// list, and its pages (24 KB) add little to the run's memory.
constexpr uint16_t gathered_capacity = 1024;
alignas(64) uint8_t gathered[2][gathered_capacity * gathered_phone_length];
uint8_t gathered_bank = 0;  // the bank gather_get reads

struct host_banks {
    uint8_t byte(uint8_t bank, uint16_t index, uint16_t at) {
        return gathered[bank][index * gathered_phone_length + at];
    }
    // Source and destination lie in different banks, so the memcpy cannot overlap.
    void copy(uint8_t bank, uint16_t from, uint16_t to) {
        std::memcpy(gathered[1 - bank] + to * gathered_phone_length, gathered[bank] + from * gathered_phone_length,
                    gathered_phone_length);
    }
};

}  // namespace

uint16_t gather_capacity() { return gathered_capacity; }

void gather_put(uint16_t index, const uint8_t* phone) {
    // A sort may have left bank 1 selected. New phones go to bank 0, so a sorted batch must be
    // read out before the next put.
    gathered_bank = 0;
    std::memcpy(gathered[0] + index * gathered_phone_length, phone, gathered_phone_length);
}

void gather_sort(uint16_t count) {
    host_banks banks;
    // The sort's return value selects the bank that gather_get then reads, so no copy back to bank
    // 0 is needed.
    gathered_bank = radix_sort_phones(banks, count);
}

void gather_get(uint16_t index, uint8_t* phone) {
    std::memcpy(phone, gathered[gathered_bank] + index * gathered_phone_length, gathered_phone_length);
}

uint16_t extended_error() { return shared::last_error; }

// Reading clears the record, so one critical error is reported once; extended_error is left
// unchanged.
critical_error take_critical_error() {
    const critical_error taken = shared::recorded_critical;
    shared::recorded_critical = {false, 0};
    return taken;
}

}  // namespace dos

// Fuzz target: the walk of USERS.DAT through the real file layer, merging
// into a list that PHONES.DAT's lines may already fill, then the cleaning.
//
// The reference splits the whole file into L / 256 + 1 zero-padded records,
// takes the level (signed 16-bit, low byte first, at 133) and the phone
// (bytes 78 to 89), and inserts each phone that qualifies and holds no 1Ah,
// CR or LF before the first greater entry of a std::vector, unless the
// entry before that place equals it.  The walk must give exactly that list, the
// data area must hold exactly what lives, the file must stay unchanged, and
// a walk that runs out of room must stop between two insertions.
//
// Input: five control bytes, the loaded entries, then the file.
//   byte 0, bits 0-2: entries loaded before the walk (0 to 7), each given
//           as a length byte (mod 16) and its bytes;
//           bits 3-4: 3 puts ballast in the data area (byte 4 says how much
//           room is left);
//           bit 5: with nothing else in the file, USERS.DAT is missing and
//           must be created empty;
//           bits 6-7: 0, 5, 20 or 60 ascending phones loaded first, so
//           that the list starts in order and the given entries may break it;
//   bytes 1-2: the minimum level, low byte first;
//   byte 3, bits 0-4: records put before the data (0 to 31), whose phones
//           descend, so each goes in front of the last;
//           bits 5-7: their level, minus 2;
//   byte 4: the room left by the ballast, in steps of 4 bytes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/run_end.h"
#include "files/user_file.h"
#include "fuzz_support.h"
#include "phones/phone_list.h"

namespace {

using fuzz::fail;
using fuzz::lines;
using fuzz::require;

const string_id node1_dir = named_string(run_string::node1_dir);
const string_id line = named_string(run_string::line);
constexpr size_t record_size = 256;

int16_t level_at(const std::string& record) {
    const unsigned low = static_cast<unsigned char>(record[133]);
    const unsigned high = static_cast<unsigned char>(record[134]);
    return static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
}

// The phones that qualify, in record order.
lines reference_phones(const std::string& file, int16_t min_level) {
    lines phones;
    for (size_t start = 0; start <= file.size(); start += record_size) {
        std::string record = file.substr(start, record_size);
        record.resize(record_size, '\0');
        const std::string phone = record.substr(78, 12);
        if (level_at(record) >= min_level && phone.find_first_of("\x1A\r\n") == std::string::npos) {
            phones.push_back(phone);
        }
    }
    return phones;
}

// 555-000-NNNN, 12 bytes.
std::string phone_numbered(unsigned n) {
    char phone[24];
    std::snprintf(phone, sizeof phone, "555-000-%04u", n % 10000);
    return phone;
}

std::string padding_records(unsigned count, int level) {
    std::string records;
    for (unsigned r = 0; r < count; ++r) {
        std::string record(record_size, '\x20');
        record.replace(78, 12, phone_numbered(count - r));
        const uint16_t stored = static_cast<uint16_t>(level);
        record[133] = static_cast<char>(stored & 0xFF);
        record[134] = static_cast<char>(stored >> 8);
        records += record;
    }
    return records;
}

const std::string& users_dir() {
    static const std::string dir = [] {
        std::string d = fuzz::scratch_dir() + "mwork";
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + d);
        return d + "/";
    }();
    return dir;
}

uint32_t room_cost(uint32_t room) { return 4 * (room + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::prepare_process();
    fuzz::input in{data, size};
    const uint8_t control = in.byte();
    const uint8_t level_low = in.byte();
    const int16_t min_level = static_cast<int16_t>(static_cast<uint16_t>(level_low | (in.byte() << 8)));
    const uint8_t padding = in.byte();
    const uint8_t left = in.byte();
    lines loaded;
    static constexpr unsigned ascending[] = {0, 5, 20, 60};
    for (unsigned i = 0; i < ascending[control >> 6]; ++i) loaded.push_back(phone_numbered(2 * i + 1));
    for (unsigned i = 0; i < (control & 7u); ++i) {
        std::string entry;
        for (unsigned n = in.byte() % 16u; n > 0; --n) entry += static_cast<char>(in.byte());
        loaded.push_back(entry);
    }
    const std::string file = padding_records(padding & 31u, (padding >> 5) - 2) + in.rest();

    const std::string path = users_dir() + "users.dat";
    const bool missing = (control & 0x20) != 0 && file.empty();
    if (missing) fuzz::remove_file(path);
    else fuzz::write_file(path, file);

    area_reset();
    create_phone_list();
    set_not_available_guard(false);
    const std::string& dir = fuzz::scratch_dir();
    fuzz::assign(node1_dir, dir);
    for (const std::string& entry : loaded) {
        fuzz::assign(line, entry);
        append(line);
    }
    area_release(line);
    const uint32_t name_cost = fuzz::data_area_cost(static_cast<uint32_t>(dir.size() + 15));
    const uint32_t record_cost = fuzz::data_area_cost(record_size);
    if (((control >> 3) & 3u) == 3) fuzz::leave_free(static_cast<uint16_t>(name_cost + record_cost + 4u * left));
    const uint32_t before = area_used();
    const uint32_t room_before = fuzz::room_after(static_cast<uint32_t>(loaded.size()), 0);

    bool opened = false;
    fuzz::ending open = fuzz::ending_of(capture([&] { opened = open_user_file(node1_dir); }));
    if (open.ended) fail("opening USERS.DAT ended the run: " + open.message);
    require(opened, "USERS.DAT was not opened");
    if (missing) require(fuzz::read_file(path).empty(), "a missing USERS.DAT was not created empty");

    const lines phones = reference_phones(file, min_level);
    lines expected = loaded;
    lines inserted;  // the phones really inserted, in order
    for (const std::string& phone : phones)
        if (fuzz::insert_before_first_greater(expected, phone)) inserted.push_back(phone);
    const uint32_t count = static_cast<uint32_t>(inserted.size());
    const uint32_t final_room = fuzz::room_after(static_cast<uint32_t>(loaded.size()), count);
    const uint32_t phone_cost = fuzz::data_area_cost(12);
    const uint32_t live_after_walk = before + name_cost + record_cost + room_cost(final_room) -
                                     room_cost(room_before) + count * phone_cost;

    fuzz::ending walk = fuzz::ending_of(capture([&] { merge_user_phones(min_level); }));
    close_user_file();
    if (!missing && fuzz::read_file(path) != file) fail("the walk changed USERS.DAT");
    if (walk.ended) {
        fuzz::require_fatal(walk, "Out of string space");
        require(live_after_walk + phone_cost > data_area_size, "the walk ran out of string space although everything fits");
        // Each insertion is whole or not made: the list is the reference
        // after some number of them.
        const lines got = fuzz::list_entries();
        require(got.size() >= loaded.size() && got.size() - loaded.size() <= inserted.size(),
                "the list after running out of room has too few or too many entries");
        // A phone left out changes nothing, so replaying those inserted
        // gives every state of the walk.
        lines partial = loaded;
        for (size_t i = 0; i < got.size() - loaded.size(); ++i) fuzz::insert_before_first_greater(partial, inserted[i]);
        if (got != partial) fail("the list after running out of room is no state of the reference walk");
        return 0;
    }
    require(live_after_walk <= data_area_size, "the walk succeeded although its phones cannot fit");
    if (fuzz::list_entries() != expected) fail("the walk's list differs from the plain split and insertion");
    require(area_used() == live_after_walk, "the walk leaves more or less in the data area than it holds");

    remove_duplicates();
    remove_null_values();
    if (fuzz::list_entries() != fuzz::cleaned(expected)) fail("the cleaned list differs from the plain cleaning");
    return 0;
}

// Fuzz target: the night's phones gathered and merged at once against the
// same night inserted one by one (no gathering), through the real walk
// of USERS.DAT.  Both ways must end alike: the same report, at the same
// address, or none; the same list, room and string space after the walk and
// after the cleaning.  Boards near the data area's limit come from ballast
// and a long loaded list, boards whose walk would end later with "Bad record
// number" from a file of 32,767 whole records, and merges forced early by
// a small limit on the phones gathered.
//
// Input: seven control bytes, then records appended to the file.
//   byte 0, bits 0-1: 0, 20, 300 or 2,000 ascending phones loaded first;
//           bit 2: byte 7 on gives up to 7 entries loaded after them (a
//           length byte mod 16 and its bytes), which may break the order;
//           bit 3: ballast, leaving byte 4 times 4 bytes of the area free;
//           bit 4: the file filled up to 32,767 whole records of level
//           -32,768, so that the walk ends with "Bad record number";
//           bits 5-7: the phones gathered between merges at most: as many
//           as the platform has room for, or 1, 2, 3, 7, 16, 100 or 1,000;
//   bytes 1-2: the minimum level, low byte first;
//   byte 3: 16 times this many records made from a seed, of level 0;
//   byte 4: the room the ballast leaves beyond what the walk's opening
//           takes, in steps of 4 bytes;
//   byte 5: the seed;
//   byte 6: how many phones those records draw from (times 8, plus 1):
//           the first of them are the ones loaded, the others unlisted.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/dos_services.h"
#include "base/run_end.h"
#include "files/user_file.h"
#include "fuzz_support.h"
#include "phones/phone_list.h"

namespace {

using fuzz::fail;
using fuzz::lines;

const string_id node1_dir = named_string(run_string::node1_dir);
const string_id line = named_string(run_string::line);
constexpr size_t record_size = 256;
constexpr size_t most_records = 32767;

std::string record_of(const std::string& phone, int16_t level) {
    std::string record(record_size, '\x20');
    record.replace(78, 12, phone);
    const uint16_t stored = static_cast<uint16_t>(level);
    record[133] = static_cast<char>(stored & 0xFF);
    record[134] = static_cast<char>(stored >> 8);
    return record;
}

// 555-NNN-NNNN, 12 bytes.
std::string phone_numbered(unsigned n) {
    char phone[24];
    std::snprintf(phone, sizeof phone, "555-%03u-%04u", (n / 10000) % 1000, n % 10000);
    return phone;
}

const std::string& users_dir() {
    static const std::string dir = [] {
        std::string d = fuzz::scratch_dir() + "mwork";
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + d);
        return d + "/";
    }();
    return dir;
}

struct night {
    lines loaded;
    bool ballast;
    uint16_t left;
    int16_t min_level;
};

// Everything a way leaves that the other must leave too.
struct outcome {
    bool ended;
    int exit_code;
    std::string output;  // the report with its address, when there is one
    lines walked;
    uint16_t used_after_walk, room_after_walk;
    lines cleaned;
    uint16_t used_after_cleaning, room_after_cleaning;

    bool operator==(const outcome&) const = default;
};

outcome run_way(const night& n, uint16_t gathered) {
    area_reset();
    create_phone_list();
    limit_gathering(gathered);
    set_not_available_guard(false);
    fuzz::assign(node1_dir, fuzz::scratch_dir());
    for (const std::string& entry : n.loaded) {
        fuzz::assign(line, entry);
        append(line);
    }
    area_release(line);
    // Enough for the walk's name and record buffer, then 4 * left bytes.
    const uint32_t opening = fuzz::data_area_cost(static_cast<uint32_t>(fuzz::scratch_dir().size() + 15)) +
                             fuzz::data_area_cost(record_size);
    if (n.ballast) fuzz::leave_free(static_cast<uint16_t>(opening + 4u * n.left));
    bool opened = false;
    captured_run open = capture([&] { opened = open_user_file(node1_dir); });
    if (open.ended || !opened) fail("USERS.DAT was not opened: " + open.output);

    outcome o{};
    captured_run walk = capture([&] { merge_user_phones(n.min_level); });
    close_user_file();
    // A walk that ends (the last record's "Bad record number") leaves what
    // it gathered since its last merge: merged, the list must be the one
    // the insertions had made by then.
    if (walk.ended) merge_gathered();
    o.ended = walk.ended;
    o.exit_code = walk.exit_code;
    o.output = walk.output;
    o.walked = fuzz::list_entries();
    o.used_after_walk = area_used();
    o.room_after_walk = area_room();
    if (!walk.ended) {
        remove_duplicates();
        remove_null_values();
        o.cleaned = fuzz::list_entries();
        o.used_after_cleaning = area_used();
        o.room_after_cleaning = area_room();
    }
    return o;
}

std::string describe(const outcome& o) {
    return (o.ended ? "ended " + std::to_string(o.exit_code) + " [" + o.output + "]" : std::string("went on")) +
           ", " + std::to_string(o.walked.size()) + " entries, " + std::to_string(o.used_after_walk) +
           " bytes used, room " + std::to_string(o.room_after_walk) + "; cleaned " +
           std::to_string(o.cleaned.size()) + " entries, " + std::to_string(o.used_after_cleaning) +
           " bytes, room " + std::to_string(o.room_after_cleaning);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::prepare_process();
    fuzz::input in{data, size};
    const uint8_t control = in.byte();
    const uint8_t level_low = in.byte();
    night n{};
    n.min_level = static_cast<int16_t>(static_cast<uint16_t>(level_low | (in.byte() << 8)));
    const uint8_t generated = in.byte();
    n.left = in.byte();
    uint32_t seed = in.byte();
    const uint32_t distinct = 8u * in.byte() + 1u;
    n.ballast = (control & 0x08) != 0;

    static constexpr unsigned ascending[] = {0, 20, 300, 2000};
    for (unsigned i = 0; i < ascending[control & 3u]; ++i) n.loaded.push_back(phone_numbered(7 * i + 3));
    if (control & 0x04) {
        for (unsigned i = in.byte() % 8u; i > 0; --i) {
            std::string entry;
            for (unsigned length = in.byte() % 16u; length > 0; --length) entry += static_cast<char>(in.byte());
            n.loaded.push_back(entry);
        }
    }

    std::string file;
    for (unsigned r = 0; r < 16u * generated; ++r) {
        seed = seed * 1103515245u + 12345u;
        file += record_of(phone_numbered((seed >> 8) % distinct * 7 + 3), 0);
    }
    file += in.rest();
    if ((control & 0x10) && file.size() < most_records * record_size) {
        file.resize(file.size() / record_size * record_size, ' ');
        while (file.size() < most_records * record_size) file += record_of("555-999-9999", -32768);
    }
    fuzz::write_file(users_dir() + "users.dat", file);

    static constexpr uint16_t limits[] = {0, 1, 2, 3, 7, 16, 100, 1000};
    const uint16_t limit = limits[control >> 5] == 0 ? dos::gather_capacity() : limits[control >> 5];

    const outcome inserted = run_way(n, 0);
    const outcome gathered = run_way(n, limit);
    if (!(inserted == gathered))
        fail("gathered: " + describe(gathered) + "\ninserted one by one: " + describe(inserted));
    return 0;
}

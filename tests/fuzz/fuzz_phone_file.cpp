// Fuzz target: PHONES.DAT read through the real file layer into the list,
// the cleaning, and the rewrite.
//
// The lines loaded must be those of a plain reader that sees the whole file
// at once; the cleaned list that of a plain reference on std::vector; the
// rewritten file exactly the entries, each with CR LF.  The data area's
// accounting is checked as well: after each stage it must hold what the
// stage leaves alive and nothing more, and a stage fails for lack of room
// only where the live content really does not fit.
//
// Input: three control bytes, then the data.
//   byte 0, bits 0-1: blocks of filler before the data (0 to 3), so that the
//           data meets the 512-byte buffer's edges;
//           bits 2-3: the filler: one long line, phone lines, NULs or LFs;
//           bits 4-5: 3 puts ballast in the data area (byte 2 says how much
//           room is left);
//   byte 1: the filler is this many bytes (mod 64) short of whole blocks;
//   byte 2: the room left by the ballast, in steps of 8 bytes.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/run_end.h"
#include "files/open_files.h"
#include "files/phone_file.h"
#include "fuzz_support.h"
#include "phones/phone_list.h"

namespace {

using fuzz::fail;
using fuzz::lines;
using fuzz::require;

const string_id addon_dir = named_string(run_string::addon_dir);
constexpr uint32_t block = 512;

// The line rules, on the whole file at once.
lines reference_lines(const std::string& file) {
    const std::string data = file.substr(0, file.find('\x1A'));
    lines out;
    size_t i = 0;
    // Another line follows while any byte is left before the 1Ah, a NUL too.
    while (i < data.size()) {
        std::string line;
        bool after_lf = false;
        while (i < data.size()) {
            const char c = data[i++];
            if (c == '\0') {
                after_lf = false;
                continue;
            }
            if (c == '\r' && !after_lf) {
                if (i < data.size() && data[i] == '\n') ++i;
                break;
            }
            line += c;
            after_lf = c == '\n';
        }
        out.push_back(line);
    }
    return out;
}

std::string filler(unsigned kind, size_t length) {
    static const std::string phone_lines = "555-123-4567\r\n";
    std::string f;
    f.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        switch (kind) {
            case 0: f += 'x'; break;
            case 1: f += phone_lines[i % phone_lines.size()]; break;
            case 2: f += '\0'; break;
            default: f += '\n'; break;
        }
    }
    return f;
}

uint32_t cost_of(const lines& list) {
    uint32_t total = 0;
    for (const std::string& s : list) total += fuzz::data_area_cost(static_cast<uint32_t>(s.size()));
    return total;
}

uint32_t longest(const lines& list) {
    uint32_t most = 0;
    for (const std::string& s : list) most = std::max(most, fuzz::data_area_cost(static_cast<uint32_t>(s.size())));
    return most;
}

uint32_t room_cost(uint32_t room) { return 4 * (room + 1); }

bool is_prefix(const lines& part, const lines& whole) {
    if (part.size() > whole.size()) return false;
    for (size_t i = 0; i < part.size(); ++i)
        if (part[i] != whole[i]) return false;
    return true;
}

// Nothing but PHONES.DAT may be left in the directory: no fresh file of a
// rewrite, committed or abandoned.
void require_only_phones_dat(const std::string& dir) {
    DIR* listing = opendir(dir.c_str());
    if (!listing) fail("cannot list " + dir);
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "phones.dat") {
            closedir(listing);
            fail("left behind in the directory: " + name);
        }
    }
    closedir(listing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::prepare_process();
    fuzz::input in{data, size};
    const uint8_t control = in.byte();
    const uint8_t shift = in.byte() % 64;
    const uint8_t left = in.byte();
    const uint32_t blocks = control & 3u;
    const size_t pad = blocks == 0 ? 0 : blocks * block - shift;
    const std::string content = filler((control >> 2) & 3u, pad) + in.rest();

    const std::string& dir = fuzz::scratch_dir();
    const std::string path = dir + "phones.dat";
    fuzz::write_file(path, content);

    area_reset();
    create_phone_list();
    set_not_available_guard(false);
    fuzz::assign(addon_dir, dir);
    const uint32_t name_cost = fuzz::data_area_cost(static_cast<uint32_t>(dir.size() + 10));
    const uint32_t buffer_cost = fuzz::data_area_cost(block);
    if (((control >> 4) & 3u) == 3) fuzz::leave_free(static_cast<uint16_t>(2 * name_cost + buffer_cost - 16 + 8u * left));
    // What lives before the load, the list's first room included.
    const uint32_t before = area_used() - room_cost(10);

    // Loading.
    const lines expected = reference_lines(content);
    const uint32_t loaded_room = fuzz::room_after(static_cast<uint32_t>(expected.size()), 0);
    const uint32_t live_after_load = before + name_cost + room_cost(loaded_room) + cost_of(expected);
    const uint32_t peak_bound = live_after_load + name_cost + buffer_cost + longest(expected);
    bool loaded = false;
    fuzz::ending load = fuzz::ending_of(capture([&] { loaded = load_phone_file(addon_dir); }));
    if (load.ended) {
        fuzz::require_fatal(load, "Out of string space");
        require(peak_bound > data_area_size, "the load ran out of string space although everything fits");
        require(is_prefix(fuzz::list_entries(), expected), "the lines loaded before running out of room differ");
        return 0;
    }
    require(loaded, "PHONES.DAT was not opened");
    require(live_after_load <= data_area_size, "the load succeeded although its lines cannot fit");
    if (fuzz::list_entries() != expected) fail("the lines loaded differ from the plain reader's");
    require(area_used() == live_after_load, "the load leaves more or less in the data area than it holds");

    // Cleaning.
    remove_duplicates();
    remove_null_values();
    const lines clean = fuzz::cleaned(expected);
    if (fuzz::list_entries() != clean) fail("the cleaned list differs from the plain cleaning");
    const uint32_t clean_room = loaded_room - static_cast<uint32_t>(expected.size() - clean.size());
    const uint32_t live_after_cleaning = before + name_cost + room_cost(clean_room) + cost_of(clean);
    require(area_used() == live_after_cleaning, "the cleaning leaves more or less in the data area than it holds");

    // Rewriting.  The load needed the same copy of the name and the same
    // buffer, and a line besides, so there is room for them now.
    std::string written;
    for (const std::string& entry : clean) written += entry + "\r\n";
    fuzz::ending rewrite = fuzz::ending_of(capture([&] {
        write_phone_file(addon_dir);
        close_all_files();
    }));
    if (rewrite.ended) fail("the rewrite ended the run: " + rewrite.message);
    if (fuzz::read_file(path) != written) fail("the rewritten PHONES.DAT is not the entries with CR LF");
    require_only_phones_dat(dir);
    return 0;
}

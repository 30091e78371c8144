#include "phones/phone_list.h"

#include "base/run_end.h"

namespace {

constexpr uint16_t room_step = 10;
constexpr uint16_t phone_length = 12;

// Fault sites of this file.
constexpr fault_site site_create = {0x0D20, 0x0010};
constexpr fault_site site_append_room = {0x0D20, 0x0020};
constexpr fault_site site_append_copy = {0x0D20, 0x0030};
constexpr fault_site site_insert_room = {0x0D20, 0x0040};
constexpr fault_site site_insert_copy = {0x0D20, 0x0050};

int16_t count;  // n: entries at positions 1 to n
// The entries at positions 1 to sorted_prefix are in ascending order (equal
// neighbours allowed).  PHONES.DAT is normally in ascending order, so the
// prefix is the whole list, and insertion keeps it so.
int16_t sorted_prefix;

void reserve_ten_more(fault_site site) {
    if (!area_try_set_room(static_cast<uint16_t>(area_room() + room_step)))
        report_fatal_error(run_error::out_of_string_space, site);
}

void store_copy(int16_t position, string_id text, fault_site site) {
    if (!area_try_copy(list_position(position), text, 0, area_length(text)))
        report_fatal_error(run_error::out_of_string_space, site);
}

// Extends the sorted prefix as far as the entries allow.  The prefix only
// shrinks by one on a removal, so over a run this costs one comparison per
// entry and one per change.
void extend_sorted_prefix() {
    while (sorted_prefix < count &&
           (sorted_prefix == 0 ||
            compare_phones(entry_at(sorted_prefix), entry_at(static_cast<int16_t>(sorted_prefix + 1))) <= 0))
        ++sorted_prefix;
}

// The first position whose entry is greater than phone, or count + 1 when
// none is: the position a scan from position 1 stops at.  Within the sorted
// prefix a bisection finds that same position; beyond it, where nothing is
// known of the order, the entries are scanned one by one.
[[gnu::flatten]] int16_t first_greater(bytes_view phone) {
    if (sorted_prefix > 0 && compare_phones(phone, entry_at(sorted_prefix)) < 0) {
        // The answer lies in low + 1 .. low + size, entry_at(low + size)
        // being greater than phone; each step halves size without a branch.
        int16_t low = 0;
        int16_t size = sorted_prefix;
        while (size > 1) {
            int16_t half = static_cast<int16_t>(size / 2);
            int16_t middle = static_cast<int16_t>(low + half);
            low = compare_phones(phone, entry_at(middle)) < 0 ? low : middle;
            size = static_cast<int16_t>(size - half);
        }
        return static_cast<int16_t>(low + 1);
    }
    // Every entry of the prefix is at most its last one, and so at most phone.
    for (int16_t p = static_cast<int16_t>(sorted_prefix + 1); p <= count; ++p)
        if (compare_phones(phone, entry_at(p)) < 0) return p;
    return static_cast<int16_t>(count + 1);
}

// Removes the entry at position; the entries after it move up and one
// position of room is given back.
void remove_at(int16_t position) {
    area_release(list_position(position));
    if (position < count) area_shift_toward_start(static_cast<int16_t>(position + 1), count);
    --count;
    area_try_set_room(static_cast<uint16_t>(area_room() - 1));
    if (position <= sorted_prefix) --sorted_prefix;
    extend_sorted_prefix();
}

bool all_bytes_are(bytes_view entry, uint8_t byte) {
    for (uint16_t i = 0; i < entry.length; ++i)
        if (entry.data[i] != byte) return false;
    return true;
}

// Four bytes as one number, the first highest: numbers compare as the bytes do.
uint32_t first_four(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

int compare_phones(bytes_view a, bytes_view b) {
    uint16_t shorter = a.length < b.length ? a.length : b.length;
    uint16_t i = 0;
    // Most comparisons of the list's search are settled by the first four
    // bytes (a phone's area code), in one step instead of a byte at a time.
    if (shorter >= 4) {
        uint32_t x = first_four(a.data), y = first_four(b.data);
        if (x != y) return x < y ? -1 : 1;
        i = 4;
    }
    for (; i < shorter; ++i)
        if (a.data[i] != b.data[i]) return a.data[i] < b.data[i] ? -1 : 1;
    if (a.length == b.length) return 0;
    return a.length < b.length ? -1 : 1;
}

bool is_null_value(bytes_view entry) {
    if (entry.length == 0) return true;
    if (entry.length != phone_length) return false;
    return all_bytes_are(entry, ' ') || all_bytes_are(entry, 0);
}

void create_phone_list() {
    count = 0;
    sorted_prefix = 0;
    if (!area_try_set_room(room_step)) report_fatal_error(run_error::out_of_memory, site_create);
}

void append(string_id text) {
    int16_t position = static_cast<int16_t>(count + 1);
    store_copy(position, text, site_append_copy);
    count = position;
    extend_sorted_prefix();
    if (static_cast<uint16_t>(position) == area_room()) reserve_ten_more(site_append_room);
}

void insert_ordered(string_id phone) {
    int16_t stop = first_greater(area_view(phone));
    // Every entry before the stop is at most the phone.  An equal one just
    // before it would make the copy an equal neighbour, which the cleaning
    // removes again, and nothing inserted later can come between the two:
    // the written list is the same without the copy, and the room it would
    // take lets a board whose phones are already listed fit every night.
    if (stop > 1 && compare_phones(area_view(phone), entry_at(static_cast<int16_t>(stop - 1))) == 0) return;
    if (static_cast<uint16_t>(count) == area_room()) reserve_ten_more(site_insert_room);
    // The copy is made first, in the unused position 0, so that a copy that
    // does not fit leaves the list as it was.
    store_copy(0, phone, site_insert_copy);
    area_open_position(stop, count);
    area_move(list_position(stop), list_position(0));
    ++count;
    // Placed within the prefix or just after it, the phone keeps it sorted:
    // the entry before it is not greater, the one after it is.
    if (stop <= sorted_prefix + 1) ++sorted_prefix;
    extend_sorted_prefix();
}

void remove_duplicates() {
    int16_t i = 1;
    while (i < count) {
        if (compare_phones(entry_at(i), entry_at(static_cast<int16_t>(i + 1))) == 0)
            remove_at(i);
        else
            ++i;
    }
}

void remove_null_values() {
    int16_t i = 1;
    bool removed = false;
    while (i <= count) {
        if (is_null_value(entry_at(i))) {
            remove_at(i);
            removed = true;
        } else {
            ++i;
        }
    }
    // A null value may have kept two equal entries apart; the written list
    // must not hold them side by side.
    if (removed) remove_duplicates();
}

int16_t entry_count() { return count; }

bytes_view entry_at(int16_t position) { return area_view(list_position(position)); }

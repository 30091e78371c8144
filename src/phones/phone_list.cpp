#include "phones/phone_list.h"

#include "driver/run_end.h"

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

void reserve_ten_more(fault_site site) {
    if (!area_try_set_room(static_cast<uint16_t>(area_room() + room_step)))
        report_fatal_error(run_error::out_of_string_space, site);
}

void store_copy(int16_t position, string_id text, fault_site site) {
    if (!area_try_copy(list_position(position), text, 0, area_length(text)))
        report_fatal_error(run_error::out_of_string_space, site);
}

// Removes the entry at position; the entries after it move up and one
// position of room is given back.
void remove_at(int16_t position) {
    area_release(list_position(position));
    for (int16_t p = position; p < count; ++p)
        area_move(list_position(p), list_position(static_cast<int16_t>(p + 1)));
    --count;
    area_try_set_room(static_cast<uint16_t>(area_room() - 1));
}

bool all_bytes_are(bytes_view entry, uint8_t byte) {
    for (uint16_t i = 0; i < entry.length; ++i)
        if (entry.data[i] != byte) return false;
    return true;
}

}  // namespace

int compare_phones(bytes_view a, bytes_view b) {
    uint16_t shorter = a.length < b.length ? a.length : b.length;
    for (uint16_t i = 0; i < shorter; ++i)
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
    if (!area_try_set_room(room_step)) report_fatal_error(run_error::out_of_memory, site_create);
}

void append(string_id text) {
    int16_t position = static_cast<int16_t>(count + 1);
    store_copy(position, text, site_append_copy);
    count = position;
    if (static_cast<uint16_t>(position) == area_room()) reserve_ten_more(site_append_room);
}

void insert_ordered(string_id phone) {
    if (static_cast<uint16_t>(count) == area_room()) reserve_ten_more(site_insert_room);
    int16_t stop = static_cast<int16_t>(count + 1);
    for (int16_t p = 1; p <= count; ++p) {
        if (compare_phones(area_view(phone), entry_at(p)) < 0) {
            stop = p;
            break;
        }
    }
    // The copy is made first, in the unused position 0, so that a copy that
    // does not fit leaves the list as it was.
    store_copy(0, phone, site_insert_copy);
    for (int16_t p = count; p >= stop; --p)
        area_move(list_position(static_cast<int16_t>(p + 1)), list_position(p));
    area_move(list_position(stop), list_position(0));
    ++count;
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
    while (i <= count) {
        if (is_null_value(entry_at(i)))
            remove_at(i);
        else
            ++i;
    }
}

int16_t entry_count() { return count; }

bytes_view entry_at(int16_t position) { return area_view(list_position(position)); }

#include "phones/phone_list.h"

#include "base/dos_services.h"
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

// The phones gathered since the last merge, kept by the platform
// (dos::gather_put), at most gather_limit of them.
uint16_t gather_limit = 0;
uint16_t gathered = 0;
// Whether they came in ascending order, as a board walked in the order of
// its phones gives them: then they need no sort.  The last one, to tell.
bool gathered_in_order;
uint8_t last_gathered[phone_length];
// The data area as it would stand had every gathered phone been inserted:
// the most it can hold at any step of their insertions, whichever of them
// insert_ordered would leave out.
uint32_t bound_used;
int16_t bound_count;
uint16_t bound_room;

constexpr uint32_t phone_cost = string_cost(phone_length);

void start_bound() {
    bound_used = area_used();
    bound_count = count;
    bound_room = area_room();
}

// Adds a phone to the bound, as the walk and insert_ordered would spend on
// it: its copy in a string of the run, ten more positions when the room is
// full, its copy in the list; then the walk's copy goes.  False, changing
// nothing, when a request of those would not fit.
bool bound_takes_one() {
    uint32_t used = bound_used + phone_cost;
    uint16_t room = bound_room;
    if (static_cast<uint16_t>(bound_count) == room) {
        used += 4u * room_step;
        room = static_cast<uint16_t>(room + room_step);
    }
    if (used + phone_cost > data_area_size) return false;
    bound_used = used;
    bound_room = room;
    ++bound_count;
    return true;
}

// The first position from `from` on whose entry is greater than phone, or
// count + 1 when none is; every entry before `from` is at most phone.  The
// steps double until they pass the place, then a bisection finds it, so
// that phones taken in ascending order cost about the logarithm of the gap
// between their places each: a scan of the list when they are many, a
// search when they are few.
int16_t first_greater_from(int16_t from, bytes_view phone) {
    int32_t low = from - 1;  // the entries up to low are at most phone
    int32_t high = from;
    int32_t step = 1;
    while (high <= count && compare_phones(phone, entry_at(static_cast<int16_t>(high))) >= 0) {
        low = high;
        step *= 2;
        high = low + step;
    }
    if (high > count + 1) high = count + 1;
    while (high - low > 1) {
        int32_t middle = low + (high - low) / 2;
        if (compare_phones(phone, entry_at(static_cast<int16_t>(middle))) < 0)
            high = middle;
        else
            low = middle;
    }
    return static_cast<int16_t>(high);
}

// How many of the sorted gathered phones insert_ordered would have placed:
// those equal neither to an entry of the list nor to the phone before them.
uint16_t count_unlisted() {
    uint16_t fresh = 0;
    int16_t place = 1;
    uint8_t phone[phone_length] = {}, before[phone_length] = {};
    for (uint16_t i = 0; i < gathered; ++i) {
        dos::gather_get(i, phone);
        bool repeated = i > 0 && compare_phones({phone, phone_length}, {before, phone_length}) == 0;
        __builtin_memcpy(before, phone, phone_length);
        if (repeated) continue;
        bytes_view view = {phone, phone_length};
        place = first_greater_from(place, view);
        if (place > 1 && compare_phones(view, entry_at(static_cast<int16_t>(place - 1))) == 0) continue;
        ++fresh;
    }
    return fresh;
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

// Out of line: each copy inlined cost the DOS program some 200 bytes of
// code, which must load in 96 KB, for a call that costs little beside
// the comparison.
[[gnu::noinline]] int compare_phones(bytes_view a, bytes_view b) {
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
    limit_gathering(0xFFFF);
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

void limit_gathering(uint16_t phones) {
    uint16_t room = dos::gather_capacity();
    gather_limit = phones < room ? phones : room;
    gathered = 0;
}

// The platform's answer comes first: where it has no room to gather in,
// that is all there is to know.
bool gathering() { return dos::gather_capacity() != 0 && gather_limit != 0; }

bool gather_phone(const uint8_t* phone) {
    if (!gathering() || sorted_prefix != count) return false;
    uint8_t taken[phone_length];
    __builtin_memcpy(taken, phone, phone_length);  // a merge may move it
    if (gathered == gather_limit) merge_gathered();
    if (gathered == 0) start_bound();
    if (!bound_takes_one()) {
        if (gathered == 0) return false;
        // The bound counts every gathered phone as inserted; the merge
        // knows which are, and what is left may take this one after all.
        merge_gathered();
        start_bound();
        if (!bound_takes_one()) return false;
    }
    dos::gather_put(gathered, taken);
    if (gathered == 0) gathered_in_order = true;
    else if (gathered_in_order && compare_phones({taken, phone_length}, {last_gathered, phone_length}) < 0)
        gathered_in_order = false;
    if (gathered_in_order) __builtin_memcpy(last_gathered, taken, phone_length);
    ++gathered;
    return true;
}

void merge_gathered() {
    if (!gathering() || gathered == 0) return;
    if (!gathered_in_order) dos::gather_sort(gathered);
    uint16_t fresh = count_unlisted();
    if (fresh == 0) {
        gathered = 0;
        return;
    }
    // The room insert_ordered would have reached, ten positions at a time.
    int32_t total = count + fresh;
    uint16_t room = area_room();
    while (room < total) room = static_cast<uint16_t>(room + room_step);
    // The bound held, so neither request can fail; were one to, it would
    // be reported as the insertion's.
    if (room != area_room() && !area_try_set_room(room))
        report_fatal_error(run_error::out_of_string_space, site_insert_room);
    // From the end: each entry greater than the phone placed next moves
    // once, straight to its new position; position `to` and every one after
    // it up to the old entries already moved are empty.  The phones left out
    // are those count_unlisted did not count.
    int16_t old = count;
    int16_t to = static_cast<int16_t>(total);
    uint8_t phone[phone_length] = {}, after[phone_length] = {};
    for (uint16_t i = gathered; i-- > 0;) {
        dos::gather_get(i, phone);
        bool repeated = i + 1u < gathered && compare_phones({phone, phone_length}, {after, phone_length}) == 0;
        __builtin_memcpy(after, phone, phone_length);
        if (repeated) continue;
        bytes_view view = {phone, phone_length};
        while (old > 0 && compare_phones(view, entry_at(old)) < 0) {
            area_move(list_position(to), list_position(old));
            --to;
            --old;
        }
        if (old > 0 && compare_phones(view, entry_at(old)) == 0) continue;
        if (!area_try_assign(list_position(to), phone, phone_length))
            report_fatal_error(run_error::out_of_string_space, site_insert_copy);
        --to;
    }
    gathered = 0;
    count = static_cast<int16_t>(total);
    sorted_prefix = count;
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

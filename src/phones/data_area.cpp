#include "phones/data_area.h"

namespace {

constexpr uint16_t free_owner = 0xFFFF;
constexpr uint16_t named_flag = 0x8000;
constexpr uint16_t named_count = static_cast<uint16_t>(run_string::count);

struct descriptor {
    uint16_t offset;  // of the first byte, just after the owner id
    uint16_t length;
};

alignas(4) uint8_t area[data_area_size];
descriptor named[named_count];
uint16_t heap_top;    // end of the string blocks
uint16_t room_base;   // start of the room, at the top of the area
uint16_t room;        // reserved positions besides position 0
bool room_reserved;
// The room's descriptors form a ring: position 0 lies in slot `head`, each
// next position in the next slot, the last slot followed by the first.  An
// insertion can then move the positions before it one slot back instead of
// those after it one slot on, whichever are fewer.
uint16_t head;
uint16_t used;        // the cost of everything live
bool owners_stale;    // a shift has left owner ids in the blocks out of date
// The last block below heap_top and its owner, when known.  A string given
// back just below it is filled by sliding that block down, so the common
// pattern of a copy made above a string that is then released (every
// insertion of a phone) leaves no hole, and the area seldom compacts.
bool top_known;
uint16_t top_block;
string_id top_owner;

// In the host's own byte order: nothing outside the area reads it, and the
// compilers make one move of it, where two bytes put together stay two
// loads, on every lookup of the list's search.
[[gnu::always_inline]] inline uint16_t load16(uint32_t at) {
    uint16_t value;
    __builtin_memcpy(&value, area + at, 2);
    return value;
}

[[gnu::always_inline]] inline void store16(uint32_t at, uint16_t value) { __builtin_memcpy(area + at, &value, 2); }

// The descriptor accessors are on every path of every operation, the list's
// comparisons among them: inlined, whatever the build's optimisation level.
[[gnu::always_inline]] inline uint32_t slot_at(uint32_t slot) { return data_area_size - 4u * (slot + 1u); }

// The slot of a position: slot s lies at data_area_size - 4 * (s + 1).
[[gnu::always_inline]] inline uint32_t slot_of(string_id id) {
    uint32_t slot = static_cast<uint32_t>(id) + head;
    uint32_t slots = static_cast<uint32_t>(room) + 1u;
    return slot >= slots ? slot - slots : slot;
}

[[gnu::always_inline]] inline uint32_t position_at(string_id id) { return slot_at(slot_of(id)); }

[[gnu::always_inline]] inline descriptor get(string_id id) {
    if (id & named_flag) return named[id & ~named_flag];
    uint32_t at = position_at(id);
    return {load16(at), load16(at + 2)};
}

[[gnu::always_inline]] inline void put(string_id id, descriptor d) {
    if (id & named_flag) {
        named[id & ~named_flag] = d;
        return;
    }
    uint32_t at = position_at(id);
    store16(at, d.offset);
    store16(at + 2, d.length);
}

uint16_t block_size(uint16_t length) { return static_cast<uint16_t>(string_cost(length)); }

uint16_t block_size_at(uint16_t block) {
    uint16_t owner = load16(block);
    if (owner == free_owner) return load16(block + 2u);
    return block_size(get(owner).length);
}

void move_bytes(uint32_t to, uint32_t from, uint32_t count) {
    __builtin_memmove(area + to, area + from, count);
}

// Writes each live string's owner id into its block again.  Shifting the
// list's positions only moves descriptors; mending the blocks there and then
// would cost a scattered write per entry on every insertion.
void refresh_owners() {
    for (uint16_t i = 0; i < named_count; ++i) {
        descriptor d = named[i];
        if (d.length != 0) store16(d.offset - 2u, static_cast<uint16_t>(named_flag | i));
    }
    for (uint16_t p = 0; room_reserved && p <= room; ++p) {
        descriptor d = get(p);
        if (d.length != 0) store16(d.offset - 2u, p);
    }
    owners_stale = false;
}

// Slides every live block down over the released ones, keeping their order.
void compact() {
    if (owners_stale) refresh_owners();
    uint16_t to = 0;
    for (uint16_t from = 0; from < heap_top;) {
        uint16_t owner = load16(from);
        uint16_t size = block_size_at(from);
        if (owner != free_owner) {
            if (to != from) {
                move_bytes(to, from, size);
                descriptor d = get(owner);
                d.offset = static_cast<uint16_t>(to + 2u);
                put(owner, d);
            }
            top_known = true;
            top_block = to;
            top_owner = owner;
            to = static_cast<uint16_t>(to + size);
        }
        from = static_cast<uint16_t>(from + size);
    }
    heap_top = to;
    if (heap_top == 0) top_known = false;
}

void reverse_bytes(uint32_t first, uint32_t last) {
    while (first + 1 < last) {
        uint8_t t = area[first];
        area[first] = area[last - 1];
        area[last - 1] = t;
        ++first;
        --last;
    }
}

// Puts the block of a string last among the blocks, so that it can grow in
// place.  Compacts first; then rotates the blocks above it below it.
void move_to_top(string_id id) {
    compact();
    uint16_t start = static_cast<uint16_t>(get(id).offset - 2u);
    uint16_t size = block_size(get(id).length);
    if (start + size == heap_top) {
        top_known = true;
        top_block = start;
        top_owner = id;
        return;
    }
    reverse_bytes(start, start + size);
    reverse_bytes(start + size, heap_top);
    reverse_bytes(start, heap_top);
    uint16_t at = start;
    while (at < heap_top - size) {
        uint16_t owner = load16(at);
        descriptor d = get(owner);
        d.offset = static_cast<uint16_t>(at + 2u);
        put(owner, d);
        at = static_cast<uint16_t>(at + block_size(d.length));
    }
    descriptor d = get(id);
    d.offset = static_cast<uint16_t>(heap_top - size + 2u);
    put(id, d);
    top_known = true;
    top_block = static_cast<uint16_t>(heap_top - size);
    top_owner = id;
}

bool fits(uint32_t extra) { return used + extra <= data_area_size; }

// A new block for id of `length` bytes at the top of the heap.  The caller
// has released id's old block and checked that the cost fits.
void allocate(string_id id, uint16_t length) {
    uint16_t size = block_size(length);
    if (heap_top + size > room_base) compact();
    store16(heap_top, id);
    put(id, {static_cast<uint16_t>(heap_top + 2u), length});
    top_known = true;
    top_block = heap_top;
    top_owner = id;
    heap_top = static_cast<uint16_t>(heap_top + size);
    used = static_cast<uint16_t>(used + size);
}

void release_block(string_id id) {
    descriptor d = get(id);
    if (d.length == 0) return;
    uint16_t start = static_cast<uint16_t>(d.offset - 2u);
    uint16_t size = block_size(d.length);
    used = static_cast<uint16_t>(used - size);
    put(id, {0, 0});
    if (start + size == heap_top) {
        heap_top = start;
        top_known = false;
        return;
    }
    if (top_known && start + size == top_block) {
        move_bytes(start, top_block, heap_top - top_block);
        descriptor top = get(top_owner);
        top.offset = static_cast<uint16_t>(top.offset - size);
        put(top_owner, top);
        top_block = start;
        heap_top = static_cast<uint16_t>(heap_top - size);
        return;
    }
    store16(start, free_owner);
    store16(start + 2u, size);
}

// Makes the string `length` (at least 1) bytes longer and returns where the
// new bytes go; nullptr, changing nothing, when the result would not fit.
uint8_t* extend(string_id id, uint16_t length) {
    descriptor d = get(id);
    uint32_t new_length = static_cast<uint32_t>(d.length) + length;
    if (new_length > 0xFFFF) return nullptr;
    uint32_t extra = string_cost(new_length) - string_cost(d.length);
    if (!fits(extra)) return nullptr;
    if (d.length == 0) {
        allocate(id, length);
        return area + get(id).offset;
    }
    if (extra != 0) {
        uint16_t start = static_cast<uint16_t>(d.offset - 2u);
        if (start + block_size(d.length) != heap_top) move_to_top(id);
        if (heap_top + extra > room_base) compact();
        d = get(id);
        heap_top = static_cast<uint16_t>(heap_top + extra);
        used = static_cast<uint16_t>(used + extra);
    }
    put(id, {d.offset, static_cast<uint16_t>(new_length)});
    return area + d.offset + d.length;
}

}  // namespace

void area_reset() {
    heap_top = 0;
    room_base = data_area_size;
    room = 0;
    room_reserved = false;
    head = 0;
    used = 0;
    owners_stale = false;
    top_known = false;
    for (descriptor& d : named) d = {0, 0};
}

uint16_t area_used() { return used; }
uint16_t area_free() { return static_cast<uint16_t>(data_area_size - used); }

bytes_view area_view(string_id id) {
    descriptor d = get(id);
    return {area + d.offset, d.length};
}

uint16_t area_length(string_id id) { return get(id).length; }

uint8_t* area_bytes(string_id id) { return area + get(id).offset; }

bool area_try_reserve(string_id id, uint16_t length) {
    uint32_t old_cost = string_cost(get(id).length);
    if (used - old_cost + string_cost(length) > data_area_size) return false;
    release_block(id);
    if (length == 0) return true;
    allocate(id, length);
    __builtin_memset(area_bytes(id), 0, length);
    return true;
}

bool area_try_assign(string_id id, const uint8_t* bytes, uint16_t length) {
    if (!area_try_reserve(id, length)) return false;
    if (length != 0) __builtin_memcpy(area_bytes(id), bytes, length);
    return true;
}

bool area_try_copy(string_id destination, string_id source, uint16_t offset, uint16_t length) {
    if (used - string_cost(area_length(destination)) + string_cost(length) > data_area_size) return false;
    release_block(destination);
    if (length == 0) return true;
    allocate(destination, length);
    // The source may have moved in the allocation: look it up afresh.
    __builtin_memcpy(area_bytes(destination), area_view(source).data + offset, length);
    return true;
}

bool area_try_append(string_id id, const uint8_t* bytes, uint16_t length) {
    if (length == 0) return true;
    uint8_t* to = extend(id, length);
    if (to == nullptr) return false;
    __builtin_memcpy(to, bytes, length);
    return true;
}

bool area_try_append_from(string_id id, string_id source, uint16_t offset, uint16_t length) {
    if (length == 0) return true;
    uint8_t* to = extend(id, length);
    if (to == nullptr) return false;
    // The source may have moved in the extension: look it up afresh.
    __builtin_memcpy(to, area_view(source).data + offset, length);
    return true;
}

bool area_try_append_byte(string_id id, uint8_t byte) {
    uint8_t* to = extend(id, 1);
    if (to == nullptr) return false;
    *to = byte;
    return true;
}

void area_release(string_id id) { release_block(id); }

void area_move(string_id destination, string_id source) {
    descriptor d = get(source);
    put(source, {0, 0});
    put(destination, d);
    if (d.length != 0) store16(d.offset - 2u, destination);
    if (top_known && top_owner == source) top_owner = destination;
}

namespace {

// Moves the descriptors of positions first to last one slot on (toward the
// end of the list), the last first; a run of slots is one block of memory,
// last slot lowest, and the ring breaks the positions into at most three
// such runs.
void slide_on(int32_t first, int32_t last) {
    const int32_t slots = room + 1;
    for (int32_t p = last; p >= first;) {
        int32_t slot = static_cast<int32_t>(slot_of(static_cast<string_id>(p)));
        if (slot == slots - 1) {
            // The next slot is the first one.
            move_bytes(slot_at(0), slot_at(static_cast<uint32_t>(slot)), 4u);
            --p;
            continue;
        }
        int32_t from = p - slot > first ? p - slot : first;
        uint32_t low = slot_at(static_cast<uint32_t>(slot));
        move_bytes(low - 4u, low, 4u * static_cast<uint32_t>(p - from + 1));
        p = from - 1;
    }
}

// The mirror: positions first to last one slot back, the first first.
// Position -1 is the slot before position 0's.
void slide_back(int32_t first, int32_t last) {
    const int32_t slots = room + 1;
    for (int32_t p = first; p <= last;) {
        int32_t slot = static_cast<int32_t>(slot_of(static_cast<string_id>(p)));
        if (slot == 0) {
            move_bytes(slot_at(static_cast<uint32_t>(slots - 1)), slot_at(0), 4u);
            ++p;
            continue;
        }
        int32_t to = p + (slots - 1 - slot) < last ? p + (slots - 1 - slot) : last;
        uint32_t low = position_at(static_cast<string_id>(to));
        move_bytes(low + 4u, low, 4u * static_cast<uint32_t>(to - p + 1));
        p = to + 1;
    }
}

// Turns the ring until position 0 lies in slot 0, so that the slots past
// the last position are the room's last ones: three reversals of the
// descriptors, in place.
void reverse_slots(uint32_t first, uint32_t last) {
    while (first < last) {
        uint32_t a = slot_at(first), b = slot_at(last);
        for (uint32_t i = 0; i < 4; ++i) {
            uint8_t t = area[a + i];
            area[a + i] = area[b + i];
            area[b + i] = t;
        }
        ++first;
        --last;
    }
}

void straighten_ring() {
    if (head == 0) return;
    reverse_slots(0, head - 1u);
    reverse_slots(head, room);
    reverse_slots(0, room);
    head = 0;
}

bool is_within(string_id id, int16_t first, int16_t last) {
    return !(id & named_flag) && id >= list_position(first) && id <= list_position(last);
}

}  // namespace

void area_shift_toward_end(int16_t first, int16_t last) {
    slide_on(first, last);
    put(list_position(first), {0, 0});
    owners_stale = true;
    if (top_known && is_within(top_owner, first, last)) ++top_owner;
}

void area_shift_toward_start(int16_t first, int16_t last) {
    slide_back(first, last);
    put(list_position(last), {0, 0});
    owners_stale = true;
    if (top_known && is_within(top_owner, first, last)) --top_owner;
}

void area_open_position(int16_t first, int16_t last) {
    if (first > last) return;
    if (first >= last - first + 1) {
        area_shift_toward_end(first, last);
        return;
    }
    // Positions 0 to first - 1 go one slot back, into the free slot before
    // position 0's: counted from the new head they keep their numbers, and
    // every position from first on has one more.
    slide_back(0, first - 1);
    head = static_cast<uint16_t>(head == 0 ? room : head - 1u);
    put(list_position(first), {0, 0});
    owners_stale = true;
    if (top_known && is_within(top_owner, first, last)) ++top_owner;
}

uint16_t area_room() { return room; }

bool area_try_set_room(uint16_t positions) {
    uint32_t new_cost = 4u * (static_cast<uint32_t>(positions) + 1u);
    uint32_t old_cost = room_reserved ? 4u * (static_cast<uint32_t>(room) + 1u) : 0u;
    if (new_cost > old_cost) {
        if (!fits(new_cost - old_cost)) return false;
        uint32_t new_base = data_area_size - new_cost;
        if (heap_top > new_base) compact();
        // New positions hold no entry.
        for (uint32_t at = new_base; at < room_base; ++at) area[at] = 0;
        used = static_cast<uint16_t>(used + (new_cost - old_cost));
        room_base = static_cast<uint16_t>(new_base);
        if (room_reserved && head != 0) {
            // The new slots follow the last one, where the ring went on with
            // slot 0: the slots from head's to the last move past them, and
            // the slots they leave are the free ones after the list's end.
            uint32_t added = positions - room;
            uint32_t old_slots = room + 1u;
            move_bytes(slot_at(old_slots + added - 1u), slot_at(old_slots - 1u), 4u * (old_slots - head));
            for (uint32_t at = slot_at(head + added - 1u); at < slot_at(head) + 4u; ++at) area[at] = 0;
            head = static_cast<uint16_t>(head + added);
        }
    } else {
        // The dropped slots are the last ones; they must hold the free
        // positions past the list's end.
        if (room_reserved) straighten_ring();
        used = static_cast<uint16_t>(used - (old_cost - new_cost));
        room_base = static_cast<uint16_t>(data_area_size - new_cost);
    }
    room = positions;
    room_reserved = true;
    return true;
}

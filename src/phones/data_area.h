// The run's data area: one fixed block of memory that holds the phone list's
// room, every string of the run and the open files' buffers.
//
// Costs, which decide when the area is full:
//   - the list's room: 4 bytes per reserved position, position 0 included;
//   - a non-empty string: its length made even, plus 2; an empty string: 0.
// A request that would take the total past data_area_size fails.  Space given
// back by a release is reusable at once: the area compacts itself when it
// must, so a request fails only when the live content really does not fit.
//
// Layout.  Strings grow upward from offset 0 as blocks of a 2-byte owner id
// followed by the bytes, padded to even; a released block keeps the owner
// free_owner and its size in its first two bytes.  The list's room grows
// downward from the top: slot s of it, a 4-byte descriptor (offset,
// length), lies at data_area_size - 4 * (s + 1).  The slots form a ring
// that position 0 may start anywhere in, position p in the p-th slot after
// it, so that an insertion moves the fewer of the positions before it and
// after it.
// Strings are reached through their owner ids, never through stored pointers,
// because compaction moves them.  A shift of positions moves their
// descriptors only and leaves the owner ids in the blocks out of date; the
// next compaction writes them afresh before it reads them.
#pragma once

#include <cstdint>

inline constexpr uint16_t data_area_size = 59056;

// The named strings of the run.  Each has one descriptor outside the area;
// only its bytes live inside.
enum class run_string : uint8_t {
    word_1,
    word_2,
    word_3,
    node1_dir,
    addon_dir,
    current_file_name,
    line,           // the line of PHONES.DAT being read
    phone,          // the phone taken from a user record
    file_name,      // the open phone file's copy of its name
    file_buffer,    // the open phone file's 512-byte buffer
    record_buffer,  // the user file's 256-byte record buffer
    count
};

// A string is named by its owner: a list position (1 up to the room) or a
// named string of the run.
using string_id = uint16_t;
constexpr string_id named_string(run_string s) {
    return static_cast<string_id>(0x8000u | static_cast<uint16_t>(s));
}
constexpr string_id list_position(int16_t position) {
    return static_cast<string_id>(position);
}

// The bytes of a string.  Valid until the next request that may move
// strings (any assign, copy, append or room change).
struct bytes_view {
    const uint8_t* data;
    uint16_t length;
};

// Empties the area: no room, every string empty.  The start of every run.
void area_reset();

// The cost of a string of this length, as counted against the area.
constexpr uint32_t string_cost(uint32_t length) {
    return length == 0 ? 0 : ((length + 1u) & ~1u) + 2u;
}

uint16_t area_used();
uint16_t area_free();

bytes_view area_view(string_id id);
uint16_t area_length(string_id id);
// Writable bytes of a string, for the file buffers.  Valid as area_view.
uint8_t* area_bytes(string_id id);

// These requests return false, changing nothing, when the result would not
// fit.  The string named by id is replaced (assign, reserve, copy) or
// extended (append); its old bytes are released first where that helps.
// `bytes` must not point into the area.
bool area_try_assign(string_id id, const uint8_t* bytes, uint16_t length);
// A string of `length` zero bytes.
bool area_try_reserve(string_id id, uint16_t length);
// A copy of `length` bytes of another string, from `offset` on.
bool area_try_copy(string_id destination, string_id source, uint16_t offset, uint16_t length);
bool area_try_append(string_id id, const uint8_t* bytes, uint16_t length);
// Appends `length` bytes of another string, from `offset` on.
bool area_try_append_from(string_id id, string_id source, uint16_t offset, uint16_t length);
bool area_try_append_byte(string_id id, uint8_t byte);

// Makes the string empty and gives its space back.
void area_release(string_id id);
// Moves a string to another owner, which must be empty; the source becomes
// empty.  Nothing is copied.
void area_move(string_id destination, string_id source);
// The strings of positions first to last (first <= last) move together one
// position toward the end: the position after last must be empty, and first
// becomes empty.  toward_start is the mirror: the position before first must
// be empty, and last becomes empty.  The effect is that of area_move on each
// in turn; the cost is one move of their descriptors.
void area_shift_toward_end(int16_t first, int16_t last);
void area_shift_toward_start(int16_t first, int16_t last);
// area_shift_toward_end(first, last) where every position after last is
// empty (the list's end): the same effect, at the cost of moving the fewer
// of positions first to last and positions 0 to first - 1.  Nothing when
// first > last.
void area_open_position(int16_t first, int16_t last);

// The list's room: reserved positions, not counting position 0.  Shrinking
// requires the dropped positions to be empty; it always succeeds.
uint16_t area_room();
bool area_try_set_room(uint16_t positions);

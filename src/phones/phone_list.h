// The phone list: the run's ordered list of phone strings, positions counted
// from 1, kept in the data area.
//
// Order: strings compare byte by byte as unsigned values; at the first
// difference the smaller byte decides; a string that is a prefix of the
// other is the lesser.  No case folding, no trimming, no numeric reading.
// Null values: the empty string, exactly 12 blanks, exactly 12 NUL bytes.
//
// No operation returns an error: when the room or a copy does not fit in the
// data area the run ends with "Out of string space" (creation: "Out of
// memory").
#pragma once

#include <cstdint>

#include "phones/data_area.h"

// Negative, zero or positive as a is less than, equal to or greater than b.
int compare_phones(bytes_view a, bytes_view b);
bool is_null_value(bytes_view entry);

// An empty list with room for ten entries.
void create_phone_list();

// A copy of the string `text` becomes the last entry.
void append(string_id text);
// A copy of the string `phone` goes before the first entry greater than it,
// counting from position 1, or after the last entry when none is.  Nothing
// is assumed about the order of the list: in a list out of order the phone
// still goes before the first greater entry, wherever that stands.  When the
// entry just before that place equals the phone, nothing is inserted (the
// copy would only be removed again as a duplicate).
void insert_ordered(string_id phone);

// Gathering.  While the list is in order, the night's phones need not be
// inserted one by one: gathered outside the data area, sorted and merged in
// at once, they give the list, the room and the string space that
// insert_ordered of each in turn gives.  In a list in order insert_ordered
// leaves out exactly the phones already listed or met earlier in the night,
// and the merge does the same.  A phone is gathered only while it is certain
// to fit even if every phone gathered so far were inserted, so a night that
// runs out of string space does so at the very phone, and with the very
// request, where insert_ordered of each would: a phone the bound refuses
// goes the way of insert_ordered, on the list as merged so far.
//
// The phones are kept by the platform (dos::gather_put), at most
// `phones` of them between two merges; create_phone_list allows as many as
// the platform has room for, 0 leaves every phone to insert_ordered.
void limit_gathering(uint16_t phones);
// Gathers the 12 bytes of `phone` (they may lie in the data area) and
// returns true when the list is in order and the phone fits as said above.
// Returns false otherwise, having first merged what was gathered: the
// caller then copies the phone into a string of the run and calls
// insert_ordered, as for every phone when nothing is gathered.  The bound
// counts that copy (a 12-byte string) as the walk makes it.
bool gather_phone(const uint8_t* phone);
// Merges the gathered phones into the list.  Nothing can run out there.
void merge_gathered();

// Runs of equal neighbouring entries shrink to one entry.
void remove_duplicates();
// Every null value is removed; then equal entries that a null kept apart
// shrink to one, so that no two neighbours are equal.
void remove_null_values();

int16_t entry_count();
// The entry at position 1 to entry_count(); valid as area_view.
bytes_view entry_at(int16_t position);

// PHONES.DAT, the add-on's phone list: addon_dir + "phones.dat".
//
// Format: lines of 8-bit bytes, no header, trailer or end-of-file mark, no
// character-set conversion.
//
// As written: each entry's bytes exactly as they stand, then CR LF (0Dh 0Ah).
// n entries give exactly those bytes; an empty list gives a file of 0 bytes.
//
// As read, byte by byte:
//   - 00h is dropped wherever it stands;
//   - 1Ah ends the data: nothing at or after it is read;
//   - CR ends a line and is not stored; an LF right after it belongs to the
//     line end;
//   - LF does not end a line: it is stored, and so is a CR that comes
//     directly after a stored LF (or after a run of them);
//   - a last line without a line end is a line; a file ending in CR LF gives
//     no extra empty line; an empty line inside the file is an empty entry.
// A line has no length limit of its own beyond the data area.
#pragma once

#include "phones/data_area.h"

// Sets current_file_name to addon_dir + "phones.dat" and opens it for
// reading (read access, compatibility sharing; nothing is ever created).
// Returns false, having appended nothing, when the open fails; otherwise
// appends every line to the phone list in file order, closes the file and
// returns true.  A failure after the open ends the run.
bool load_phone_file(string_id addon_dir);

// Opens addon_dir + "phones.dat" for writing in place (created first, empty,
// when missing) and writes the phone list to it, one line per entry, through
// a 512-byte buffer.  The file stays open: the end-of-run close writes out
// the last block and puts the new content in place.  Every failure ends the
// run.
void write_phone_file(string_id addon_dir);

// The end-of-run close (see files/open_files.h).
void close_phone_file();
void abandon_phone_file();

// USERS.DAT, the BBS user file: node1_dir + "mwork\users.dat".
//
// No header, no trailer: a sequence of 256-byte records; record n (from 1)
// starts at byte (n - 1) * 256.  The length need not be a multiple of 256.
// Of each record only two fields are read, and neither is validated:
//
//   offset  size  field
//        0    78  (not interpreted)
//       78    13  phone: fixed-width text; bytes 78 to 89 are the phone,
//                 byte 90 is ignored
//       91    42  (not interpreted)
//      133     2  security level: signed 16-bit, low byte first
//      135   121  (not interpreted)
//
// The file belongs to the BBS, whose nodes may hold it open and write to it
// during the run: it is opened with the sharing mode deny-none, nothing is
// locked, and it is never written.
#pragma once

#include <cstdint>

#include "phones/data_area.h"

inline constexpr uint16_t user_record_size = 256;
inline constexpr uint16_t user_phone_offset = 78;
inline constexpr uint16_t user_phone_length = 12;
inline constexpr uint16_t user_level_offset = 133;
static_assert(user_phone_offset + user_phone_length + 1 <= user_level_offset);
static_assert(user_level_offset + 2 <= user_record_size);

// Sets current_file_name and opens the file: read-write, else write-only,
// else read-only, all deny-none; a missing file in an existing directory is
// created empty first.  Returns false when it cannot be opened (or on DOS 2).
bool open_user_file(string_id node1_dir);

// Walks the records from the first and inserts the phone of every record
// whose security level is at least min_security_level into the phone list,
// except a phone holding 1Ah, CR or LF, which PHONES.DAT's next load would
// not read back as one entry.  While the list is in order the phones are
// gathered and merged in at once (gather_phone), with the same outcome.
// The read that meets the end of the file counts as a record, zero-padded,
// so a file of L bytes gives L / 256 + 1 records.  More than 32,767 records
// end the run with "Bad record number".  The file stays open.
void merge_user_phones(int16_t min_security_level);

void close_user_file();

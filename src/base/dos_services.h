// The DOS services the program is written against.
//
// The portable core reaches the outside world only through these functions.
// Each one stands for one DOS call (named beside it) and keeps its semantics:
// DOS names, DOS handles, DOS error codes.  On DOS a thin layer over INT 21h
// provides them; on a POSIX host src/platform/posix/ and on Windows
// src/platform/win32/ give the same behaviour on the host's file system,
// with what the two have in common in src/platform/shared/.  Nothing here
// ever prompts, retries or throws.
#pragma once

#include <cstdint>

namespace dos {

// Error codes, as DOS returns them in AX after a failed call and as the
// extended error (59h) reports them.
inline constexpr uint16_t error_invalid_function = 0x01;   // a seek method or read_block count refused
inline constexpr uint16_t error_file_not_found = 0x02;
inline constexpr uint16_t error_path_not_found = 0x03;
inline constexpr uint16_t error_too_many_open_files = 0x04;
inline constexpr uint16_t error_access_denied = 0x05;
inline constexpr uint16_t error_invalid_handle = 0x06;
inline constexpr uint16_t error_invalid_access = 0x0C;
inline constexpr uint16_t error_sharing_violation = 0x20;
inline constexpr uint16_t error_lock_violation = 0x21;
inline constexpr uint16_t error_disk_full = 0x27;          // no room for a replacement or its commit
inline constexpr uint16_t error_file_exists = 0x50;        // create_new_file: the name is taken
inline constexpr uint16_t error_cannot_make = 0x52;        // no free directory entry
inline constexpr uint16_t error_fail_on_int24 = 0x53;      // a critical error was failed

// Open modes for open_file (3Dh): access in bits 0-2, sharing in bits 4-6.
inline constexpr uint8_t access_read = 0x00;
inline constexpr uint8_t access_write = 0x01;
inline constexpr uint8_t access_read_write = 0x02;
inline constexpr uint8_t share_compatibility = 0x00;
inline constexpr uint8_t share_deny_none = 0x40;

// Seek methods for seek_file (42h).  The core moves only from the start,
// and the hosts refuse any other method with error 01h (invalid function);
// the DOS platform moves from the end for its own room check.
inline constexpr uint8_t seek_from_start = 0;
inline constexpr uint8_t seek_from_end = 2;

// Standard handles.
inline constexpr uint16_t stdin_handle = 0;
inline constexpr uint16_t stdout_handle = 1;

// Device information bits (4400h, DX).
inline constexpr uint16_t device_is_character_device = 0x0080;
inline constexpr uint16_t device_is_console_input = 0x0001;
inline constexpr uint16_t device_is_console_output = 0x0002;
// The device information the hosts give, as DOS gives it: the console
// (input and output), another character device such as NUL, and a file
// (or pipe) on drive C.
inline constexpr uint16_t device_information_console = 0x80D3;
inline constexpr uint16_t device_information_other_device = 0x8084;
inline constexpr uint16_t device_information_file = 0x0002;

// The outcome of a call: error 0 means success (carry clear) and value holds
// what the call returns (a handle, a byte count, a file position); otherwise
// error holds the DOS error code (carry set) and value is 0.
struct result {
    uint16_t error;
    uint32_t value;

    constexpr bool ok() const { return error == 0; }
};

// Files.  A name is a DOS path of `length` bytes (no terminator needed):
// backslash or slash separated, relative to the current directory unless it
// starts with a separator, matched without regard to case.

// 3Dh: open an existing file.  Returns the handle.
result open_file(const char* name, uint16_t length, uint8_t mode);
// 5Bh: create a file only if none has that name, and open it for reading
// and writing; attribute 0 is a normal file.  Returns the handle.  An
// existing file is left alone and the call fails with error_file_exists.
// (DOS 2 has no 5Bh: the DOS platform makes it 3Ch there, which would cut
// an existing file, and keeps that call to itself.)
result create_new_file(const char* name, uint16_t length, uint16_t attribute);
// 3Eh: close a handle.  For a handle given by begin_replace this commits the
// replacement.
result close_file(uint16_t handle);
// 3Fh: read up to count bytes.  Returns the number read; 0 at the end.
result read_file(uint16_t handle, void* buffer, uint16_t count);
// 40h: write count bytes at the current position.  Returns the number
// written; fewer than count means the disk is full.  A count of 0 cuts the
// file off at the current position.
result write_file(uint16_t handle, const void* buffer, uint16_t count);
// 42h: move the file pointer (see the seek methods above).  Returns the
// new position.
result seek_file(uint16_t handle, int32_t offset, uint8_t method);
// 59h: the extended error code of the last failed call.
uint16_t extended_error();

// Large reads into a buffer of the platform's own, outside the program's
// data (on DOS a segment of its own), from which the program copies what it
// needs.  block_buffer_size is its size in bytes, a multiple of 256; 0 when
// the platform has none.  read_block is 3Fh into the buffer's start, count
// at most the buffer's size (a larger count fails with error 01h, invalid
// function); it may fail where reads of smaller parts of
// the same region would not (on DOS, when another process has locked any
// of it), and a failed one leaves the file pointer where it was, as a
// failed 3Fh does.  copy_from_block copies bytes the last read_block
// delivered, until a replacement begins (begin_replace): a platform may
// keep the new content in the buffer until its commit.
uint16_t block_buffer_size();
result read_block(uint16_t handle, uint16_t count);
void copy_from_block(uint16_t offset, void* destination, uint16_t count);

// Room for the night's phones outside the program's data, so that the walk
// can gather them and put them in order at once: gather_capacity() phones
// of 12 bytes, 0 where the platform has no room to give (every phone is
// then inserted on its own).  gather_put stores phone `index` (below the
// capacity); gather_get fetches it as it stands: as put, or once
// gather_sort has put phones 0 to count - 1 in ascending order of their
// bytes (unsigned), in that order, until the next gather_put.
uint16_t gather_capacity();
void gather_put(uint16_t index, const uint8_t* phone);
void gather_sort(uint16_t count);
void gather_get(uint16_t index, uint8_t* phone);

// Replacing a file's whole content without ever leaving it damaged.
// begin_replace takes a handle just opened for writing on the file to be
// rewritten, and the exact size of the new content, and returns the handle
// to write the new content to; it may be the same handle (the rewrite then
// happens in place, as on DOS).  It fails with error_disk_full when the
// platform can tell that the new content will not fit.  Closing that
// handle with close_file puts the new content in place; discard_replace
// closes it instead and leaves the file as it was wherever the platform can.
// Both handles are closed by either; the original handle must not be used
// again after begin_replace succeeds.
result begin_replace(uint16_t handle, uint32_t new_size);
void discard_replace(uint16_t handle);

// Critical errors (INT 24h).  The handler installed for the whole run never
// asks the user: it fails the operation, which then reports an error (often
// error_fail_on_int24), and records the condition here.
struct critical_error {
    bool occurred;
    uint8_t code;  // the INT 24h error code (low byte of DI)
};
inline constexpr uint8_t critical_write_protected = 0x00;
inline constexpr uint8_t critical_unknown_unit = 0x01;
inline constexpr uint8_t critical_drive_not_ready = 0x02;
inline constexpr uint8_t critical_unknown_media = 0x07;
inline constexpr uint8_t critical_write_fault = 0x0A;
inline constexpr uint8_t critical_general_failure = 0x0C;
// Returns the condition recorded since the last call, and clears it.
critical_error take_critical_error();

// After a report that concerns a file: where the platform keeps an account
// of the last failed file service (a host), one line on standard error that
// names the file as the host found it and the host's reason; nothing when
// that service did not fail, and nothing on DOS, whose output is all the
// program's own.
void report_file_trouble();

// Console and process.

// 4400h: device information of a handle (DX), or 0 when the call fails.
uint16_t device_information(uint16_t handle);
// 06h: write one character to standard output, redirected or not.
void direct_console_output(uint8_t character);
// Screen output at the cursor (video BIOS), used when standard output is the
// console.  screen_new_line moves to the first column of the next row.
void screen_write(const uint8_t* text, uint16_t length);
void screen_new_line();
// 0Ch: discard the keys typed ahead, then perform `function`: 07h waits for
// one key without echo (returned), 00h does nothing more (returns 0).
uint8_t flush_keyboard(uint8_t function);
// 33h: the extended Ctrl-Break checking setting.
bool get_break_checking();
void set_break_checking(bool on);
// 30h: the major version number of DOS.
uint8_t version_major();
// 4Ch: end the process with an exit code.
[[noreturn]] void terminate(uint8_t exit_code);

}  // namespace dos

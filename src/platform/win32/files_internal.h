// What the parts of the Win32 file services share (dos_files_*.cpp): the
// handle table, the mapping of Windows errors to DOS errors, the guard of
// the console control handler, and the calls one part makes into another.
// Beside them, the host code all hosts share (platform/shared/host_files.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/dos_services.h"
#include "platform/shared/host_files.h"
#include "platform/win32/dos_names.h"

namespace dos::win32 {

using namespace shared;

struct handle_entry : handle_state {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool disk = false;          // reads may then be repeated until they fill up
    std::wstring path;          // the name as walked, through no reparse point
    held_directories held;      // path's directories, held while the file is open
    // A replacement (replacing): h is the fresh file, which close_file moves
    // over real_path after giving it the old file's attributes.
    std::wstring fresh_path;
    std::wstring real_path;
    DWORD attributes = 0;
    FILETIME created{};
    // A rewrite in place (in_place): the file was `old_size` bytes and is
    // reserved to at least new_size; `started` once its first write has
    // found no node's lock, `written` once bytes of the new list went into
    // it.
    uint64_t old_size = 0;
    bool started = false;
    bool written = false;
};

// ---- The handle table and Windows errors (dos_files_handles.cpp) ----

handle_table<handle_entry>& handles();
inline handle_entry* entry_of(uint16_t handle) { return open_entry(handles(), handle); }
inline void release(uint16_t handle) { handles()[handle] = handle_entry{}; }

bool is_full_disk(DWORD error);
result fail_windows(DWORD error, step during);
result fail_last(step during);
// Windows' reason for an error, noted for the line after a report.
void note_windows_error(DWORD error);
// A write that stored less than it was given and said nothing: a full disk.
inline constexpr char short_write[] = "a write stored less than it was given (the disk is full)";
// A full disk, the error Windows gave for it noted.
result fail_full_disk(DWORD error);
// The start of a service: on the file open as `handle`, or on a DOS name.
void start_service(uint16_t handle);
void start_service(const char* name, uint16_t length);
// A \\?\ path as a user writes it, in WTF-8, for the line after a report.
std::string shown_path(const std::wstring& path);

// ---- Opens (dos_files_opens.cpp) ----

// Only disk files are files to DOS here.
result check_opened(HANDLE h, bool writing);

// ---- Console events held (dos_files_events.cpp) ----

// Taken by the main thread while a fresh file is in a state the control
// handler must not end the process in; and by the control handler, which
// then never lets it go, unless the commit has begun (`committing`: from
// the commit's start, a rewrite in place from its reservation, until the
// run ends or the commit fails with the old list still in place).  Then the
// handler only marks the event in `interrupted`, which the commit reads
// while it may still give up with the old list, and the run ends as the
// commit decides.
void lock();
void unlock();
struct locked {
    locked() { lock(); }
    ~locked() { unlock(); }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;
};
extern volatile LONG interrupted;
extern bool committing;
bool was_interrupted();

// The fresh files of pending replacements, for the control handler: the
// table itself is the main thread's, but its entries change only under
// `guard`.
void arm(uint16_t handle, HANDLE h, const std::wstring& path);
void disarm(uint16_t handle);
// From the commit's close on, the control handler finds the fresh file by
// its name alone.
void forget_fresh_handle(uint16_t handle);
// A console event came while the commit could still give up: the fresh
// file goes, PHONES.DAT stays as it was, and the run ends as interrupted.
[[noreturn]] void give_up_interrupted(uint16_t handle, const std::wstring& fresh_path);

// ---- What a move would lose (dos_files_keep.cpp) ----

bool keeps_access(HANDLE old_file, HANDLE fresh);
void take_final_name(handle_entry& entry);
result only_alike_names(HANDLE h, const std::wstring& path);
enum class deletable { yes, no, failed };
deletable may_be_deleted(const std::wstring& path);
// A reader that opens and closes PHONES.DAT in a loop holds up the move
// now and then; a node that keeps it open holds it up for good, and the
// rewrite then goes in place after all.  Two seconds tell them apart.
inline constexpr int move_attempts = 100;
inline constexpr DWORD move_retry_milliseconds = 20;

// ---- The rewrite in place (dos_files_in_place.cpp) ----

result set_end(HANDLE h, uint64_t size);
result no_node_locks(HANDLE h);
result begin_in_place(uint16_t handle, handle_entry& entry, uint64_t old_size, uint32_t new_size);
result finish_in_place(uint16_t handle);
result copy_in_place(handle_entry& entry, bool* touched);

// ---- The rewrite (dos_files_rewrite.cpp) ----

result commit(uint16_t handle);

}  // namespace dos::win32

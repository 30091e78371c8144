// The DOS file services over the Win32 API.
//
// DOS handles are kept in a table of 20, as DOS's default per process: 0, 1
// and 2 are the process's standard handles, 3 and 4 (AUX and PRN on DOS)
// are never open, and a new file takes the lowest free handle from 5 on.
// Windows' own error codes 2 to 6, 32, 33 and 80 are DOS's; the others are
// turned into the code DOS gives for the same condition, and a device
// failure into a failed critical error, never a question.
#include "base/dos_services.h"
#include "platform/win32/dos_files.h"
#include "platform/win32/dos_names.h"
#include "platform/win32/dos_process.h"
#include "platform/win32/room.h"
#include "platform/win32/win32_calls.h"


#include <array>
#include <cstring>
#include <string>

namespace dos {
namespace {

constexpr uint16_t handle_count = 20;
constexpr uint16_t first_file_handle = 5;
constexpr uint16_t error_invalid_function = 0x01;
constexpr uint8_t access_mask = 0x07;
constexpr uint8_t share_mask = 0x70;
constexpr uint8_t share_deny_all = 0x10;
constexpr uint8_t share_deny_write = 0x20;
constexpr uint8_t share_deny_read = 0x30;
constexpr uint8_t access_unknown = 0xFF;
constexpr int fresh_name_attempts = 1000;
// A reader that opens and closes PHONES.DAT in a loop holds up the move
// now and then; a node that keeps it open holds it up for good, and the
// rewrite then goes in place after all.  Two seconds tell them apart.
constexpr int move_attempts = 100;
constexpr DWORD move_retry_milliseconds = 20;
constexpr DWORD copy_chunk = 65536;

struct handle_entry {
    bool open = false;
    HANDLE h = INVALID_HANDLE_VALUE;
    uint8_t access = access_unknown;
    bool disk = false;          // reads may then be repeated until they fill up
    std::wstring path;          // the name as opened, for begin_replace
    // A failed read_block could not put the file pointer back: reads fail
    // until a seek puts it somewhere known.
    bool position_lost = false;
    // A replacement: h is the fresh file, which close_file moves over
    // real_path after giving it the old file's attributes.
    bool replacing = false;
    std::wstring fresh_path;
    std::wstring real_path;
    DWORD attributes = 0;
    FILETIME created{};
    uint32_t new_size = 0;
    // A rewrite in place: the file was `old_size` bytes and is reserved to
    // at least new_size; `started` once its first write has found no
    // node's lock, `written` once bytes of the new list went into it.
    bool in_place = false;
    uint64_t old_size = 0;
    bool started = false;
    bool written = false;
};

std::array<handle_entry, handle_count> table;
bool table_ready = false;

// Taken by the main thread while a fresh file is in a state the control
// handler must not end the process in; and by the control handler, which
// then never lets it go, unless the commit has begun (`committing`: from
// the commit's start, a rewrite in place from its reservation, until the
// run ends or the commit fails with the old list still in place).  Then the
// handler only marks the event in `interrupted`, which the commit reads
// while it may still give up with the old list, and the run ends as the
// commit decides.
CRITICAL_SECTION guard;
INIT_ONCE guard_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK make_guard(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&guard);
    return TRUE;
}

void lock() {
    InitOnceExecuteOnce(&guard_once, make_guard, nullptr, nullptr);
    EnterCriticalSection(&guard);
}

void unlock() { LeaveCriticalSection(&guard); }

volatile LONG interrupted = 0;
bool committing = false;

bool was_interrupted() { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

struct locked {
    locked() { lock(); }
    ~locked() { unlock(); }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;
};

std::array<handle_entry, handle_count>& handles() {
    if (!table_ready) {
        const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (uint16_t i = 0; i < 3; ++i) {
            table[i].open = true;
            table[i].h = GetStdHandle(standard[i]);
            table[i].disk = table[i].h != nullptr && table[i].h != INVALID_HANDLE_VALUE &&
                            GetFileType(table[i].h) == FILE_TYPE_DISK;
        }
        table_ready = true;
    }
    return table;
}

uint16_t last_error = 0;
critical_error recorded_critical = {false, 0};

handle_entry* entry_of(uint16_t handle) {
    if (handle >= handle_count || !handles()[handle].open) return nullptr;
    return &handles()[handle];
}

int free_handle() {
    for (uint16_t h = first_file_handle; h < handle_count; ++h) {
        if (!handles()[h].open) return h;
    }
    return -1;
}

bool is_standard(uint16_t handle) { return handle < 3; }

result success(uint32_t value) { return {0, value}; }

result fail(uint16_t error, uint16_t extended) {
    last_error = extended;
    return {error, 0};
}

result fail(uint16_t error) { return fail(error, error); }

result fail_critically(uint8_t code) {
    recorded_critical = {true, code};
    return fail(error_fail_on_int24);
}

enum class step { open, create, transfer, close };

bool is_full_disk(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

result fail_windows(DWORD error, step during) {
    const bool naming = during == step::open || during == step::create;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        if (during == step::open) return fail(error_file_not_found);
        return fail(naming ? error_path_not_found : error_access_denied);
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return fail(naming ? error_path_not_found : error_access_denied);
    case ERROR_TOO_MANY_OPEN_FILES:
        return fail(error_too_many_open_files);
    case ERROR_INVALID_HANDLE:
        return fail(error_invalid_handle);
    case ERROR_SHARING_VIOLATION:
        return fail(error_access_denied, error_sharing_violation);
    case ERROR_LOCK_VIOLATION:
        return fail(error_access_denied, error_lock_violation);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return fail(error_file_exists);
    case ERROR_CANNOT_MAKE:
        return fail(error_access_denied, error_cannot_make);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        if (during == step::close) return fail(error_disk_full);
        return fail(error_access_denied, error_cannot_make);
    case ERROR_WRITE_PROTECT:
        return fail_critically(critical_write_protected);
    case ERROR_NOT_READY:
        return fail_critically(critical_drive_not_ready);
    case ERROR_DEV_NOT_EXIST:
        return fail_critically(critical_unknown_unit);
    case ERROR_WRITE_FAULT:
        return fail_critically(critical_write_fault);
    case ERROR_WRONG_DISK:
    case ERROR_NOT_DOS_DISK:
    case ERROR_UNRECOGNIZED_MEDIA:
        return fail_critically(critical_unknown_media);
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
        return fail_critically(critical_general_failure);
    default:
        return fail(error_access_denied);
    }
}

result fail_last(step during) { return fail_windows(GetLastError(), during); }

result fail_mapping(const win32::host_name& host) {
    if (host.device) return fail(error_access_denied);
    return fail(host.error);
}

// DOS with SHARE lets compatibility-mode opens of any process meet, and a
// deny mode lets in what it does not deny.  Windows has no compatibility
// mode: it shares reading and writing, as deny-none does.
DWORD share_flags(uint8_t sharing) {
    switch (sharing) {
    case share_deny_all: return 0;
    case share_deny_write: return FILE_SHARE_READ;
    case share_deny_read: return FILE_SHARE_WRITE;
    default: return FILE_SHARE_READ | FILE_SHARE_WRITE;
    }
}

DWORD access_flags(uint8_t access) {
    if (access == access_read) return GENERIC_READ;
    if (access == access_write) return GENERIC_WRITE;
    return GENERIC_READ | GENERIC_WRITE;
}

// Only disk files are files to DOS here: a device (NUL, CON, COM1, a pipe)
// is refused like a directory.  The read-only attribute refuses a write
// open whoever runs the program; Windows says so itself, but a host below
// it (wine run by root) may not.
result check_opened(HANDLE h, bool writing) {
    SetLastError(NO_ERROR);
    const DWORD type = w32::GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail_last(step::transfer);
    if (type != FILE_TYPE_DISK) return fail(error_access_denied);
    BY_HANDLE_FILE_INFORMATION info;
    if (!w32::GetFileInformationByHandle(h, &info)) return fail_last(step::transfer);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(error_access_denied);
    if (writing && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) return fail(error_access_denied);
    return success(0);
}

result adopt(int handle, HANDLE h, uint8_t access, std::wstring path) {
    handle_entry& entry = handles()[static_cast<std::size_t>(handle)];
    entry = handle_entry{};
    entry.open = true;
    entry.h = h;
    entry.access = access;
    entry.disk = true;
    entry.path = std::move(path);
    return success(static_cast<uint32_t>(handle));
}

void release(uint16_t handle) { handles()[handle] = handle_entry{}; }

DWORD create_attributes(uint16_t attribute) {
    DWORD flags = attribute & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE);
    return flags != 0 ? flags : FILE_ATTRIBUTE_NORMAL;
}

// 3Ch, and with only_new 5Bh.  An existing file is opened and checked before
// it is cut: a create over it would cut a read-only file when the host does
// not refuse it, and refuses a hidden one on Windows.
result create(const char* name, uint16_t length, uint16_t attribute, bool only_new) {
    const int handle = free_handle();
    if (handle < 0) return fail(error_too_many_open_files);
    win32::host_name host = win32::map_dos_name(name, length);
    if (host.error != 0 || host.device) return fail_mapping(host);
    const wchar_t* path = host.path.c_str();
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = w32::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share, CREATE_NEW, create_attributes(attribute));
    bool created = h != INVALID_HANDLE_VALUE;
    if (!created) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return fail_windows(error, step::create);
        if (only_new) return fail(error_file_exists);
        h = w32::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (h == INVALID_HANDLE_VALUE) return fail_last(step::create);
    }
    if (const result checked = check_opened(h, !created); !checked.ok()) {
        w32::CloseHandle(h);
        return checked;
    }
    if (!created && !w32::SetEndOfFile(h)) {
        const DWORD error = GetLastError();
        w32::CloseHandle(h);
        return fail_windows(error, step::create);
    }
    return adopt(handle, h, access_read_write, std::move(host.path));
}

// ---- The rewrite ----

// The fresh files of pending replacements, for the control handler: the
// table itself is the main thread's, but its entries change only under
// `guard`.
struct pending_fresh {
    bool armed;
    HANDLE h;
    std::wstring path;
};
std::array<pending_fresh, handle_count> pending;

void arm(uint16_t handle, HANDLE h, const std::wstring& path) { pending[handle] = {true, h, path}; }

void disarm(uint16_t handle) { pending[handle] = {false, INVALID_HANDLE_VALUE, {}}; }

// What Windows' own handler ends a console program with on Ctrl-C.
constexpr DWORD exit_interrupted = 0xC000013A;

// A console event came while the commit could still give up: the fresh
// file goes, PHONES.DAT stays as it was, and the run ends as interrupted.
[[noreturn]] void give_up_interrupted(uint16_t handle, const std::wstring& fresh_path) {
    lock();
    w32::DeleteFileW(fresh_path.c_str());
    disarm(handle);
    restore_console_for_exit();
    ExitProcess(exit_interrupted);
}

// Whether the drive can take new_size bytes in place of the file open on
// h: only the whole clusters the file holds come free for it.  A drive that
// cannot tell leaves it to the reservation.
result room_for(HANDLE h, const std::wstring& directory, uint64_t new_size) {
    ULARGE_INTEGER free_to_caller;
    if (!w32::GetDiskFreeSpaceExW(directory.c_str(), &free_to_caller)) return success(0);
    FILE_STANDARD_INFO standard{};
    if (!w32::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return fail_last(step::transfer);
    uint64_t cluster = 0;
    DWORD sectors_per_cluster, bytes_per_sector;
    std::wstring root = directory;
    if (w32::GetVolumePathNameW(directory.c_str(), root.data(), static_cast<DWORD>(root.size() + 1))) {
        root.resize(wcslen(root.c_str()));
        if (w32::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector))
            cluster = uint64_t{sectors_per_cluster} * bytes_per_sector;
    }
    if (!win32::fits_in_place(static_cast<uint64_t>(standard.AllocationSize.QuadPart), new_size, cluster,
                              free_to_caller.QuadPart))
        return fail(error_disk_full);
    return success(0);
}

// The file's end set where `size` says, in one call that leaves the file
// pointer alone: a reservation taken back needs nothing else to succeed.
result set_end(HANDLE h, uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!w32::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
        const DWORD error = GetLastError();
        return is_full_disk(error) ? fail(error_disk_full) : fail_windows(error, step::close);
    }
    return success(0);
}

// Before a byte of the old list changes: the room is checked, then taken,
// the file extended to the new size (which on NTFS allocates its clusters,
// so that no write can fail for want of them; wine's sparse files reserve
// nothing, and there the check is what holds).  A failure leaves the file
// as it was.
result reserve(HANDLE h, const std::wstring& directory, uint64_t old_size, uint64_t new_size) {
    if (const result room = room_for(h, directory, new_size); !room.ok()) return room;
    if (new_size > old_size) {
        if (const result extended = set_end(h, new_size); !extended.ok()) {
            set_end(h, old_size);
            return extended;
        }
    }
    return success(0);
}

// Whether no node holds a byte-range lock on the file: a lock of our own
// over all of it, taken at once or not at all, then let go.  Windows lets
// no write into a region another process has locked, and wine, which lets
// it, still refuses the lock.
result no_node_locks(HANDLE h) {
    OVERLAPPED whole{};
    if (!w32::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, &whole)) {
        const DWORD error = GetLastError();
        // As DOS reports a write into a locked region: a critical error whose
        // extended error is the lock violation.
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION || error == ERROR_IO_PENDING) {
            last_error = error_lock_violation;
            recorded_critical = {true, critical_general_failure};
            return {error_fail_on_int24, 0};
        }
        return fail_windows(error, step::transfer);
    }
    OVERLAPPED again{};
    if (!w32::UnlockFileEx(h, &again)) return fail_last(step::transfer);
    return success(0);
}

// The owner and access list a file has, or none when they cannot be read
// (a file system without them); the caller frees it with LocalFree.
PSECURITY_DESCRIPTOR security_of(HANDLE h, PSID* owner, PACL* dacl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (w32::GetSecurityInfo(h, owner, dacl, &descriptor) != ERROR_SUCCESS) return nullptr;
    return descriptor;
}

bool same_access_list(PACL a, PACL b) {
    if (!a || !b) return a == b;
    if (a->AceCount != b->AceCount) return false;
    for (DWORD i = 0; i < a->AceCount; ++i) {
        void* x = nullptr;
        void* y = nullptr;
        if (!GetAce(a, i, &x) || !GetAce(b, i, &y)) return false;
        const WORD size = static_cast<ACE_HEADER*>(x)->AceSize;
        if (size != static_cast<ACE_HEADER*>(y)->AceSize || memcmp(x, y, size) != 0) return false;
    }
    return true;
}

// Whether the fresh file got the owner and access the old one has: both
// inherit their access list from the directory on Windows, and both follow
// the file mode under wine; a list set on the old file itself, or another
// owner (the BBS's account, the task running as SYSTEM), would be lost by
// the move.
bool keeps_access(HANDLE old_file, HANDLE fresh) {
    PSID old_owner = nullptr;
    PSID fresh_owner = nullptr;
    PACL old_dacl = nullptr;
    PACL fresh_dacl = nullptr;
    PSECURITY_DESCRIPTOR old_descriptor = security_of(old_file, &old_owner, &old_dacl);
    PSECURITY_DESCRIPTOR fresh_descriptor = security_of(fresh, &fresh_owner, &fresh_dacl);
    // Neither has any (FAT): nothing to lose.
    if (!old_descriptor && !fresh_descriptor) return true;
    bool same = old_descriptor && fresh_descriptor && same_access_list(old_dacl, fresh_dacl) &&
                (old_owner == nullptr ? fresh_owner == nullptr
                                      : fresh_owner != nullptr && EqualSid(old_owner, fresh_owner));
    SECURITY_DESCRIPTOR_CONTROL old_control = 0;
    SECURITY_DESCRIPTOR_CONTROL fresh_control = 0;
    DWORD revision = 0;
    if (same && GetSecurityDescriptorControl(old_descriptor, &old_control, &revision) &&
        GetSecurityDescriptorControl(fresh_descriptor, &fresh_control, &revision))
        same = (old_control & SE_DACL_PROTECTED) == (fresh_control & SE_DACL_PROTECTED);
    if (old_descriptor) LocalFree(old_descriptor);
    if (fresh_descriptor) LocalFree(fresh_descriptor);
    return same;
}

// The name of the file a handle is open on, its links resolved: the fresh
// file must lie beside the file itself, not beside a symbolic link to it,
// for the move to replace the file and keep the link.
std::wstring final_name(HANDLE h, const std::wstring& fallback) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = w32::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()));
        if (got == 0) return fallback;
        if (got < name.size()) {
            name.resize(got);
            return name;
        }
        name.assign(got + 1, L'\0');
    }
}

// Whether PHONES.DAT may be deleted, which the move needs: no when a node
// holds it open without sharing deletion and does not let go, or its
// access list refuses deletion.  A node that only reads it now and then
// lets go within moments, and the move must not be given up for it: a
// rewrite in place would show that node part of a list.  Any other failure
// of the probe is the run's failure.
enum class deletable { yes, no, failed };

deletable may_be_deleted(const std::wstring& path) {
    for (int attempt = 0; attempt < move_attempts; ++attempt) {
        if (attempt > 0) w32::Sleep(move_retry_milliseconds);
        HANDLE probe = w32::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (probe != INVALID_HANDLE_VALUE) {
            w32::CloseHandle(probe);
            return deletable::yes;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) return deletable::no;
        if (error != ERROR_SHARING_VIOLATION) return deletable::failed;
    }
    return deletable::no;
}

// In place, as on DOS: the room reserved first.  From then on a console
// event leaves the run's end to this rewrite.
result begin_in_place(uint16_t handle, handle_entry& entry, uint64_t old_size, uint32_t new_size) {
    locked held;
    if (const result reserved = reserve(entry.h, win32::directory_of(entry.path), old_size, new_size);
        !reserved.ok())
        return reserved;
    committing = true;
    entry.in_place = true;
    entry.old_size = old_size;
    entry.new_size = new_size;
    return success(handle);
}

// The end of a rewrite in place: the file cut where the new list ends (the
// old list's tail, or the reservation's), then flushed to the disk.
result finish_in_place(uint16_t handle) {
    const handle_entry entry = handles()[handle];
    release(handle);
    result outcome = success(0);
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    if (!w32::SetFilePointerEx(entry.h, zero, &end, FILE_CURRENT)) outcome = fail_last(step::close);
    if (outcome.ok()) outcome = set_end(entry.h, static_cast<uint64_t>(end.QuadPart));
    if (outcome.ok() && !w32::FlushFileBuffers(entry.h)) outcome = fail_last(step::close);
    if (!w32::CloseHandle(entry.h) && outcome.ok()) outcome = fail_last(step::close);
    return outcome;
}

std::wstring decimal(DWORD value) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

std::wstring fresh_name(const std::wstring& real_path, int attempt) {
    return win32::directory_of(real_path) + L"." + win32::last_component(real_path) + L".dovrik-" +
           decimal(GetCurrentProcessId()) + L"-" + decimal(static_cast<DWORD>(attempt));
}

// The new content goes into PHONES.DAT itself, from the fresh file, when the
// fresh file cannot take its place: a node has it open and does not let go.
// As a rewrite in place: reserved, no node's lock, written, cut, flushed.
// *touched says whether the old list was written over.
result copy_in_place(handle_entry& entry, bool* touched) {
    *touched = false;
    HANDLE target = w32::CreateFileW(entry.real_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (target == INVALID_HANDLE_VALUE) return fail_last(step::open);
    HANDLE source = w32::CreateFileW(entry.fresh_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (source == INVALID_HANDLE_VALUE) {
        const result failed = fail_last(step::open);
        w32::CloseHandle(target);
        return failed;
    }
    result outcome = check_opened(target, true);
    LARGE_INTEGER old_size{};
    if (outcome.ok() && !w32::GetFileSizeEx(target, &old_size)) outcome = fail_last(step::transfer);
    bool reserved = false;
    if (outcome.ok()) {
        outcome = reserve(target, win32::directory_of(entry.real_path), static_cast<uint64_t>(old_size.QuadPart),
                          entry.new_size);
        reserved = outcome.ok();
    }
    if (outcome.ok()) outcome = no_node_locks(target);
    if (outcome.ok()) {
        static char chunk[copy_chunk];
        for (;;) {
            DWORD got = 0;
            if (!w32::ReadFile(source, chunk, copy_chunk, &got)) {
                outcome = fail_last(step::close);
                break;
            }
            if (got == 0) break;
            DWORD put = 0;
            const BOOL wrote = w32::WriteFile(target, chunk, got, &put);
            if (put > 0) *touched = true;
            if (!wrote || put < got) {
                const DWORD error = GetLastError();
                // A write that stores less than it was given: a full disk.
                outcome = wrote || is_full_disk(error) ? fail(error_disk_full) : fail_windows(error, step::close);
                break;
            }
        }
        if (outcome.ok()) outcome = set_end(target, entry.new_size);
        if (outcome.ok() && !w32::FlushFileBuffers(target)) outcome = fail_last(step::close);
    }
    // The reservation given back when the old list is still whole.
    if (!outcome.ok() && reserved && !*touched) set_end(target, static_cast<uint64_t>(old_size.QuadPart));
    w32::CloseHandle(source);
    if (!w32::CloseHandle(target) && outcome.ok()) outcome = fail_last(step::close);
    return outcome;
}

// Puts a replacement in place: the fresh file is flushed, given the old
// file's creation time and attributes, closed and moved over the real file.
// Any failure before the move removes the fresh file and leaves the old one
// as it was.  From its start a console event only marks itself: while the
// move waits for a node it still ends the run with the old list; once the
// new list is in place the run ends as it would have.
result commit(uint16_t handle) {
    handle_entry entry = handles()[handle];
    handles()[handle] = handle_entry{};
    {
        // From the close on, the control handler finds the fresh file by its
        // name alone.
        locked held;
        pending[handle].h = INVALID_HANDLE_VALUE;
        committing = true;
    }
    DWORD error = ERROR_SUCCESS;
    if (!w32::FlushFileBuffers(entry.h)) error = GetLastError();
    if (error == ERROR_SUCCESS && (entry.created.dwLowDateTime | entry.created.dwHighDateTime) != 0)
        w32::SetFileTime(entry.h, &entry.created);
    if (!w32::CloseHandle(entry.h) && error == ERROR_SUCCESS) error = GetLastError();
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (error == ERROR_SUCCESS && (entry.attributes & kept) != 0 &&
        !w32::SetFileAttributesW(entry.fresh_path.c_str(), (entry.attributes & kept) | FILE_ATTRIBUTE_ARCHIVE))
        error = GetLastError();
    result outcome = success(0);
    bool touched = false;
    if (error != ERROR_SUCCESS) {
        outcome = is_full_disk(error) ? fail(error_disk_full) : fail_windows(error, step::close);
    } else {
        for (int attempt = 0; attempt < move_attempts; ++attempt) {
            if (attempt > 0) {
                if (was_interrupted()) give_up_interrupted(handle, entry.fresh_path);
                w32::Sleep(move_retry_milliseconds);
            }
            locked held;
            if (w32::MoveFileExW(entry.fresh_path.c_str(), entry.real_path.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                disarm(handle);
                return success(0);
            }
            error = GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        }
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            if (was_interrupted()) give_up_interrupted(handle, entry.fresh_path);
            outcome = copy_in_place(entry, &touched);
        } else {
            outcome = is_full_disk(error) ? fail(error_disk_full) : fail_windows(error, step::close);
        }
    }
    locked held;
    w32::DeleteFileW(entry.fresh_path.c_str());
    disarm(handle);
    // PHONES.DAT still the old list: a console event may end the run now.
    if (!outcome.ok() && !touched) committing = false;
    return outcome;
}

}  // namespace

result open_file(const char* name, uint16_t length, uint8_t mode) {
    DOVRIK_DOS_SERVICE("open_file", name, length);
    const uint8_t access = mode & access_mask;
    const uint8_t sharing = mode & share_mask;
    if (access > access_read_write || sharing > share_deny_none) return fail(error_invalid_access);
    const int handle = free_handle();
    if (handle < 0) return fail(error_too_many_open_files);
    win32::host_name host = win32::map_dos_name(name, length);
    if (host.error != 0 || host.device) return fail_mapping(host);
    // A compatibility-mode write open is the one the rewrite follows, and
    // begin_replace must be able to tell whether anyone else holds the file
    // without sharing its deletion.
    DWORD share = share_flags(sharing);
    if (sharing == share_compatibility && access != access_read) share |= FILE_SHARE_DELETE;
    HANDLE h = w32::CreateFileW(host.path.c_str(), access_flags(access), share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) return fail_last(step::open);
    if (const result checked = check_opened(h, access != access_read); !checked.ok()) {
        w32::CloseHandle(h);
        return checked;
    }
    return adopt(handle, h, access, std::move(host.path));
}

result create_file(const char* name, uint16_t length, uint16_t attribute) {
    DOVRIK_DOS_SERVICE("create_file", name, length);
    return create(name, length, attribute, false);
}

result create_new_file(const char* name, uint16_t length, uint16_t attribute) {
    DOVRIK_DOS_SERVICE("create_new_file", name, length);
    return create(name, length, attribute, true);
}

result close_file(uint16_t handle) {
    DOVRIK_DOS_SERVICE("close_file", handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (entry->replacing) return commit(handle);
    if (entry->in_place) return finish_in_place(handle);
    const HANDLE h = entry->h;
    const bool standard = is_standard(handle);
    // The standard handles stay open for the console services.
    if (standard) {
        handles()[handle].open = false;
        return success(0);
    }
    const BOOL closed = w32::CloseHandle(h);
    const DWORD error = GetLastError();
    release(handle);
    if (!closed) return fail_windows(error, step::close);
    return success(0);
}

namespace {

result read_bytes(handle_entry* entry, void* buffer, uint16_t count) {
    if (entry->access == access_write) return fail(error_access_denied);
    if (entry->position_lost) return fail_critically(critical_general_failure);
    char* bytes = static_cast<char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        DWORD got = 0;
        if (!w32::ReadFile(entry->h, bytes + total, count - total, &got)) {
            const DWORD error = GetLastError();
            // The writer of a pipe has gone: the end of the data.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
            return fail_windows(error, step::transfer);
        }
        if (got == 0) break;
        total += got;
        // A console or pipe delivers what it has; DOS returns that too.
        if (!entry->disk) break;
    }
    return success(total);
}

}  // namespace

result read_file(uint16_t handle, void* buffer, uint16_t count) {
    DOVRIK_DOS_SERVICE("read_file", handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    return read_bytes(entry, buffer, count);
}

namespace {
// read_block's buffer: 255 records, the most a 16-bit count asks for.
uint8_t block_buffer[65280];
}  // namespace

uint16_t block_buffer_size() { return sizeof block_buffer; }

result read_block(uint16_t handle, uint16_t count) {
    DOVRIK_DOS_SERVICE("read_block", handle);
    if (count > sizeof block_buffer) return fail(error_invalid_function);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    LARGE_INTEGER zero{};
    LARGE_INTEGER start{};
    // Without the block's start the pointer could not be put back: the block
    // is refused before it moves.
    const bool known = entry->disk && !entry->position_lost;
    if (known && !w32::SetFilePointerEx(entry->h, zero, &start, FILE_CURRENT)) return fail_last(step::transfer);
    const result r = read_bytes(entry, block_buffer, count);
    // Refused as a whole, as DOS refuses it (a node's lock on part of the
    // block): the file pointer goes back to the block's start, where the
    // program reads its records one by one.  Should it not go back, no read
    // may deliver bytes from wherever it is.
    if (!r.ok() && known && !w32::SetFilePointerEx(entry->h, start, nullptr, FILE_BEGIN))
        entry->position_lost = true;
    return r;
}

void copy_from_block(uint16_t offset, void* destination, uint16_t count) {
    std::memcpy(destination, block_buffer + offset, count);
}

result write_file(uint16_t handle, const void* buffer, uint16_t count) {
    DOVRIK_DOS_SERVICE("write_file", handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (entry->access == access_read) return fail(error_access_denied);
    if (entry->in_place) {
        // Before the first byte changes: no node may hold a lock on it.  The
        // program's cut before its writes waits for the close, which cuts
        // where the new list ends: cut first, a failure would leave less
        // than either list.
        if (!entry->started) {
            if (const result free = no_node_locks(entry->h); !free.ok()) return free;
            entry->started = true;
        }
        if (count == 0) return success(0);
    }
    if (count == 0) {
        // A device has nothing to cut; a 0-byte WriteFile cuts nothing.
        // Nor has a file that ends here already, and wine may refuse to
        // set its end when the disk is full.
        if (!entry->disk) return success(0);
        LARGE_INTEGER zero{};
        LARGE_INTEGER position{};
        LARGE_INTEGER size{};
        if (w32::SetFilePointerEx(entry->h, zero, &position, FILE_CURRENT) && w32::GetFileSizeEx(entry->h, &size) &&
            position.QuadPart == size.QuadPart)
            return success(0);
        if (!w32::SetEndOfFile(entry->h)) return fail_last(step::transfer);
        return success(0);
    }
    const char* bytes = static_cast<const char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        DWORD put = 0;
        if (!w32::WriteFile(entry->h, bytes + total, count - total, &put)) {
            const DWORD error = GetLastError();
            // A full disk is no error to DOS: the count comes up short.
            if (is_full_disk(error)) break;
            // Nor is a reader of standard output that has gone.
            if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) break;
            return fail_windows(error, step::transfer);
        }
        if (put == 0) break;
        if (entry->in_place) entry->written = true;
        total += put;
    }
    return success(total);
}

result seek_file(uint16_t handle, int32_t offset, uint8_t method) {
    DOVRIK_DOS_SERVICE("seek_file", handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (method > seek_from_end) return fail(error_invalid_function);
    // A console or pipe has no position; DOS reports 0 for a device.
    if (!entry->disk) return success(0);
    LARGE_INTEGER base{};
    LARGE_INTEGER zero{};
    if (method == seek_from_current && !w32::SetFilePointerEx(entry->h, zero, &base, FILE_CURRENT))
        return fail_last(step::transfer);
    if (method == seek_from_end && !w32::SetFilePointerEx(entry->h, zero, &base, FILE_END))
        return fail_last(step::transfer);
    // DOS keeps a 32-bit unsigned pointer: a position before the start wraps
    // round, and the file's next read or write meets the far end.
    const uint32_t position =
        static_cast<uint32_t>(static_cast<uint64_t>(base.QuadPart) + static_cast<uint64_t>(int64_t{offset}));
    LARGE_INTEGER target{};
    target.QuadPart = position;
    if (!w32::SetFilePointerEx(entry->h, target, nullptr, FILE_BEGIN)) return fail_last(step::transfer);
    entry->position_lost = false;
    return success(position);
}

uint16_t extended_error() { return last_error; }

// A fresh file beside PHONES.DAT takes the new content, and the commit moves
// it over the old file.  The old file is rewritten in place, after a check
// of the free space, where a move would lose something: hard links, an
// access list of its own or another owner, or a node that holds it open without sharing its
// deletion (the move would fail).
result begin_replace(uint16_t handle, uint32_t new_size) {
    DOVRIK_DOS_SERVICE("begin_replace", handle);
    handle_entry* entry = entry_of(handle);
    if (!entry || is_standard(handle)) return fail(error_invalid_handle);
    if (entry->replacing || entry->in_place) return success(handle);
    if (!entry->disk) return success(handle);

    BY_HANDLE_FILE_INFORMATION info;
    if (!w32::GetFileInformationByHandle(entry->h, &info)) return fail_last(step::transfer);
    const uint64_t old_size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    FILE_STANDARD_INFO standard{};
    const bool deleted = w32::GetFileInformationByHandleEx(entry->h, FileStandardInfo, &standard, sizeof standard) &&
                         standard.DeletePending;
    const std::wstring real_path = deleted ? entry->path : final_name(entry->h, entry->path);
    if (!deleted) {
        if (info.nNumberOfLinks > 1) {
            return begin_in_place(handle, *entry, old_size, new_size);
        }
        const deletable may = may_be_deleted(real_path);
        if (may == deletable::failed) return fail_last(step::create);
        if (may == deletable::no) return begin_in_place(handle, *entry, old_size, new_size);
    }

    HANDLE fresh = INVALID_HANDLE_VALUE;
    std::wstring fresh_path;
    {
        locked held;
        for (int attempt = 0; attempt < fresh_name_attempts && fresh == INVALID_HANDLE_VALUE; ++attempt) {
            fresh_path = fresh_name(real_path, attempt);
            // Shared for deletion so that the control handler can remove it
            // while the main thread still holds it.
            fresh = w32::CreateFileW(fresh_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
            if (fresh != INVALID_HANDLE_VALUE) {
                arm(handle, fresh, fresh_path);
                break;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) {
                // The directory takes no new file, but the file itself may
                // be written: rewrite it in place, as DOS would.
                return begin_in_place(handle, *entry, old_size, new_size);
            }
            if (is_full_disk(error)) return fail(error_disk_full);
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return fail_windows(error, step::create);
        }
    }
    if (fresh == INVALID_HANDLE_VALUE) return fail(error_access_denied, error_cannot_make);
    if (!deleted && !keeps_access(entry->h, fresh)) {
        locked held;
        w32::DeleteFileW(fresh_path.c_str());
        disarm(handle);
        w32::CloseHandle(fresh);
        return begin_in_place(handle, *entry, old_size, new_size);
    }

    w32::CloseHandle(entry->h);
    entry->h = fresh;
    entry->replacing = true;
    entry->fresh_path = fresh_path;
    entry->real_path = real_path;
    entry->attributes = deleted ? 0 : info.dwFileAttributes;
    entry->created = deleted ? FILETIME{} : info.ftCreationTime;
    entry->new_size = new_size;
    return success(handle);
}

void discard_replace(uint16_t handle) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return;
    if (is_standard(handle)) {
        entry->open = false;
        return;
    }
    const HANDLE h = entry->h;
    if (entry->replacing) {
        locked held;
        w32::DeleteFileW(entry->fresh_path.c_str());
        disarm(handle);
        w32::CloseHandle(h);
    } else if (entry->in_place) {
        // Nothing of the new list written yet: the reservation goes back,
        // and the old list is as it was.
        locked held;
        if (!entry->written) {
            set_end(h, entry->old_size);
            committing = false;
        }
        w32::CloseHandle(h);
    } else {
        w32::CloseHandle(h);
    }
    release(handle);
}

critical_error take_critical_error() {
    const critical_error taken = recorded_critical;
    recorded_critical = {false, 0};
    return taken;
}

}  // namespace dos

void end_process_discarding_replacements(uint32_t exit_code) {
    InterlockedExchange(&dos::interrupted, 1);
    dos::lock();
    if (dos::committing) {
        dos::unlock();
        return;
    }
    for (dos::pending_fresh& fresh : dos::pending) {
        if (!fresh.armed) continue;
        // Deleted now, gone when the main thread's handle closes with the
        // process; the disposition says the same through the handle, should
        // the name have been refused.
        if (!DeleteFileW(fresh.path.c_str())) {
            FILE_DISPOSITION_INFO disposition{TRUE};
            SetFileInformationByHandle(fresh.h, FileDispositionInfo, &disposition, sizeof disposition);
        }
        fresh.armed = false;
    }
    ExitProcess(exit_code);
}

void end_process(uint32_t exit_code) {
    dos::lock();
    ExitProcess(exit_code);
}

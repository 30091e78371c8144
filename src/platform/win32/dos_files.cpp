// The DOS file services over the Win32 API.
//
// DOS handles are kept in a table of 20, as DOS's default per process: 0, 1
// and 2 are the process's standard handles, 3 and 4 (AUX and PRN on DOS)
// are never open, and a new file takes the lowest free handle from 5 on.
// Windows' own error codes 2 to 6, 32, 33 and 80 are DOS's; the others are
// turned into the code DOS gives for the same condition, and a device
// failure into a failed critical error, never a question.
#include "platform/dos_services.h"
#include "platform/win32/dos_files.h"
#include "platform/win32/dos_names.h"

#include <windows.h>
#include <aclapi.h>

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
    // A replacement: h is the fresh file, which close_file moves over
    // real_path after giving it the old file's attributes.
    bool replacing = false;
    std::wstring fresh_path;
    std::wstring real_path;
    DWORD attributes = 0;
    FILETIME created{};
    uint32_t new_size = 0;
    // A rewrite in place holds `guard` until its handle is closed.
    bool in_place = false;
};

std::array<handle_entry, handle_count> table;
bool table_ready = false;

// Taken by the main thread while a fresh file or a rewrite in place is in
// a state the control handler must not end the process in, and by the
// control handler, which then never lets it go.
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
    if (GetFileType(h) != FILE_TYPE_DISK) return fail(error_access_denied);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return fail_last(step::transfer);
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

void release(uint16_t handle) {
    const bool in_place = handles()[handle].in_place;
    handles()[handle] = handle_entry{};
    if (in_place) unlock();
}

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
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_NEW,
                           create_attributes(attribute), nullptr);
    bool created = h != INVALID_HANDLE_VALUE;
    if (!created) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return fail_windows(error, step::create);
        if (only_new) return fail(error_file_exists);
        h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE) return fail_last(step::create);
    }
    if (const result checked = check_opened(h, !created); !checked.ok()) {
        CloseHandle(h);
        return checked;
    }
    if (!created && !SetEndOfFile(h)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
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


// Whether the drive can take new_size bytes in place of old_size: the
// clusters the file holds now come free at the cut.  A drive that cannot
// tell leaves it to the writes.
bool room_for(const std::wstring& directory, uint64_t old_size, uint64_t new_size) {
    ULARGE_INTEGER free_to_caller, total, free_total;
    if (!GetDiskFreeSpaceExW(directory.c_str(), &free_to_caller, &total, &free_total)) return true;
    uint64_t cluster = 0;
    DWORD sectors_per_cluster, bytes_per_sector, free_clusters, clusters;
    std::wstring root = directory;
    if (GetVolumePathNameW(directory.c_str(), root.data(), static_cast<DWORD>(root.size() + 1))) {
        root.resize(wcslen(root.c_str()));
        if (GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters))
            cluster = uint64_t{sectors_per_cluster} * bytes_per_sector;
    }
    if (cluster == 0) cluster = 1;
    auto clusters_for = [cluster](uint64_t bytes) { return (bytes + cluster - 1) / cluster; };
    return clusters_for(new_size) <= clusters_for(old_size) + free_to_caller.QuadPart / cluster;
}

// The owner and access list a file has, or none when they cannot be read
// (a file system without them); the caller frees it with LocalFree.
PSECURITY_DESCRIPTOR security_of(HANDLE h, PSID* owner, PACL* dacl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, owner,
                        nullptr, dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return nullptr;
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
        const DWORD got = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (got == 0) return fallback;
        if (got < name.size()) {
            name.resize(got);
            return name;
        }
        name.assign(got + 1, L'\0');
    }
}

// Whether PHONES.DAT may be deleted, which the move needs: false when a node
// holds it open without sharing deletion and does not let go.  A node that
// only reads it now and then lets go within moments, and the move must not
// be given up for it: a rewrite in place would show that node part of a
// list.
bool may_be_deleted(const std::wstring& path) {
    for (int attempt = 0; attempt < move_attempts; ++attempt) {
        if (attempt > 0) Sleep(move_retry_milliseconds);
        HANDLE probe = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
            return true;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION) return false;
    }
    return false;
}

result begin_in_place(uint16_t handle, handle_entry& entry, uint64_t old_size, uint32_t new_size) {
    if (!room_for(win32::directory_of(entry.path), old_size, new_size)) return fail(error_disk_full);
    // From here the old content goes: the control handler waits until the
    // new one is written and closed.
    lock();
    entry.in_place = true;
    return success(handle);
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
result copy_in_place(handle_entry& entry) {
    HANDLE target = CreateFileW(entry.real_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) return fail_last(step::open);
    HANDLE source = CreateFileW(entry.fresh_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) {
        CloseHandle(target);
        return fail_last(step::open);
    }
    result outcome = check_opened(target, true);
    LARGE_INTEGER old_size{};
    if (outcome.ok() && !GetFileSizeEx(target, &old_size)) outcome = fail_last(step::transfer);
    if (outcome.ok() && !room_for(win32::directory_of(entry.real_path), static_cast<uint64_t>(old_size.QuadPart),
                                  entry.new_size))
        outcome = fail(error_disk_full);
    if (outcome.ok()) {
        locked held;
        static char chunk[copy_chunk];
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(source, chunk, copy_chunk, &got, nullptr)) {
                outcome = fail_last(step::close);
                break;
            }
            if (got == 0) break;
            DWORD put = 0;
            if (!WriteFile(target, chunk, got, &put, nullptr) || put < got) {
                const DWORD error = GetLastError();
                outcome = put < got && (is_full_disk(error) || error == ERROR_SUCCESS) ? fail(error_disk_full)
                                                                                        : fail_windows(error, step::close);
                break;
            }
        }
        if (outcome.ok() && !SetEndOfFile(target)) outcome = fail_last(step::close);
        if (outcome.ok() && !FlushFileBuffers(target)) outcome = fail_last(step::close);
    }
    CloseHandle(source);
    if (!CloseHandle(target) && outcome.ok()) outcome = fail_last(step::close);
    return outcome;
}

// Puts a replacement in place: the fresh file is flushed, given the old
// file's creation time and attributes, closed and moved over the real file.
// Any failure before the move removes the fresh file and leaves the old one
// as it was.
result commit(uint16_t handle) {
    handle_entry entry = handles()[handle];
    handles()[handle] = handle_entry{};
    {
        // From the close on, the control handler finds the fresh file by
        // its name alone.
        locked held;
        pending[handle].h = INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    if (!FlushFileBuffers(entry.h)) error = GetLastError();
    if (error == ERROR_SUCCESS && (entry.created.dwLowDateTime | entry.created.dwHighDateTime) != 0)
        SetFileTime(entry.h, &entry.created, nullptr, nullptr);
    if (!CloseHandle(entry.h) && error == ERROR_SUCCESS) error = GetLastError();
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (error == ERROR_SUCCESS && (entry.attributes & kept) != 0 &&
        !SetFileAttributesW(entry.fresh_path.c_str(), (entry.attributes & kept) | FILE_ATTRIBUTE_ARCHIVE))
        error = GetLastError();
    result outcome = success(0);
    if (error != ERROR_SUCCESS) {
        outcome = fail_windows(error, step::close);
    } else {
        bool moved = false;
        for (int attempt = 0; attempt < move_attempts && !moved; ++attempt) {
            if (attempt > 0) Sleep(move_retry_milliseconds);
            locked held;
            if (MoveFileExW(entry.fresh_path.c_str(), entry.real_path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                disarm(handle);
                moved = true;
                break;
            }
            error = GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        }
        if (!moved) {
            outcome = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                          ? copy_in_place(entry)
                          : fail_windows(error, step::close);
        }
        if (moved) return success(0);
    }
    locked held;
    DeleteFileW(entry.fresh_path.c_str());
    disarm(handle);
    return outcome;
}

}  // namespace

result open_file(const char* name, uint16_t length, uint8_t mode) {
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
    HANDLE h = CreateFileW(host.path.c_str(), access_flags(access), share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_last(step::open);
    if (const result checked = check_opened(h, access != access_read); !checked.ok()) {
        CloseHandle(h);
        return checked;
    }
    return adopt(handle, h, access, std::move(host.path));
}

result create_file(const char* name, uint16_t length, uint16_t attribute) {
    return create(name, length, attribute, false);
}

result create_new_file(const char* name, uint16_t length, uint16_t attribute) {
    return create(name, length, attribute, true);
}

result close_file(uint16_t handle) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (entry->replacing) return commit(handle);
    const HANDLE h = entry->h;
    const bool standard = is_standard(handle);
    // The standard handles stay open for the console services.
    if (standard) {
        handles()[handle].open = false;
        return success(0);
    }
    const BOOL closed = CloseHandle(h);
    const DWORD error = GetLastError();
    release(handle);
    if (!closed) return fail_windows(error, step::close);
    return success(0);
}

result read_file(uint16_t handle, void* buffer, uint16_t count) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (entry->access == access_write) return fail(error_access_denied);
    char* bytes = static_cast<char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        DWORD got = 0;
        if (!ReadFile(entry->h, bytes + total, count - total, &got, nullptr)) {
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

namespace {
// read_block's buffer: 255 records, the most a 16-bit count asks for.
uint8_t block_buffer[65280];
}  // namespace

uint16_t block_buffer_size() { return sizeof block_buffer; }

result read_block(uint16_t handle, uint16_t count) {
    if (count > sizeof block_buffer) return fail(error_invalid_function);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    LARGE_INTEGER zero{};
    LARGE_INTEGER start{};
    const bool placed = entry->disk && SetFilePointerEx(entry->h, zero, &start, FILE_CURRENT);
    const result r = read_file(handle, block_buffer, count);
    // Refused as a whole, as DOS refuses it (a node's lock on part of the
    // block): the file pointer goes back to the block's start, where the
    // program reads its records one by one.
    if (!r.ok() && placed) SetFilePointerEx(entry->h, start, nullptr, FILE_BEGIN);
    return r;
}

void copy_from_block(uint16_t offset, void* destination, uint16_t count) {
    std::memcpy(destination, block_buffer + offset, count);
}

result write_file(uint16_t handle, const void* buffer, uint16_t count) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (entry->access == access_read) return fail(error_access_denied);
    if (count == 0) {
        // A device has nothing to cut; a 0-byte WriteFile cuts nothing.
        // Nor has a file that ends here already, and wine may refuse to
        // set its end when the disk is full.
        if (!entry->disk) return success(0);
        LARGE_INTEGER zero{};
        LARGE_INTEGER position{};
        LARGE_INTEGER size{};
        if (SetFilePointerEx(entry->h, zero, &position, FILE_CURRENT) && GetFileSizeEx(entry->h, &size) &&
            position.QuadPart == size.QuadPart)
            return success(0);
        if (!SetEndOfFile(entry->h)) return fail_last(step::transfer);
        return success(0);
    }
    const char* bytes = static_cast<const char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        DWORD put = 0;
        if (!WriteFile(entry->h, bytes + total, count - total, &put, nullptr)) {
            const DWORD error = GetLastError();
            // A full disk is no error to DOS: the count comes up short.
            if (is_full_disk(error)) break;
            // Nor is a reader of standard output that has gone.
            if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) break;
            return fail_windows(error, step::transfer);
        }
        if (put == 0) break;
        total += put;
    }
    return success(total);
}

result seek_file(uint16_t handle, int32_t offset, uint8_t method) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (method > seek_from_end) return fail(error_invalid_function);
    // A console or pipe has no position; DOS reports 0 for a device.
    if (!entry->disk) return success(0);
    LARGE_INTEGER base{};
    LARGE_INTEGER zero{};
    if (method == seek_from_current && !SetFilePointerEx(entry->h, zero, &base, FILE_CURRENT))
        return fail_last(step::transfer);
    if (method == seek_from_end && !SetFilePointerEx(entry->h, zero, &base, FILE_END))
        return fail_last(step::transfer);
    // DOS keeps a 32-bit unsigned pointer: a position before the start wraps
    // round, and the file's next read or write meets the far end.
    const uint32_t position =
        static_cast<uint32_t>(static_cast<uint64_t>(base.QuadPart) + static_cast<uint64_t>(int64_t{offset}));
    LARGE_INTEGER target{};
    target.QuadPart = position;
    if (!SetFilePointerEx(entry->h, target, nullptr, FILE_BEGIN)) return fail_last(step::transfer);
    return success(position);
}

uint16_t extended_error() { return last_error; }

// A fresh file beside PHONES.DAT takes the new content, and the commit moves
// it over the old file.  The old file is rewritten in place, after a check
// of the free space, where a move would lose something: hard links, an
// access list of its own or another owner, or a node that holds it open without sharing its
// deletion (the move would fail).
result begin_replace(uint16_t handle, uint32_t new_size) {
    handle_entry* entry = entry_of(handle);
    if (!entry || is_standard(handle)) return fail(error_invalid_handle);
    if (entry->replacing || entry->in_place) return success(handle);
    if (!entry->disk) return success(handle);

    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(entry->h, &info)) return fail_last(step::transfer);
    const uint64_t old_size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    FILE_STANDARD_INFO standard{};
    const bool deleted = GetFileInformationByHandleEx(entry->h, FileStandardInfo, &standard, sizeof standard) &&
                         standard.DeletePending;
    const std::wstring real_path = deleted ? entry->path : final_name(entry->h, entry->path);
    if (!deleted) {
        if (info.nNumberOfLinks > 1) {
            return begin_in_place(handle, *entry, old_size, new_size);
        }
        if (!may_be_deleted(real_path)) {
            return begin_in_place(handle, *entry, old_size, new_size);
        }
    }

    HANDLE fresh = INVALID_HANDLE_VALUE;
    std::wstring fresh_path;
    {
        locked held;
        for (int attempt = 0; attempt < fresh_name_attempts && fresh == INVALID_HANDLE_VALUE; ++attempt) {
            fresh_path = fresh_name(real_path, attempt);
            // Shared for deletion so that the control handler can remove it
            // while the main thread still holds it.
            fresh = CreateFileW(fresh_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
        DeleteFileW(fresh_path.c_str());
        disarm(handle);
        CloseHandle(fresh);
        return begin_in_place(handle, *entry, old_size, new_size);
    }

    CloseHandle(entry->h);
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
        DeleteFileW(entry->fresh_path.c_str());
        disarm(handle);
        CloseHandle(h);
    } else {
        CloseHandle(h);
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
    dos::lock();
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

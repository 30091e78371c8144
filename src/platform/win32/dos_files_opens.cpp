// The DOS file services over the Win32 API: opens, creates and the close.
#include "platform/win32/dos_names.h"
#include "platform/win32/files_internal.h"
#include "platform/win32/win32_calls.h"

namespace dos::win32 {
namespace {

constexpr uint8_t share_mask = 0x70;
constexpr uint8_t share_deny_all = 0x10;
constexpr uint8_t share_deny_write = 0x20;
constexpr uint8_t share_deny_read = 0x30;

result fail_mapping(const host_name& host) {
    if (host.device) {
        if (!host.path.empty()) trouble_path(shown_path(host.path));
        trouble_reason("a device, not a file");
        return fail(error_access_denied);
    }
    return fail(host.error);
}

// A walk that opened nothing: the name as Windows made it absolute, and why.
result fail_walk(const host_name& host, const walked_file& file, step during) {
    trouble_path(shown_path(host.path));
    const result failed = fail_windows(file.error, during);
    if (file.reason != nullptr) trouble_reason(file.reason);
    return failed;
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

result adopt(int handle, walked_file& file, uint8_t access) {
    handle_entry& entry = take_handle(handles(), static_cast<uint32_t>(handle), access);
    entry.h = file.h;
    entry.disk = true;
    entry.path = std::move(file.path);
    entry.held = std::move(file.held);
    return success(static_cast<uint32_t>(handle));
}

DWORD create_attributes(uint16_t attribute) {
    DWORD flags = attribute & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE);
    return flags != 0 ? flags : FILE_ATTRIBUTE_NORMAL;
}

// 5Bh: whatever has the name already is left alone.
result create_new(const char* name, uint16_t length, uint16_t attribute) {
    const result free = check_free_handle(handles());
    if (!free.ok()) return free;
    host_name host = map_dos_name(name, length);
    if (host.error != 0 || host.device) return fail_mapping(host);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    walked_file file = open_walked(host.path, GENERIC_READ | GENERIC_WRITE, share, CREATE_NEW,
                                   create_attributes(attribute));
    if (file.h == INVALID_HANDLE_VALUE) {
        const DWORD error = file.error;
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return fail_walk(host, file, step::create);
        return fail(error_file_exists);
    }
    trouble_path(shown_path(file.path));
    if (const result checked = check_opened(file.h, false); !checked.ok()) {
        w32::CloseHandle(file.h);
        return checked;
    }
    return adopt(static_cast<int>(free.value), file, access_read_write);
}

}  // namespace

// Only disk files are files to DOS here: a device (NUL, CON, COM1, a pipe)
// is refused like a directory.  The read-only attribute refuses a write
// open whoever runs the program; Windows says so itself, but a host below
// it (wine run by root) may not.
result check_opened(HANDLE h, bool writing) {
    SetLastError(NO_ERROR);
    const DWORD type = w32::GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail_last(step::transfer);
    if (type != FILE_TYPE_DISK) {
        trouble_reason("a device, not a file");
        return fail(error_access_denied);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!w32::GetFileInformationByHandle(h, &info)) return fail_last(step::transfer);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        trouble_reason("a folder, not a file");
        return fail(error_access_denied);
    }
    if (writing && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        trouble_reason(read_only_reason);
        return fail(error_access_denied);
    }
    return success(0);
}

}  // namespace dos::win32

namespace dos {
using namespace win32;

result open_file(const char* name, uint16_t length, uint8_t mode) {
    start_service(name, length);
    DOVRIK_DOS_SERVICE("open_file", name, length);
    // Windows knows DOS's sharing modes; they are checked with the access.
    const uint8_t sharing = mode & share_mask;
    if (sharing > share_deny_none) return fail(error_invalid_access);
    const result free = check_open(handles(), mode);
    if (!free.ok()) return free;
    const uint8_t access = mode & access_mask;
    host_name host = map_dos_name(name, length);
    if (host.error != 0 || host.device) return fail_mapping(host);
    // A compatibility-mode write open is the one the rewrite follows, and
    // begin_replace must be able to tell whether anyone else holds the file
    // without sharing its deletion.
    DWORD share = share_flags(sharing);
    if (sharing == share_compatibility && access != access_read) share |= FILE_SHARE_DELETE;
    walked_file file = open_walked(host.path, access_flags(access), share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file.h == INVALID_HANDLE_VALUE) return fail_walk(host, file, step::open);
    trouble_path(shown_path(file.path));
    if (const result checked = check_opened(file.h, access != access_read); !checked.ok()) {
        w32::CloseHandle(file.h);
        return checked;
    }
    return adopt(static_cast<int>(free.value), file, access);
}

result create_new_file(const char* name, uint16_t length, uint16_t attribute) {
    start_service(name, length);
    DOVRIK_DOS_SERVICE("create_new_file", name, length);
    return create_new(name, length, attribute);
}

result close_file(uint16_t handle) {
    start_service(handle);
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

}  // namespace dos

// What a move of a fresh file over PHONES.DAT would lose on Windows: the
// owner and access list, the links, the name a node holds open.
#include "platform/win32/dos_names.h"
#include "platform/win32/files_internal.h"
#include "platform/win32/win32_calls.h"

namespace dos::win32 {
namespace {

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

}  // namespace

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

// The walked name of the file open on `entry` as the file system gives it
// back, when that is another: the fresh file must lie beside the file
// itself for the move to replace it and keep what leads there.  Under
// wine, a Unix symbolic link is no reparse point, and only this tells.
// The other name is walked too, and taken only when it names the same
// file; else the name walked at the open stays.
void take_final_name(handle_entry& entry) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = w32::GetFinalPathNameByHandleW(entry.h, name.data(), static_cast<DWORD>(name.size()));
        if (got == 0) return;
        if (got < name.size()) {
            name.resize(got);
            break;
        }
        name.assign(got + 1, L'\0');
    }
    if (CompareStringOrdinal(name.c_str(), -1, entry.path.c_str(), -1, TRUE) == CSTR_EQUAL) return;
    walked_file behind = open_walked(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL);
    if (behind.h == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION mine, found;
    const bool same = w32::GetFileInformationByHandle(entry.h, &mine) &&
                      w32::GetFileInformationByHandle(behind.h, &found) &&
                      mine.dwVolumeSerialNumber == found.dwVolumeSerialNumber &&
                      mine.nFileIndexHigh == found.nFileIndexHigh && mine.nFileIndexLow == found.nFileIndexLow;
    w32::CloseHandle(behind.h);
    if (!same) return;
    entry.path = std::move(behind.path);
    entry.held = std::move(behind.held);
}

// Whether every name of the file open on `h` (its hard links) is one like
// the last component of `path`, the name it was opened by: a PHONES.DAT
// that is also another file's name (a link a caller made to a file of the
// machine) must not be written in place, and one whose names cannot be
// listed must not either; that refusal is reported as DOS reports a write
// SHARE refuses.  The names are listed by path: a probe holds that path on
// the same file, not to be renamed, while they are; a path that now leads
// to another file is refused as access denied.
result only_alike_names(HANDLE h, const std::wstring& path) {
    HANDLE probe = w32::CreateFileW(path.c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT);
    if (probe == INVALID_HANDLE_VALUE) return fail_last(step::open);
    BY_HANDLE_FILE_INFORMATION mine, named;
    if (!w32::GetFileInformationByHandle(h, &mine) || !w32::GetFileInformationByHandle(probe, &named)) {
        const result failed = fail_last(step::transfer);
        w32::CloseHandle(probe);
        return failed;
    }
    if (mine.dwVolumeSerialNumber != named.dwVolumeSerialNumber || mine.nFileIndexHigh != named.nFileIndexHigh ||
        mine.nFileIndexLow != named.nFileIndexLow) {
        w32::CloseHandle(probe);
        trouble_reason("another file now has this name");
        return fail(error_access_denied);
    }
    const std::wstring own = last_component(path);
    std::wstring name(MAX_PATH, L'\0');
    HANDLE find = INVALID_HANDLE_VALUE;
    bool alike = true;
    for (bool first = true;;) {
        DWORD length = static_cast<DWORD>(name.size());
        const BOOL got = first ? (find = w32::FindFirstFileNameW(path.c_str(), &length, name.data())) !=
                                     INVALID_HANDLE_VALUE
                               : w32::FindNextFileNameW(find, &length, name.data());
        if (!got) {
            const DWORD error = GetLastError();
            if (error == ERROR_MORE_DATA && length > name.size()) {
                name.assign(length, L'\0');
                continue;
            }
            alike = !first && error == ERROR_HANDLE_EOF;
            if (!alike) trouble_reason("its other names cannot be listed");
            break;
        }
        first = false;
        const std::wstring each = last_component(std::wstring(name.c_str()));
        if (CompareStringOrdinal(each.c_str(), -1, own.c_str(), -1, TRUE) != CSTR_EQUAL) {
            alike = false;
            // The name comes without its volume: the drive of our own.
            const std::wstring volume = path.size() > 5 && path[5] == L':' ? path.substr(4, 2) : std::wstring();
            trouble_reason("also named " + shown_path(volume + name.c_str()));
            break;
        }
    }
    if (find != INVALID_HANDLE_VALUE) w32::FindClose(find);
    w32::CloseHandle(probe);
    return alike ? success(0) : fail_critically(critical_general_failure, error_sharing_violation);
}

// Whether PHONES.DAT may be deleted, which the move needs: no when a node
// holds it open without sharing deletion and does not let go, or its
// access list refuses deletion.  A node that only reads it now and then
// lets go within moments, and the move must not be given up for it: a
// rewrite in place would show that node part of a list.  Any other failure
// of the probe is the run's failure.
deletable may_be_deleted(const std::wstring& path) {
    for (int attempt = 0; attempt < move_attempts; ++attempt) {
        if (attempt > 0) w32::Sleep(move_retry_milliseconds);
        // The name itself: a link planted there since the open is no
        // reason to look beyond it.
        HANDLE probe = w32::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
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

}  // namespace dos::win32

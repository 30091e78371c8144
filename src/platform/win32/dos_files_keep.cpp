// What a move of a fresh file over PHONES.DAT would lose on Windows: the
// owner and access list, the links, the name a node holds open.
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

}  // namespace dos::win32

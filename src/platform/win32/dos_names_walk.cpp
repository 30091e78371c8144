// The walk of a name on Windows: each component opened as it is
// (FILE_FLAG_OPEN_REPARSE_POINT), looked at, and held or followed.
//
// Windows looks each component up itself, so the walk lists no directory:
// a name matches as Windows matches it, and its case is Windows' affair.
#include <windows.h>
#include <winioctl.h>

#include "platform/win32/dos_names.h"
#include "platform/win32/win32_calls.h"

namespace dos::win32 {
namespace {

// As many as Windows itself follows in one name.
constexpr int reparse_limit = 63;
// A directory held: FILE_TRAVERSE counts as reading for the sharing check,
// so that without FILE_SHARE_DELETE nobody can rename or delete it while
// it is held; unlike listing, every account that may go through it has it.
constexpr DWORD hold_access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// A reparse point looked at: its owner and its target, and no deletion
// meanwhile.
constexpr DWORD look_access = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
constexpr DWORD no_delete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD as_it_is = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// A path's root (\\?\C:\, \\?\UNC\server\share\, \\?\Volume{...}\) and its
// components, "." and ".." taken away as Windows takes them from a link's
// target.
struct split_path {
    std::wstring root;
    std::vector<std::wstring> parts;
};

bool split(const std::wstring& path, split_path* out) {
    const std::wstring prefix = L"\\\\?\\";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    std::vector<std::wstring> words;
    std::size_t at = prefix.size();
    while (at <= path.size()) {
        std::size_t end = path.find(L'\\', at);
        if (end == std::wstring::npos) end = path.size();
        if (end > at) words.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    std::size_t root_words = 1;
    if (!words.empty() && CompareStringOrdinal(words[0].c_str(), -1, L"UNC", -1, TRUE) == CSTR_EQUAL)
        root_words = 3;
    if (words.size() < root_words) return false;
    out->root = prefix;
    for (std::size_t i = 0; i < root_words; ++i) out->root += words[i] + L"\\";
    out->parts.clear();
    for (std::size_t i = root_words; i < words.size(); ++i) {
        if (words[i] == L".") continue;
        if (words[i] == L"..") {
            if (!out->parts.empty()) out->parts.pop_back();
            continue;
        }
        out->parts.push_back(words[i]);
    }
    return true;
}

std::wstring joined(const std::wstring& directory, const std::wstring& name) {
    return directory.back() == L'\\' ? directory + name : directory + L"\\" + name;
}

struct look {
    DWORD error = ERROR_SUCCESS;
    DWORD attributes = 0;
    DWORD tag = 0;
    bool reparse() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

look look_at(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!w32::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
        return {GetLastError(), 0, 0};
    return {ERROR_SUCCESS, info.FileAttributes, info.ReparseTag};
}

bool trusted(HANDLE h, DWORD* error) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    *error = w32::GetSecurityInfo(h, &owner, &dacl, &descriptor);
    if (*error != ERROR_SUCCESS) return false;
    const bool ok = owner != nullptr && is_trusted_owner(owner);
    LocalFree(descriptor);
    return ok;
}

uint16_t word_at(const uint8_t* bytes, std::size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Where a junction, a mount point or a symbolic link leads, from the
// reparse data its handle gives: the substitute name, made a \\?\ path
// (relative to `directory`, the link's own, for a relative link).  False
// for a target no Win32 path can name.
bool target_of(const uint8_t* data, DWORD size, const std::wstring& directory, std::wstring* target) {
    if (size < 16) return false;
    const uint32_t tag = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    std::size_t names = 16;
    bool relative = false;
    if (tag == IO_REPARSE_TAG_SYMLINK) {
        if (size < 20) return false;
        relative = (data[16] & 1) != 0;  // SYMLINK_FLAG_RELATIVE
        names = 20;
    } else if (tag != IO_REPARSE_TAG_MOUNT_POINT) {
        return false;
    }
    const std::size_t offset = word_at(data, 8);
    const std::size_t length = word_at(data, 10);
    if (length == 0 || length % 2 != 0 || names + offset + length > size) return false;
    std::wstring name(length / 2, L'\0');
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<wchar_t>(word_at(data, names + offset + 2 * i));
    if (relative) {
        split_path at;
        if (!split(directory, &at)) return false;
        *target = name.front() == L'\\' ? at.root + name.substr(1) : joined(directory, name);
        return true;
    }
    if (name.compare(0, 4, L"\\??\\") != 0) return false;
    *target = L"\\\\?\\" + name.substr(4);
    return true;
}

struct walk_state {
    std::wstring directory;   // walked so far, held
    std::vector<std::wstring> pending;  // the next one last
    held_directories held;
    int followed = 0;
};

// Starts the walk over at the root of `path`, its components on top of
// those still to walk.
DWORD restart(walk_state* walk, const std::wstring& path) {
    split_path target;
    if (!split(path, &target)) return ERROR_PATH_NOT_FOUND;
    walk->held.let_go();
    const HANDLE root = w32::CreateFileW(target.root.c_str(), hold_access, no_delete, OPEN_EXISTING, as_it_is);
    if (root == INVALID_HANDLE_VALUE) return GetLastError();
    walk->held.hold(root);
    walk->directory = target.root;
    for (auto part = target.parts.rbegin(); part != target.parts.rend(); ++part) walk->pending.push_back(*part);
    return ERROR_SUCCESS;
}

// A reparse point met at `name`, open as it is on `seen`.  A junction,
// mount point or symbolic link is followed when its owner may be trusted,
// else the name refused; it starts the walk over at its target.  Any other
// kind (a deduplicated file, a cloud placeholder) leads to no other name,
// whoever set it, and is opened through, as Windows opens it, while held.
struct onward {
    DWORD error;
    HANDLE through;   // the other kinds: the name opened through
    const char* reason = nullptr;
};

onward follow(walk_state* walk, HANDLE seen, const look& what, const std::wstring& name, bool is_last,
                DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
    if (++walk->followed > reparse_limit) return {ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE};
    const std::wstring path = joined(walk->directory, name);
    if (!IsReparseTagNameSurrogate(what.tag)) {
        const HANDLE h = is_last ? w32::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share, disposition, attributes)
                                 : w32::CreateFileW(path.c_str(), hold_access, no_delete, OPEN_EXISTING,
                                                    FILE_FLAG_BACKUP_SEMANTICS);
        return {h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS, h};
    }
    DWORD error = ERROR_SUCCESS;
    if (!trusted(seen, &error)) {
        if (error != ERROR_SUCCESS) return {error, INVALID_HANDLE_VALUE};
        return {ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE, "a link owned by another account"};
    }
    alignas(DWORD) static uint8_t data[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD got = 0;
    if (!w32::DeviceIoControl(seen, FSCTL_GET_REPARSE_POINT, data, sizeof data, &got))
        return {GetLastError(), INVALID_HANDLE_VALUE};
    std::wstring target;
    if (!target_of(data, got, walk->directory, &target)) return {ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE};
    return {restart(walk, target), INVALID_HANDLE_VALUE};
}

walked_file refusal(DWORD error, const char* reason = nullptr) {
    walked_file refused;
    refused.error = error;
    refused.reason = reason;
    return refused;
}

walked_file walk_from(walk_state walk, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
    while (!walk.pending.empty()) {
        const std::wstring name = std::move(walk.pending.back());
        walk.pending.pop_back();
        const bool is_last = walk.pending.empty();
        const std::wstring path = joined(walk.directory, name);
        HANDLE h = is_last ? w32::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share, disposition,
                                              attributes | FILE_FLAG_OPEN_REPARSE_POINT)
                           : w32::CreateFileW(path.c_str(), hold_access, no_delete, OPEN_EXISTING, as_it_is);
        if (h != INVALID_HANDLE_VALUE) {
            const look what = look_at(h);
            if (what.error != ERROR_SUCCESS) {
                w32::CloseHandle(h);
                return refusal(what.error);
            }
            if (!what.reparse()) {
                if (is_last) {
                    walked_file found;
                    found.h = h;
                    found.path = path;
                    found.held = std::move(walk.held);
                    return found;
                }
                if (!(what.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    w32::CloseHandle(h);
                    return refusal(ERROR_PATH_NOT_FOUND);
                }
                walk.held.hold(h);
                walk.directory = path;
                continue;
            }
            w32::CloseHandle(h);
        } else {
            // A reparse point may refuse what the file behind it allows (a
            // link we may not write, a junction we may not list): look.
            const DWORD error = GetLastError();
            if (error != ERROR_ACCESS_DENIED) return refusal(error);
            const HANDLE seen = w32::CreateFileW(path.c_str(), look_access, no_delete, OPEN_EXISTING, as_it_is);
            if (seen == INVALID_HANDLE_VALUE) return refusal(error);
            const look what = look_at(seen);
            w32::CloseHandle(seen);
            if (what.error != ERROR_SUCCESS) return refusal(error);
            // Windows refuses to write a read-only file with a plain
            // "access denied": the attribute says which refusal it was.
            if (!what.reparse()) {
                const bool read_only =
                    is_last && (access & GENERIC_WRITE) && (what.attributes & FILE_ATTRIBUTE_READONLY);
                return refusal(error, read_only ? read_only_reason : nullptr);
            }
        }
        // A reparse point: looked at again on a handle of its own, which
        // keeps it there while its owner and target are read.
        const HANDLE seen = w32::CreateFileW(path.c_str(), look_access, no_delete, OPEN_EXISTING, as_it_is);
        if (seen == INVALID_HANDLE_VALUE) return refusal(GetLastError());
        const look what = look_at(seen);
        if (what.error != ERROR_SUCCESS) {
            w32::CloseHandle(seen);
            return refusal(what.error);
        }
        if (!what.reparse()) {
            // Replaced meanwhile: that name again.
            w32::CloseHandle(seen);
            if (++walk.followed > reparse_limit) return refusal(ERROR_PATH_NOT_FOUND);
            walk.pending.push_back(name);
            continue;
        }
        const onward next = follow(&walk, seen, what, name, is_last, access, share, disposition, attributes);
        w32::CloseHandle(seen);
        if (next.error != ERROR_SUCCESS) return refusal(next.error, next.reason);
        if (next.through != INVALID_HANDLE_VALUE) {
            if (is_last) {
                walked_file found;
                found.h = next.through;
                found.path = path;
                found.held = std::move(walk.held);
                return found;
            }
            walk.held.hold(next.through);
            walk.directory = path;
        }
    }
    // A root alone: opened as the file it names (a directory, which the
    // caller refuses).
    walked_file found;
    found.h = w32::CreateFileW(walk.directory.c_str(), access | FILE_READ_ATTRIBUTES, share, disposition,
                               attributes | FILE_FLAG_OPEN_REPARSE_POINT);
    if (found.h == INVALID_HANDLE_VALUE) return refusal(GetLastError());
    found.path = walk.directory;
    found.held = std::move(walk.held);
    return found;
}

}  // namespace

held_directories::held_directories(held_directories&& other) noexcept : handles_(std::move(other.handles_)) {
    other.handles_.clear();
}

held_directories& held_directories::operator=(held_directories&& other) noexcept {
    if (this != &other) {
        let_go();
        handles_ = std::move(other.handles_);
        other.handles_.clear();
    }
    return *this;
}

// A directory handle holds no data: a failed close loses nothing.
void held_directories::let_go() {
    for (auto h = handles_.rbegin(); h != handles_.rend(); ++h) w32::CloseHandle(*h);
    handles_.clear();
}

bool is_trusted_owner(PSID owner) {
    if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
    alignas(TOKEN_USER) static uint8_t user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    static const bool known = [] {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD size = 0;
        const bool got = GetTokenInformation(token, TokenUser, user, sizeof user, &size) != 0;
        CloseHandle(token);
        return got;
    }();
    return known && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
}

walked_file open_walked(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
    walk_state walk;
    if (const DWORD error = restart(&walk, path); error != ERROR_SUCCESS) return refusal(error);
    return walk_from(std::move(walk), access, share, disposition, attributes);
}

walked_file open_walked_in_held(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                                DWORD attributes) {
    walk_state walk;
    walk.directory = directory_of(path);
    walk.pending.push_back(last_component(path));
    return walk_from(std::move(walk), access, share, disposition, attributes);
}

}  // namespace dos::win32

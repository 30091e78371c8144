// DOS names on Windows.
//
// Inside the core a name is a string of 8-bit bytes; here those bytes are
// UTF-8 (exactly: WTF-8, which also carries the unpaired surrogates that a
// Windows name may hold), so every name Windows can spell reaches the core
// from the command line and comes back unchanged.  The name then goes to
// Windows as it stands: drive letters, both separators and each drive's
// current directory are resolved by Windows itself, and the result is made
// absolute and given the \\?\ form so that no length limit applies.
//
// Then the name is walked (dos_names_walk.cpp), one component at a time
// with Windows' own lookup of each, every component opened as it is, not
// through it.  A junction, symbolic link or mount point is followed only
// when its owner is the account running the program, SYSTEM or the
// Administrators group: a task with more rights than the BBS's
// users, in folders they can write, could otherwise be led to any file of
// the machine.  Each directory walked stays open, sharing everything but
// its deletion, for as long as the file found through it: none can be
// renamed or replaced by a link meanwhile, so a path through them names
// what was checked.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dos::win32 {

// UTF-16 (possibly ill-formed) to WTF-8 and back.  from_wtf8 fails (returns
// false) on bytes no WTF-8 encoder produces.
std::string to_wtf8(const wchar_t* text, std::size_t length);
bool from_wtf8(const char* bytes, std::size_t length, std::wstring* text);

// The Windows path a DOS name stands for, or the DOS error that refuses it.
struct host_name {
    uint16_t error;      // 0 when path is set
    bool device;         // a device name such as NUL, CON or COM1
    std::wstring path;   // absolute, in \\?\ form
};

// Maps the first `length` bytes of `name` (up to a NUL byte, as DOS reads an
// ASCIIZ name).  An empty name gives error_file_not_found; bytes that are no
// WTF-8, or a name Windows cannot make absolute, error_path_not_found.
host_name map_dos_name(const char* name, uint16_t length);

// The directory part of an absolute path, with its trailing backslash, and
// the last component.
std::wstring directory_of(const std::wstring& path);
std::wstring last_component(const std::wstring& path);

// The directories of a walked name, held open; let go when this goes.
class held_directories {
public:
    held_directories() = default;
    held_directories(held_directories&& other) noexcept;
    held_directories& operator=(held_directories&& other) noexcept;
    held_directories(const held_directories&) = delete;
    held_directories& operator=(const held_directories&) = delete;
    ~held_directories() { let_go(); }
    void hold(HANDLE h) { handles_.push_back(h); }
    void let_go();

private:
    std::vector<HANDLE> handles_;
};

// A file opened at the end of a walk, or the Win32 error that refused it.
// The reason given for a write refused by the read-only attribute, whether
// Windows refused the open or the opened file showed the attribute.
inline constexpr const char* read_only_reason = "read-only (its read-only attribute is set)";

struct walked_file {
    DWORD error = ERROR_SUCCESS;
    HANDLE h = INVALID_HANDLE_VALUE;
    std::wstring path;        // \\?\ form, through no reparse point
    held_directories held;    // the directories of `path`, from its root
    const char* reason = nullptr;  // a refusal of the walk's own, in words
};

// Walks `path` (absolute, \\?\ form) and opens its last component as
// CreateFileW would, with `access` (and FILE_READ_ATTRIBUTES), `share`,
// `disposition` and `attributes`; a create never goes through a reparse
// point, since its name then exists.  A junction, symbolic link or mount
// point another account owns, anywhere in the name, gives
// ERROR_ACCESS_DENIED; more than 63 reparse points in one name,
// ERROR_PATH_NOT_FOUND.
walked_file open_walked(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD attributes);

// The same for a path whose directories the caller already holds (a walked
// file's path): only its last component, and any reparse point there, is
// walked.
walked_file open_walked_in_held(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                                DWORD attributes);

// Whether a reparse point with this owner may be followed.
bool is_trusted_owner(PSID owner);

}  // namespace dos::win32

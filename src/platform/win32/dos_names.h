// DOS names on Windows.
//
// Inside the core a name is a string of 8-bit bytes; here those bytes are
// UTF-8 (exactly: WTF-8, which also carries the unpaired surrogates that a
// Windows name may hold), so every name Windows can spell reaches the core
// from the command line and comes back unchanged.  The name then goes to
// Windows as it stands: drive letters, both separators and each drive's
// current directory are resolved by Windows itself, and the result is made
// absolute and given the \\?\ form so that no length limit applies.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace dos::win32

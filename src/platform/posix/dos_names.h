// DOS names on a POSIX host.
//
// A DOS name is matched against the host's file system one component at a
// time, without regard to ASCII case, so that a name such as
// "BBS\TESS\phones.dat", as the program forms it, reaches the files whatever
// case the host's user gave them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos::posix {

// The host path a DOS name stands for, or the DOS error that refuses it.
struct host_name {
    uint16_t error;    // 0 when path is set
    std::string path;  // relative to the current directory unless it starts with '/'
};

// Maps the first `length` bytes of `name` (up to a NUL byte, as DOS reads an
// ASCIIZ name).  Backslash and slash both separate, and a run of separators
// counts as one; a leading separator starts at the host root.  Each component
// takes the host spelling that choose_spelling picks in its directory, or
// keeps its own when there is none, so a file about to be created gets the
// program's spelling.  "." and ".." pass unchanged.
//
// Errors: an empty name gives error_file_not_found; a drive letter ("C:")
// names no drive here and gives error_path_not_found, as does a component
// before the last that is missing or no directory (a trailing separator
// makes the last one such a component too).  A directory the walk may not
// search gives error_access_denied, a device failure during the walk
// error_fail_on_int24, and no descriptor left to list a directory with
// error_too_many_open_files.  The last component itself is not checked.
host_name map_dos_name(const char* name, uint16_t length);

// Which of a directory's host names the DOS component `wanted` means: the
// name equal to it; else the only one equal without regard to ASCII case;
// else, among several such, the first in byte order.  None: nullopt.
std::optional<std::string> choose_spelling(const std::vector<std::string>& names,
                                           std::string_view wanted);

}  // namespace dos::posix

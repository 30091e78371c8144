// DOS names on a POSIX host.
//
// A DOS name is matched against the host's file system one component at a
// time, without regard to ASCII case, so that a name such as
// "BBS\TESS\phones.dat", as the program forms it, reaches the files whatever
// case the host's user gave them.
//
// Where a directory holds several entries that differ only in case, none
// is taken at a guess: a component that comes from a word of the command
// line takes the entry spelled as the word was typed, and any other clash
// refuses the name.  Otherwise anyone who can write such a directory could
// turn the run to a file of their own.
//
// The walk goes from directory descriptor to directory descriptor, never
// through a path string, so that what it checks is what the caller then
// uses.  A symbolic link is followed only when the running user or root owns
// it; another user's link, wherever it stands in the name, refuses the name
// as access denied.  A root run in a directory that the BBS's account can
// write could otherwise be led to any file on the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace dos::posix {

// What a DOS name leads to on the host.
struct host_name {
    uint16_t error = 0;   // 0 when directory and name are set
    int directory = -1;   // descriptor of the directory that holds `name` (readable where it was listed, else O_PATH); the caller closes it
    std::string name;     // the last component within `directory`
    bool exists = false;  // with links followed: `name` is there, and `status` is its own
    struct stat status {};
    // The whole name as the host spells it, so far as the walk got (the
    // rest as typed or as the program formed it), links named as such; and,
    // for a refusal, why, in words.
    std::string shown;
    std::string reason;
};

// What is done with a symbolic link as the last component: followed (to
// open a file that is there), or kept as it is (to create one, which never
// happens through a link).
enum class last_link : uint8_t { follow, keep };

// The command line's directory words as they were typed, before the run
// upper-cased them.  A DOS name that starts with one of them, without
// regard to ASCII case and up to a separator (the longest such word, where
// several do), has its components up to there spelled as typed; where two
// such words of that length spell a component differently, it has no typed
// spelling.  The rest of the name is the program's own.
void set_typed_words(std::vector<std::string> words);

// Maps the first `length` bytes of `name` (up to a NUL byte, as DOS reads an
// ASCIIZ name).  Backslash and slash both separate, and a run of separators
// counts as one; a leading separator starts at the host root.  A component
// with a typed spelling takes the entry of that spelling where there is
// one; otherwise each takes the host spelling that choose_spelling picks in
// its directory, or keeps its own when there is none, so a file about to
// be created gets the program's spelling.  In a directory that cannot be
// read, only the typed spelling and then the program's are tried.  "." and
// ".." pass unchanged.  A link's target is taken as the host spells it; at
// most 40 links are followed in one name.
//
// With last_link::follow the last component's links are followed too, and
// `name` is then never a link: it is missing (exists false) or `status`
// describes it.  A trailing separator makes the last component a directory,
// and `name` is then ".".
//
// Errors: an empty name gives error_file_not_found; a drive letter ("C:")
// names no drive here and gives error_path_not_found, as does a component
// before the last that is missing or no directory, and a name with too many
// links.  Another user's link, a directory the walk may not search, and a
// clash that choose_spelling does not decide give error_access_denied (a
// refusal, never "not found": a missing file may be created); no descriptor left, error_too_many_open_files; a
// device failure during the walk, error_fail_on_int24.
host_name map_dos_name(const char* name, uint16_t length, last_link last);

// Whether a symbolic link with this status may be followed.
bool is_trusted_link(const struct stat& link);

// Which of a directory's host names the DOS component `wanted` means,
// `typed` being its spelling on the command line (none for a part the
// program forms itself, such as PHONES.DAT): the only one equal to it
// without regard to ASCII case; among several, the one spelled exactly as
// typed.  Several and none so spelled is a clash.
enum class spelling_outcome : uint8_t { missing, found, clash };
struct spelling {
    spelling_outcome outcome;
    std::string name;  // when found
};
spelling choose_spelling(const std::vector<std::string>& names, std::string_view wanted,
                         std::optional<std::string_view> typed);

}  // namespace dos::posix

#include "platform/posix/dos_names.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dos_services.h"
#include "platform/posix/host_calls.h"

namespace dos::posix {
namespace {

// As many as Linux follows in one path.
constexpr int link_limit = 40;

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// A descriptor of the walk, closed when the walk moves on or gives up.
class descriptor {
public:
    descriptor() = default;
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { reset(-1); }
    int get() const { return fd_; }
    void reset(int fd, bool listable = false) {
        if (fd_ >= 0) host::close(fd_);
        fd_ = fd;
        listable_ = listable;
    }
    void take(descriptor* other) {
        const bool listable = other->listable_;
        reset(other->release(), listable);
    }
    // Whether the descriptor can be read for a listing of its own entries,
    // from the first, once.
    bool take_listing() {
        const bool listable = listable_;
        listable_ = false;
        return listable;
    }
    // The caller owns what it gets, so the current directory, which a
    // relative walk starts from without a descriptor of its own, is opened
    // only here, should the name end in it.
    // -1 when that open fails (errno says why).
    int release() {
        if (fd_ == AT_FDCWD) fd_ = host::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int fd = fd_;
        fd_ = -1;
        listable_ = false;
        return fd;
    }

private:
    int fd_ = -1;
    bool listable_ = false;
};

// Why a directory could not be listed, as the walk's DOS error: a failing
// device, or no descriptor left for the listing.  Anything else, such as an
// unreadable directory, lists nothing: its components then keep the typed
// or the program's spelling and the host decides whether they exist.
uint16_t listing_error(int host_error) {
    switch (host_error) {
    case EMFILE:
    case ENFILE:
        return error_too_many_open_files;
    case EIO:
    case ENXIO:
    case ENODEV:
    case ESTALE:
        return error_fail_on_int24;
    default:
        return 0;
    }
}

// Read straight from the descriptor: a DIR stream would cost three more
// calls to set up, and a directory the walk opened readable is read as it
// is, without a descriptor of its own.  A listing that fails half way keeps
// what it had.
uint16_t names_in(descriptor* directory, std::vector<std::string>* names, bool* listed) {
    *listed = false;
    const bool own = !directory->take_listing();
    const int listing = own ? host::opendir(directory->get(), ".") : directory->get();
    if (listing < 0) return listing_error(errno);
    *listed = true;
    alignas(dirent64) static char entries[32768];
    for (;;) {
        const ssize_t got = getdents64(listing, entries, sizeof entries);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names->emplace_back(name);
        }
    }
    if (own) ::close(listing);
    return 0;
}

// What `name` in `directory` is, links not followed.  A directory before
// the last component needs a descriptor to go on from, and a link one to be
// read by, so that what is checked is what is used; anything else ends the
// walk, and its status is enough.  A directory whose entries will be
// listed is opened readable where it can be, so that the listing needs no
// open of its own; one the walk may only search is opened as a path.  -1
// when the lookup failed (errno says why), else 0 with `status` set, or the
// errno of a stat that failed.
int look_up(int directory, const std::string& name, bool is_last, bool to_list, descriptor* found,
            struct stat* status) {
    found->reset(-1);
    if (is_last) {
        if (host::fstatat(directory, name.c_str(), status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISLNK(status->st_mode)) return 0;
    } else {
        if (to_list) {
            found->reset(host::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0),
                         true);
        }
        if (found->get() < 0 && (!to_list || errno == EACCES)) {
            found->reset(host::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, 0));
        }
        if (found->get() >= 0) {
            status->st_mode = S_IFDIR;
            return 0;
        }
        // A link, or no directory.
        if (errno != ENOTDIR) return -1;
    }
    found->reset(host::openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    if (found->get() < 0) return -1;
    return host::fstat(found->get(), status) == 0 ? 0 : errno;
}

uint16_t walk_error(int host_error) {
    switch (host_error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return error_path_not_found;
    case EACCES:
    case EPERM:
        return error_access_denied;
    case EMFILE:
    case ENFILE:
        return error_too_many_open_files;
    default:
        return error_fail_on_int24;
    }
}

// Why a host error refused the walk, as the host says it.
host_name refused(uint16_t error, int host_error) {
    host_name refusal;
    refusal.error = error;
    refusal.reason = std::strerror(host_error);
    return refusal;
}

host_name refused(uint16_t error, std::string reason) {
    host_name refusal;
    refusal.error = error;
    refusal.reason = std::move(reason);
    return refusal;
}

host_name refused_by(int host_error) { return refused(walk_error(host_error), host_error); }

// A component still to walk: from the DOS name (matched without regard to
// case) or from a link's target (taken as the host spells it).
struct component {
    std::string text;
    bool from_dos;
    std::optional<std::string> typed;  // its spelling on the command line
    int shown_at = -1;                  // a DOS component's place in the name shown
};

std::vector<std::string> typed_words;

// The typed words `text` starts with, up to a separator: the longest, and
// any others of its length.
std::vector<std::string_view> typed_prefixes(std::string_view text) {
    std::vector<std::string_view> found;
    for (const std::string& word : typed_words) {
        if (word.empty() || word.size() > text.size()) continue;
        if (!equal_ignoring_case(text.substr(0, word.size()), word)) continue;
        if (word.size() < text.size() && !is_separator(text[word.size()]) && !is_separator(word.back())) continue;
        if (!found.empty() && word.size() < found.front().size()) continue;
        if (!found.empty() && word.size() > found.front().size()) found.clear();
        found.push_back(word);
    }
    return found;
}

// How text[start, end) was typed, where the words of `prefixes` agree on it.
std::optional<std::string> typed_spelling(const std::vector<std::string_view>& prefixes, std::size_t start,
                                          std::size_t end) {
    if (prefixes.empty() || end > prefixes.front().size()) return std::nullopt;
    const std::string_view spelled = prefixes.front().substr(start, end - start);
    for (std::string_view word : prefixes) {
        if (word.substr(start, end - start) != spelled) return std::nullopt;
    }
    return std::string(spelled);
}

// Puts the components of a link's target on top of those still to walk.
void push_target(std::string_view target, std::vector<component>* pending) {
    // "dir/" names a directory, as the host reads it.
    if (target.back() == '/') pending->push_back({".", false, std::nullopt, -1});
    std::size_t end = target.size();
    while (end > 0) {
        std::size_t start = target.rfind('/', end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        if (end > start)
            pending->push_back({std::string(target.substr(start, end - start)), false, std::nullopt, -1});
        end = start == 0 ? 0 : start - 1;
    }
}

// The entries a clash is between, in words.
std::string clash_reason(const std::vector<std::string>& names, std::string_view wanted) {
    std::vector<std::string_view> alike;
    for (const std::string& name : names) {
        if (equal_ignoring_case(name, wanted)) alike.push_back(name);
    }
    std::sort(alike.begin(), alike.end());
    std::string reason = alike.size() == 2 ? "two" : std::to_string(alike.size());
    reason += " entries differ only in case (";
    for (std::size_t i = 0; i < alike.size(); ++i) {
        if (i != 0) reason += ", ";
        reason += alike[i];
    }
    return reason + ")";
}

host_name walk(std::string_view text, last_link last, std::vector<std::string>* shown);

}  // namespace

bool is_trusted_link(const struct stat& link) { return link.st_uid == geteuid() || link.st_uid == 0; }

void set_typed_words(std::vector<std::string> words) { typed_words = std::move(words); }

spelling choose_spelling(const std::vector<std::string>& names, std::string_view wanted,
                         std::optional<std::string_view> typed) {
    const std::string* only = nullptr;
    int matches = 0;
    for (const std::string& name : names) {
        if (!equal_ignoring_case(name, wanted)) continue;
        if (typed && name == *typed) return {spelling_outcome::found, name};
        only = &name;
        ++matches;
    }
    if (matches == 0) return {spelling_outcome::missing, {}};
    if (matches > 1) return {spelling_outcome::clash, {}};
    return {spelling_outcome::found, *only};
}

host_name map_dos_name(const char* name, uint16_t length, last_link last) {
    std::string_view text(name, length);
    text = text.substr(0, text.find('\0'));
    std::vector<std::string> shown;
    host_name found = walk(text, last, &shown);
    if (!text.empty() && is_separator(text.front())) found.shown = "/";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i != 0) found.shown += '/';
        found.shown += shown[i];
    }
    return found;
}

namespace {

// map_dos_name's walk; `shown` gets the name's components as the host
// spells them, so far as it gets, and the rest as typed or formed.
host_name walk(std::string_view text, last_link last, std::vector<std::string>* shown) {
    if (text.empty()) return refused(error_file_not_found, "no name");
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        shown->emplace_back(text);
        return refused(error_path_not_found, "a drive letter names no drive here");
    }

    const std::vector<std::string_view> prefixes = typed_prefixes(text);
    std::vector<component> pending;  // the next one last
    if (is_separator(text.back())) pending.push_back({".", false, std::nullopt, -1});
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end;
        while (start > 0 && !is_separator(text[start - 1])) --start;
        if (end > start) {
            pending.push_back({std::string(text.substr(start, end - start)), true,
                               typed_spelling(prefixes, start, end), -1});
        }
        end = start == 0 ? 0 : start - 1;
    }
    for (auto at = pending.rbegin(); at != pending.rend(); ++at) {
        if (!at->from_dos) continue;
        at->shown_at = static_cast<int>(shown->size());
        shown->push_back(at->typed ? *at->typed : at->text);
    }

    const bool absolute = is_separator(text.front());
    host_name result;
    descriptor directory;
    directory.reset(absolute ? host::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD);
    if (directory.get() < 0 && directory.get() != AT_FDCWD) return refused_by(errno);
    int links = 0;
    while (!pending.empty()) {
        const component next = std::move(pending.back());
        pending.pop_back();
        const bool is_last = pending.empty();
        // Compared as a view: g++ 12 at -O3 warns falsely on std::string == "." here.
        const std::string_view next_text = next.text;
        const bool may_fold = next.from_dos && next_text != "." && next_text != "..";
        const bool kept_last = is_last && last == last_link::keep;
        // Whether the component after this one may be looked for in a listing.
        const bool to_list = !is_last && pending.back().from_dos && pending.back().text != "." &&
                             pending.back().text != "..";
        std::string spelled = next.text;
        descriptor found;
        struct stat status {};
        // As look_up gives it, for `spelled`; a kept last component needs
        // its spelling only.
        int looked = 0;
        bool looked_up = false;
        if (may_fold && next.typed) {
            // Typed so, the entry is the one meant, whatever else differs
            // from it only in case.
            spelled = *next.typed;
            looked = kept_last ? host::fstatat(directory.get(), spelled.c_str(), &status, AT_SYMLINK_NOFOLLOW)
                               : look_up(directory.get(), spelled, is_last, to_list, &found, &status);
            if (looked < 0 && errno != ENOENT) return refused_by(errno);
            looked_up = looked >= 0;
        }
        if (may_fold && !looked_up) {
            spelled = next.text;
            std::vector<std::string> names;
            bool listed = false;
            if (const uint16_t error = names_in(&directory, &names, &listed)) return refused(error, errno);
            if (listed) {
                spelling chosen = choose_spelling(names, next.text, next.typed);
                if (chosen.outcome == spelling_outcome::clash)
                    return refused(error_access_denied, clash_reason(names, next.text));
                if (chosen.outcome == spelling_outcome::found) {
                    spelled = std::move(chosen.name);
                } else {
                    looked = -1;
                    errno = ENOENT;
                    looked_up = true;
                }
            }
        }
        const auto show = [&] {
            if (next.shown_at >= 0) (*shown)[static_cast<std::size_t>(next.shown_at)] = spelled;
        };
        if (kept_last) {
            show();
            result.directory = directory.release();
            if (result.directory < 0) return refused_by(errno);
            result.name = std::move(spelled);
            return result;
        }
        if (!looked_up) looked = look_up(directory.get(), spelled, is_last, to_list, &found, &status);
        // A missing component keeps the spelling it came with.
        if (looked >= 0) show();
        if (looked < 0) {
            if (errno != ENOENT || !is_last) return refused_by(errno);
            result.directory = directory.release();
            if (result.directory < 0) return refused_by(errno);
            result.name = std::move(spelled);
            return result;
        }
        if (looked > 0) return refused_by(looked);

        if (S_ISLNK(status.st_mode)) {
            if (!is_trusted_link(status)) return refused(error_access_denied, "a link owned by another account");
            if (++links > link_limit) return refused(error_path_not_found, ELOOP);
            char target[PATH_MAX];
            const ssize_t got = host::readlinkat(found.get(), target, sizeof target);
            if (got < 0) return refused_by(errno);
            if (got == 0 || static_cast<std::size_t>(got) >= sizeof target)
                return refused(error_path_not_found, got == 0 ? ENOENT : ENAMETOOLONG);
            const std::string_view target_text(target, static_cast<std::size_t>(got));
            if (target_text.front() == '/') {
                directory.reset(host::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (directory.get() < 0) return refused_by(errno);
            }
            push_target(target_text, &pending);
            continue;
        }
        if (is_last) {
            result.directory = directory.release();
            if (result.directory < 0) return refused_by(errno);
            result.name = std::move(spelled);
            result.exists = true;
            result.status = status;
            return result;
        }
        if (!S_ISDIR(status.st_mode)) return refused(error_path_not_found, ENOTDIR);
        directory.take(&found);
    }
    return refused(error_path_not_found, ENOENT);  // not reached: the last component returns
}

}  // namespace

}  // namespace dos::posix

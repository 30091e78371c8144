#include "platform/posix/dos_names.h"

#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

#include "platform/dos_services.h"
#include "platform/posix/host_calls.h"

namespace dos::posix {
namespace {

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

std::string joined(const std::string& path, std::string_view component) {
    std::string result = path;
    if (!result.empty() && result.back() != '/') result += '/';
    result += component;
    return result;
}

// Why a directory could not be listed, as the walk's DOS error: a failing
// device, or no descriptor left for the listing.  Anything else, such as an
// unreadable directory, lists nothing: its components then keep the
// program's spelling and the host decides whether they exist.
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

uint16_t names_in(const std::string& directory, std::vector<std::string>* names) {
    DIR* listing = host::opendir(directory.empty() ? "." : directory.c_str());
    if (!listing) return listing_error(errno);
    while (const dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names->emplace_back(name);
    }
    closedir(listing);
    return 0;
}

// The component's spelling on the host; *error is set, and the program's
// spelling kept, when its directory cannot be listed for a reason that counts.
std::string host_spelling(const std::string& directory, std::string_view component, uint16_t* error) {
    struct stat status;
    // Spares the listing in the common case; also keeps the program's spelling
    // on a host file system that folds case itself.
    if (host::lstat(joined(directory, component).c_str(), &status) == 0) return std::string(component);
    std::vector<std::string> names;
    *error = names_in(directory, &names);
    std::optional<std::string> chosen = choose_spelling(names, component);
    return chosen ? *chosen : std::string(component);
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
    default:
        return error_fail_on_int24;
    }
}

}  // namespace

std::optional<std::string> choose_spelling(const std::vector<std::string>& names,
                                           std::string_view wanted) {
    const std::string* best = nullptr;
    for (const std::string& name : names) {
        if (name == wanted) return name;
        // std::string compares its bytes as unsigned values, as memcmp does.
        if (equal_ignoring_case(name, wanted) && (!best || name < *best)) best = &name;
    }
    if (!best) return std::nullopt;
    return *best;
}

host_name map_dos_name(const char* name, uint16_t length) {
    std::string_view text(name, length);
    text = text.substr(0, text.find('\0'));
    if (text.empty()) return {error_file_not_found, {}};
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        return {error_path_not_found, {}};
    }

    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) ++end;
        if (end > start) components.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const bool names_directory = is_separator(text.back());

    std::string path = is_separator(text.front()) ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) {
        std::string_view component = components[i];
        if (component == "." || component == "..") {
            path = joined(path, component);
        } else {
            uint16_t error = 0;
            path = joined(path, host_spelling(path, component, &error));
            if (error != 0) return {error, {}};
        }
        if (i + 1 == components.size() && !names_directory) break;
        struct stat status;
        if (host::stat(path.c_str(), &status) != 0) return {walk_error(errno), {}};
        if (!S_ISDIR(status.st_mode)) return {error_path_not_found, {}};
    }
    return {0, path};
}

}  // namespace dos::posix

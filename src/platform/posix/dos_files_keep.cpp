// What a replacement's fresh file takes from the old file on a POSIX host:
// its owner, mode and extended attributes (ACLs, security labels).
#include "platform/posix/files_internal.h"
#include "platform/posix/host_calls.h"

#include <cerrno>
#include <string_view>

#include <unistd.h>

namespace dos::posix {
namespace {

// The largest list of attribute names, and of one value, that Linux keeps.
constexpr std::size_t attribute_room = 65536;

// The host fills only what it lists: the buffers are never cleared.
char attribute_names[attribute_room];
char attribute_value[attribute_room];

}  // namespace

// The fresh file must get the old file's owner, or other users of it lose
// their access: only root can give any owner, and anyone else only their
// own uid and a group they are in.
bool owner_can_be_kept(const struct stat& status) {
    const uid_t me = geteuid();
    if (me == 0) return true;
    if (me != status.st_uid) return false;
    if (status.st_gid == getegid()) return true;
    int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = getgroups(count, groups.data());
    if (count <= 0) return false;
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), status.st_gid) != groups.end();
}

// Owner before mode: a change of owner clears the set-user-ID and
// set-group-ID bits.  Each is skipped when it would change nothing, which
// also spares file systems that cannot store them.
int give_old_owner_and_mode(int fd, const handle_entry& entry) {
    struct stat fresh;
    if (host::fstat(fd, &fresh) != 0) return errno;
    if (fresh.st_uid != entry.owner || fresh.st_gid != entry.group) {
        const uid_t owner = geteuid() == 0 ? entry.owner : static_cast<uid_t>(-1);
        if (host::fchown(fd, owner, entry.group) != 0) return errno;
    }
    if ((fresh.st_mode & 07777) != (entry.mode & 07777)) {
        if (host::fchmod(fd, entry.mode & 07777) != 0) return errno;
    }
    return 0;
}

// A file's extended attributes, every one this user may see: 0, or the
// errno that refused them.  A file system without attributes has none.
int read_attributes(int fd, std::vector<attribute>* attributes) {
    const ssize_t listed = host::flistxattr(fd, attribute_names, sizeof attribute_names);
    if (listed < 0) return errno == ENOTSUP ? 0 : errno;
    const std::string_view names(attribute_names, static_cast<std::size_t>(listed));
    for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = names.find('\0', start);
        const std::string name(names.substr(start, end - start));
        start = end == std::string_view::npos ? names.size() : end + 1;
        if (name.empty()) continue;
        const ssize_t got = host::fgetxattr(fd, name.c_str(), attribute_value, sizeof attribute_value);
        if (got < 0) {
            if (errno == ENODATA) continue;  // removed since the listing
            return errno;
        }
        attributes->push_back({name, std::string(attribute_value, static_cast<std::size_t>(got))});
    }
    return 0;
}

// Makes the fresh file's extended attributes those of the old file, to the
// byte: what it lacks is set, what it has beyond them (a default ACL of the
// directory, say) is removed.  After the owner and mode, since a change of
// owner drops a file capability and a change of mode rewrites an ACL's mask.
int give_old_attributes(int fd, const std::vector<attribute>& wanted) {
    std::vector<attribute> present;
    if (const int host_error = read_attributes(fd, &present)) return host_error;
    for (const attribute& a : present) {
        const bool kept = std::any_of(wanted.begin(), wanted.end(),
                                      [&a](const attribute& w) { return w.name == a.name; });
        if (!kept && host::fremovexattr(fd, a.name.c_str()) != 0 && errno != ENODATA) return errno;
    }
    for (const attribute& w : wanted) {
        const bool same = std::any_of(present.begin(), present.end(), [&w](const attribute& a) {
            return a.name == w.name && a.value == w.value;
        });
        if (!same && host::fsetxattr(fd, w.name.c_str(), w.value.data(), w.value.size()) != 0) return errno;
    }
    return 0;
}

}  // namespace dos::posix

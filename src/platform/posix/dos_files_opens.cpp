// The DOS file services on a POSIX host: opens, creates and the close.
#include "platform/posix/dos_names.h"
#include "platform/posix/files_internal.h"
#include "platform/posix/host_calls.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace dos::posix {
namespace {

constexpr uint16_t attribute_read_only = 0x01;
constexpr char read_only[] = "read-only (no write permission is set)";
constexpr char not_regular[] = "not a regular file";
// Gives up on a name that a racer keeps turning into a link and back.
constexpr int swap_attempts = 40;

// Never through a link: the walk has followed the links it may follow.
int open_host_at(int directory, const char* name, int flags, mode_t mode) {
    int fd;
    // O_NONBLOCK keeps a FIFO that slipped past the checks from hanging the
    // open.  A regular file ignores it on Linux, so it is cleared only if a
    // read or write is ever refused for it (clear_nonblocking).
    do {
        fd = host::openat(directory, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Only regular files are files to DOS here: a directory, and any device,
// FIFO or socket, is refused like a directory.  A file without any write
// permission bit has the read-only attribute, which binds root too.
result check_opened(const struct stat& status, bool writing) {
    if (!S_ISREG(status.st_mode)) {
        trouble_reason(S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : not_regular);
        return fail(error_access_denied);
    }
    if (writing && (status.st_mode & 0222) == 0) {
        trouble_reason(read_only);
        return fail(error_access_denied);
    }
    return success(0);
}

result check_opened(int fd, bool writing) {
    struct stat status;
    if (host::fstat(fd, &status) != 0) return fail_host(errno, step::transfer);
    return check_opened(status, writing);
}

result adopt(int handle, int fd, uint8_t access, host_name& host) {
    handle_entry& entry = take_handle(handles(), static_cast<uint32_t>(handle), access);
    entry.fd = fd;
    entry.regular = true;
    entry.nonblocking = true;
    entry.directory = host.directory;
    entry.name = std::move(host.name);
    entry.shown = std::move(host.shown);
    return success(static_cast<uint32_t>(handle));
}

// Opens the regular file a DOS name leads to, and keeps it as `handle`.
// The walk has checked the last component; the open must meet that same
// file, or a racer has swapped the name since, and the walk is made again.
result open_existing(int handle, const char* name, uint16_t length, int flags, uint8_t access) {
    for (int attempt = 0; attempt < swap_attempts; ++attempt) {
        host_name host = map_dos_name(name, length, last_link::follow);
        if (host.error != 0) return fail_mapping(host);
        trouble_path(host.shown);
        if (!host.exists || !S_ISREG(host.status.st_mode)) {
            close_directory(host.directory);
            if (host.exists) trouble_reason(S_ISDIR(host.status.st_mode) ? std::strerror(EISDIR) : not_regular);
            return host.exists ? fail(error_access_denied) : fail_host(ENOENT, step::open);
        }
        const int fd = open_host_at(host.directory, host.name.c_str(), flags, 0);
        if (fd < 0) {
            const int host_error = errno;
            close_directory(host.directory);
            // A link now, where the walk met none: walk again.
            if (host_error == ELOOP) continue;
            const result failed = fail_host(host_error, step::open);
            // Refused for everyone, root too, not for this account alone.
            if (access != access_read && (host.status.st_mode & 0222) == 0) trouble_reason(read_only);
            return failed;
        }
        struct stat status;
        if (host::fstat(fd, &status) != 0) {
            const int host_error = errno;
            host::close(fd);
            close_directory(host.directory);
            return fail_host(host_error, step::transfer);
        }
        if (status.st_dev != host.status.st_dev || status.st_ino != host.status.st_ino) {
            host::close(fd);
            close_directory(host.directory);
            continue;
        }
        if (const result checked = check_opened(status, access != access_read); !checked.ok()) {
            host::close(fd);
            close_directory(host.directory);
            return checked;
        }
        return adopt(handle, fd, access, host);
    }
    trouble_reason("the name keeps changing to another file");
    return fail(error_access_denied);
}

// A file a root run creates belongs to its directory's owner and group, as
// the BBS's own files do, or the BBS could not write it.  A file system that
// fixes owners itself keeps its own.
result give_directory_owner(int fd, int directory) {
    if (geteuid() != 0) return success(0);
    struct stat status;
    if (host::fstat(directory, &status) != 0 || host::fchown(fd, status.st_uid, status.st_gid) != 0) {
        if (is_device_error(errno)) return fail_critically(critical_general_failure);
    }
    return success(0);
}

// 5Bh.  The file is created exclusively, and never through a link, even one
// to nothing: a link planted under the name could otherwise make a root run
// create any file of the machine.
result create_new(const char* name, uint16_t length, uint16_t attribute) {
    const result free = check_free_handle(handles());
    if (!free.ok()) return free;
    const int handle = static_cast<int>(free.value);
    host_name host = map_dos_name(name, length, last_link::keep);
    if (host.error != 0) return fail_mapping(host);
    trouble_path(host.shown);
    const mode_t mode = (attribute & attribute_read_only) ? 0444 : 0666;
    const int fd = open_host_at(host.directory, host.name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        const int host_error = errno;
        close_directory(host.directory);
        // 5Bh leaves whatever has that name alone.
        if (host_error != EEXIST) return fail_host(host_error, step::create);
        return fail(error_file_exists);
    }
    result checked = check_opened(fd, false);
    if (checked.ok()) checked = give_directory_owner(fd, host.directory);
    if (!checked.ok()) {
        host::close(fd);
        close_directory(host.directory);
        return checked;
    }
    return adopt(handle, fd, access_read_write, host);
}

}  // namespace
}  // namespace dos::posix

namespace dos {
using namespace posix;

result open_file(const char* name, uint16_t length, uint8_t mode) {
    start_service(name, length);
    DOVRIK_DOS_FAULT_POINT(open_file, name, length, mode);
    const result free = check_open(handles(), mode);
    if (!free.ok()) return free;
    const uint8_t access = mode & access_mask;
    const int flags = access == access_read ? O_RDONLY : access == access_write ? O_WRONLY : O_RDWR;
    return open_existing(static_cast<int>(free.value), name, length, flags, access);
}

result create_new_file(const char* name, uint16_t length, uint16_t attribute) {
    start_service(name, length);
    DOVRIK_DOS_FAULT_POINT(create_new_file, name, length, static_cast<uint8_t>(attribute));
    return create_new(name, length, attribute);
}

result close_file(uint16_t handle) {
    start_service(handle);
    // A close that fails closes the handle all the same, and a replacement
    // is then discarded.
    DOVRIK_DOS_FAULT_POINT_WITH_CLEANUP(discard_replace(handle), close_file, handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (entry->replacing) return commit(handle);
    if (entry->in_place) return finish_in_place(handle);
    const int fd = entry->fd;
    const int directory = entry->directory;
    release(handle);
    // The host's standard descriptors stay open: the number would otherwise
    // go to the next file the host opens.
    if (is_standard(handle)) return success(0);
    close_directory(directory);
    if (host::close(fd) != 0 && errno != EINTR) return fail_host(errno, step::close);
    return success(0);
}

}  // namespace dos

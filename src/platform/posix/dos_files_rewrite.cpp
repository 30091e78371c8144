// The rewrite on a POSIX host: the new content goes to a fresh file beside
// the old one, and the commit renames it over the old file once it has the
// old file's owner, mode and attributes (dos_files_keep.cpp).  Where that
// cannot be, the file is rewritten in place (dos_files_in_place.cpp).
#include "platform/posix/files_internal.h"
#include "platform/posix/host_calls.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace dos::posix {
namespace {

// The rename is done by now; only a failing device is worth a report.  The
// name walk leaves the directory open readable where it listed it, and that
// descriptor takes the flush; one opened as a path only (EBADF) needs a
// readable one of its own.
result sync_directory(int directory) {
    if (host::fsync(directory) == 0) return success(0);
    if (errno != EBADF) return is_device_error(errno) ? fail_critically(critical_general_failure) : success(0);
    int fd = host::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return is_device_error(errno) ? fail_critically(critical_general_failure) : success(0);
    const bool failed = host::fsync(fd) != 0 && is_device_error(errno);
    host::close(fd);
    if (failed) return fail_critically(critical_general_failure);
    return success(0);
}

// What becomes of a replacement the file's attributes refuse: a failing
// device and a full disk are reported, anything else leaves the rewrite in
// place.
result refused_replacement(handle_entry& entry, uint16_t handle, uint32_t new_size, int host_error) {
    if (is_device_error(host_error)) return fail_critically(critical_general_failure);
    if (host_error == ENOSPC || host_error == EDQUOT) {
        trouble_reason(std::strerror(host_error));
        return fail(error_disk_full);
    }
    return rewrite_in_place(entry, handle, new_size);
}

// Checks the name, and tells whether it leads to nothing.
result check_name(const handle_entry& entry, step during, bool* leads_nowhere) {
    struct stat named;
    *leads_nowhere = false;
    if (host::fstatat(entry.directory, entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
        if (named.st_dev != entry.device || named.st_ino != entry.inode) {
            trouble_reason("another file now has this name");
            return fail(error_access_denied);
        }
        return success(0);
    }
    if (errno == ENOENT) {
        *leads_nowhere = true;
        return success(0);
    }
    // A failing device says nothing about where the file is.
    return fail_host(errno, during);
}

// begin_replace once the handle is known to be one it may replace.
result start_replacement(handle_entry& entry, uint16_t handle, uint32_t new_size) {
    struct stat status;
    if (host::fstat(entry.fd, &status) != 0) return fail_host(errno, step::transfer);
    entry.device = status.st_dev;
    entry.inode = status.st_ino;
    // The name must still lead to the file, where the walk found it: another
    // node may have renamed its own list over it since the open, and written
    // in place the new list would go into a file no name leads to.  Deleted
    // since the open, it leads to nothing, and the new list then takes the
    // name again, as it does when the file was deleted before the open.
    bool leads_nowhere;
    if (const result checked = check_name(entry, step::transfer, &leads_nowhere); !checked.ok()) return checked;
    // A rename would split the hard links, or hand the file to a new owner.
    // A file with a name elsewhere, though not this one, keeps it in place.
    if (!S_ISREG(status.st_mode) || status.st_nlink > 1 || !owner_can_be_kept(status) ||
        (leads_nowhere && status.st_nlink != 0)) {
        return rewrite_in_place(entry, handle, new_size);
    }
    // Attributes that cannot be read cannot be kept: in place, then.
    std::vector<attribute> attributes;
    if (const int host_error = read_attributes(entry.fd, &attributes)) {
        return refused_replacement(entry, handle, new_size, host_error);
    }

    int fd = -1;
    {
        signals_held held;
        for (int attempt = 0; attempt < fresh_name_attempts && fd < 0; ++attempt) {
            const std::string fresh = fresh_name<char>(entry.name, static_cast<uint32_t>(getpid()),
                                                       static_cast<uint32_t>(attempt), NAME_MAX);
            // O_EXCL never follows a link planted under the name; O_NOFOLLOW
            // says so once more.
            fd = host::openat(entry.directory, fresh.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                std::memcpy(pending[handle].name, fresh.c_str(), fresh.size() + 1);
                pending[handle].directory = entry.directory;
                pending[handle].armed = 1;
            } else if (errno == EACCES || errno == EPERM || errno == EROFS) {
                // The directory takes no new file, but the file itself may
                // be written: rewrite it in place, as DOS would.
                return rewrite_in_place(entry, handle, new_size);
            } else if (errno == ENOSPC || errno == EDQUOT) {
                trouble_reason(std::strerror(errno));
                return fail(error_disk_full);
            } else if (errno != EEXIST && errno != EINTR) {
                return fail_host(errno, step::create);
            }
        }
    }
    if (fd < 0) return fail_cannot_make();
    // Whether the fresh file can carry the old file's attributes is known
    // only by trying, while nothing is lost yet; the commit gives them again,
    // since writing drops a file capability.  Where one cannot be given (not
    // supported, not permitted), the file is rewritten in place rather than
    // lose it, as a hard-linked file is.
    if (const int host_error = give_old_attributes(fd, attributes)) {
        host::close(fd);
        disarm(handle);
        return refused_replacement(entry, handle, new_size, host_error);
    }

    entry.original_fd = entry.fd;
    entry.original_nonblocking = entry.nonblocking;
    entry.fd = fd;
    entry.nonblocking = false;
    entry.replacing = true;
    entry.gathering = true;
    entry.new_size = new_size;
    entry.written.start(new_size);
    entry.mode = status.st_mode;
    entry.owner = status.st_uid;
    entry.group = status.st_gid;
    entry.attributes = std::move(attributes);
    return success(handle);
}

}  // namespace

result check_name(const handle_entry& entry, step during) {
    bool leads_nowhere;
    return check_name(entry, during, &leads_nowhere);
}

// Puts a replacement in place: the fresh file is synced, given the old
// file's owner, mode and attributes, closed and renamed over the real file,
// in the directory where that was found.  Any failure up to the rename
// removes the fresh file and leaves the old one as it was.
result commit(uint16_t handle) {
    hold_signals();
    handle_entry entry = std::move(handles()[handle]);
    release(handle);
    // Less than the size begin_replace was given: the rest goes now.
    int host_error = entry.gathering ? flush_gathered(entry) : 0;
    // EINVAL: the file system has nothing to sync.
    if (host_error == 0 && host::fsync(entry.fd) != 0 && errno != EINVAL) host_error = errno;
    if (host_error == 0) host_error = give_old_owner_and_mode(entry.fd, entry);
    // A fresh file that was to have none was cleared of them at its start,
    // and neither writing nor a change of owner or mode gives it any.
    if (host_error == 0 && !entry.attributes.empty()) host_error = give_old_attributes(entry.fd, entry.attributes);
    // EINTR leaves the descriptor closed on Linux, and the data was synced.
    if (host::close(entry.fd) != 0 && errno != EINTR && host_error == 0) host_error = errno;
    // Another node may have put its list under the name since the begin:
    // renamed over, it would be lost.  The original stays open for the check.
    result named = success(0);
    if (host_error == 0) named = check_name(entry, step::close);
    bool renaming = host_error == 0 && named.ok();
    if (renaming) {
        signals_held held;
        if (host::renameat(entry.directory, pending[handle].name, entry.name.c_str()) == 0) {
            pending[handle].armed = 0;
        } else {
            host_error = errno;
        }
    }
    if (renaming && (host_error == EBUSY || host_error == EXDEV)) return commit_in_place(handle, entry);
    host::close(entry.original_fd);
    if (host_error != 0 || !named.ok()) {
        disarm(handle);
        close_directory(entry.directory);
        return host_error != 0 ? fail_host(host_error, step::close) : named;
    }
    const result synced = sync_directory(entry.directory);
    close_directory(entry.directory);
    return synced;
}

}  // namespace dos::posix

namespace dos {
using namespace posix;

// The new content goes to a fresh file where it can; in place, its room is
// reserved first (new_size), so that a full disk shows before anything has
// changed.
result begin_replace(uint16_t handle, uint32_t new_size) {
    start_service(handle);
    DOVRIK_DOS_FAULT_POINT(begin_replace, handle);
    handle_entry* entry = entry_of(handle);
    if (!entry || is_standard(handle)) return fail(error_invalid_handle);
    if (entry->replacing || entry->in_place) return success(handle);
    hold_signals();
    const result started = start_replacement(*entry, handle, new_size);
    // A failure keeps them waiting for its report.
    if (started.ok() && !entry->in_place) release_signals();
    return started;
}

void discard_replace(uint16_t handle) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return;
    // Only a failure discards: its report must come, and say how the run
    // ended, before any signal could.
    hold_signals();
    abandon_in_place(*entry);
    const bool replacing = entry->replacing;
    const int fd = entry->fd;
    const int original_fd = entry->original_fd;
    const int directory = entry->directory;
    release(handle);
    if (is_standard(handle)) return;
    host::close(fd);
    if (original_fd >= 0) host::close(original_fd);
    if (replacing) disarm(handle);
    close_directory(directory);
}

}  // namespace dos

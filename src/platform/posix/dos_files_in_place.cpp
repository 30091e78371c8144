// The rewrite in place on a POSIX host: for a file a fresh one cannot
// replace (hard links, an owner or attributes it could not keep, a
// directory that takes no new file, a mount that refuses the rename), the
// room for the new content reserved before its first byte changes.
#include "platform/posix/files_internal.h"
#include "platform/posix/host_calls.h"

#include <cerrno>

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace dos::posix {
namespace {

// A failed allocation may keep what it took beyond the end of the file; a
// cut to the file's own size frees that.
void give_back_room(int fd) {
    struct stat status;
    if (host::fstat(fd, &status) == 0) host::ftruncate(fd, status.st_size);
}

// Where nothing can be allocated, the growth must fit in the free space,
// as on DOS; root may use the space kept for it.  A file system that cannot
// tell, or that gives no size at all (ramfs), is written as it is.
result check_room(int fd, uint32_t size) {
    struct stat status;
    struct statvfs disk;
    if (host::fstat(fd, &status) != 0 || host::fstatvfs(fd, &disk) != 0) {
        return is_device_error(errno) ? fail_critically(critical_general_failure) : success(0);
    }
    const uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
    if (unit == 0 || disk.f_blocks == 0) return success(0);
    const uint64_t needed = (uint64_t{size} + unit - 1) / unit;
    const uint64_t held = static_cast<uint64_t>(status.st_blocks) * 512 / unit;
    const uint64_t free_units = geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    if (needed > held + free_units) return fail(error_disk_full);
    return success(0);
}

// The end of a rewrite in place: the cut at `cut_at` (none when negative),
// then the flush to the disk and the close; 0 or the errno that failed.
int finish_writing_in_place(int fd, off_t cut_at) {
    int host_error = 0;
    if (cut_at >= 0 && host::ftruncate(fd, cut_at) != 0) host_error = errno;
    // EINVAL: the file system has nothing to sync.
    if (host_error == 0 && host::fsync(fd) != 0 && errno != EINVAL) host_error = errno;
    if (host::close(fd) != 0 && errno != EINTR && host_error == 0) host_error = errno;
    return host_error;
}

}  // namespace

// The room for `size` bytes of new content in the file `fd`, taken before
// its first byte changes, so that no write of a rewrite in place can fail
// for want of space: allocated where the file system can, the file keeping
// its size until the cut.  error_disk_full when the room cannot be had, the
// file unchanged.
result reserve_room(int fd, uint32_t size) {
    if (size == 0) return success(0);
    // A file-size limit (ulimit -f) refuses every write past it, even over
    // bytes the file has, as a full disk would.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        return fail(error_disk_full);
    }
    int allocated;
    do {
        allocated = host::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    } while (allocated != 0 && errno == EINTR);
    if (allocated == 0) return success(0);
    const int host_error = errno;
    if (host_error == EOPNOTSUPP || host_error == ENOSYS || host_error == EINVAL) return check_room(fd, size);
    // EFBIG: a file-size limit, which counts as a full disk.
    if (host_error == ENOSPC || host_error == EDQUOT || host_error == EFBIG) {
        give_back_room(fd);
        return fail(error_disk_full);
    }
    return fail_host(host_error, step::transfer);
}

// A rewrite in place, once its room is reserved.
result rewrite_in_place(handle_entry& entry, uint16_t handle, uint32_t new_size) {
    if (const result reserved = reserve_room(entry.fd, new_size); !reserved.ok()) return reserved;
    entry.in_place = true;
    return success(handle);
}

// A rename the mount refuses (a PHONES.DAT bind-mounted on its own, as in
// a container): the new content goes in place, as for a hard-linked file,
// from the copy kept of it.  The fresh file goes first, so that its room is
// free for the reservation.
result commit_in_place(uint16_t handle, const handle_entry& entry) {
    disarm(handle);
    close_directory(entry.directory);
    const int fd = entry.original_fd;
    const uint32_t size = static_cast<uint32_t>(entry.written.size());
    if (const result reserved = reserve_room(fd, size); !reserved.ok()) {
        host::close(fd);
        return reserved;
    }
    int host_error = host::lseek(fd, 0, SEEK_SET) < 0 ? errno : 0;
    bool nonblocking = entry.original_nonblocking;
    for (std::size_t done = 0; host_error == 0 && done < entry.written.size();) {
        const ssize_t put = host::write(fd, entry.written.data() + done, entry.written.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && clear_nonblocking(fd, &nonblocking)) continue;
        if (put <= 0) {
            host_error = put < 0 ? errno : ENOSPC;
        } else {
            done += static_cast<std::size_t>(put);
        }
    }
    if (host_error != 0) {
        host::close(fd);
    } else {
        host_error = finish_writing_in_place(fd, static_cast<off_t>(size));
    }
    if (host_error != 0) {
        if (host_error == EFBIG || host_error == EDQUOT) host_error = ENOSPC;
        return fail_host(host_error, step::close);
    }
    return success(0);
}

// Ends a rewrite in place: the cut that waited, the flush, the close.  Then
// a name that leads to another file by now (another node's list renamed
// over it) fails the run, since the list written is not the one the name
// shows; the file written is finished all the same, for its other names.
result finish_in_place(uint16_t handle) {
    handle_entry& entry = handles()[handle];
    const int fd = entry.fd;
    const int directory = entry.directory;
    off_t cut_at = -1;
    int host_error = 0;
    if (entry.cut_at_close) {
        cut_at = host::lseek(fd, 0, SEEK_CUR);
        if (cut_at < 0) host_error = errno;
    }
    if (host_error != 0) {
        host::close(fd);
    } else {
        host_error = finish_writing_in_place(fd, cut_at);
    }
    const result named = host_error == 0 ? check_name(entry, step::close) : success(0);
    release(handle);
    close_directory(directory);
    if (host_error != 0) return fail_host(host_error, step::close);
    return named;
}

}  // namespace dos::posix

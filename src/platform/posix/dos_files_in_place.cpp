// The rewrite in place on a POSIX host: for a file a fresh one cannot
// replace (hard links, an owner or attributes it could not keep, a
// directory that takes no new file, a mount that refuses the rename), the
// room for the new content reserved before its first byte changes.
#include "platform/posix/files_internal.h"
#include "platform/posix/host_calls.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace dos::posix {
namespace {

bool cannot_allocate(int host_error) {
    return host_error == EOPNOTSUPP || host_error == ENOSYS || host_error == EINVAL;
}

// EFBIG: a file-size limit, which counts as a full disk.
bool out_of_room(int host_error) {
    return host_error == ENOSPC || host_error == EDQUOT || host_error == EFBIG;
}

int allocate(int fd, int mode, off_t length) {
    int allocated;
    do {
        allocated = host::fallocate(fd, mode, 0, length);
    } while (allocated != 0 && errno == EINTR);
    return allocated == 0 ? 0 : errno;
}

result fail_reserving(int host_error) {
    if (out_of_room(host_error)) {
        trouble_reason(std::strerror(host_error));
        return fail(error_disk_full);
    }
    return fail_host(host_error, step::transfer);
}

// A failed fallocate keeps what it got past the file's end (ext4 and XFS
// alike): given back here.  A punched hole frees it without touching the
// last block; a cut would zero that block past the end, which XFS must
// first copy when the block is shared, taking room just when there is none.
// ext4 punches nothing past the end: where the file still holds more blocks
// than it did, the cut frees them.
result give_back_room(int fd, const struct stat& old, uint32_t size, int host_error) {
    if (off_t{size} > old.st_size) {
        host::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old.st_size, off_t{size} - old.st_size);
    }
    struct stat now;
    if (host::fstat(fd, &now) != 0 || now.st_blocks > old.st_blocks) {
        if (host::ftruncate(fd, old.st_size) != 0 && is_device_error(errno)) return fail_host(errno, step::transfer);
    }
    return fail_reserving(host_error);
}

// The growth's data blocks must fit in the free space before any is taken:
// an allocation that fails half way may keep blocks no cut gives back (an
// ext4 file whose extents outgrew its inode keeps the tree's new block).
// The space kept for root counts as taken, also for root: ext4 counts
// blocks it keeps for itself among the free ones that root sees, and the
// system's own files need that room more than the list.  A file system
// that cannot tell, or gives no size at all (ramfs), is tried as it is.
result check_room(int fd, const struct stat& status, uint32_t size) {
    struct statvfs disk;
    if (host::fstatvfs(fd, &disk) != 0) {
        return is_device_error(errno) ? fail_critically(critical_general_failure) : success(0);
    }
    const uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
    if (unit == 0 || disk.f_blocks == 0) return success(0);
    const uint64_t needed = (uint64_t{size} + unit - 1) / unit;
    const uint64_t held = static_cast<uint64_t>(status.st_blocks) * 512 / unit;
    if (needed > held + disk.f_bavail) {
        trouble_reason(std::to_string(size) + " bytes needed, " + std::to_string((held + disk.f_bavail) * unit) +
                       " free");
        return fail(error_disk_full);
    }
    return success(0);
}

// Where nothing can be allocated ahead (ext2, ext3 under the ext4 driver),
// the growth is taken by writing it: zeros from the old end to the new
// size, flushed, so that the file system has handed over every data block
// and every block that maps them (an indirect block once a file passes
// twelve) before an old byte changes.  Meanwhile a reader sees the old list
// followed by NUL bytes; the rewrite's cut takes any left.  Each write here
// changes the modification time, even when the room is then given back.
result allocate_by_writing(int fd, off_t old_size, uint32_t size, off_t* zeros_from) {
    static const char zeros[16384] = {};
    int host_error = 0;
    for (off_t at = old_size; host_error == 0 && at < off_t{size};) {
        const std::size_t count = static_cast<std::size_t>(std::min<off_t>(sizeof zeros, off_t{size} - at));
        const ssize_t put = host::pwrite(fd, zeros, count, at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            host_error = put < 0 ? errno : ENOSPC;
        } else {
            at += put;
        }
    }
    // A delayed allocation takes the blocks only here.  EINVAL: the file
    // system has nothing to sync.
    if (host_error == 0 && host::fsync(fd) != 0 && errno != EINVAL) host_error = errno;
    if (host_error == 0) {
        *zeros_from = old_size;
        return success(0);
    }
    // Cut back to the old length, the zeros go, with their blocks.  A cut
    // that fails leaves the file longer than it was, which only a failing
    // device does.
    if (host::ftruncate(fd, old_size) != 0) return fail_host(errno, step::transfer);
    return fail_reserving(host_error);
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
// its size until the cut; elsewhere written.  error_disk_full when the room
// cannot be had, the file's bytes and the disk's free space as they were.
// Where zeros were written past the old end, *zeros_from is that end.
result reserve_room(int fd, uint32_t size, off_t* zeros_from) {
    if (size == 0) return success(0);
    // A file-size limit (ulimit -f) refuses every write past it, even over
    // bytes the file has, as a full disk would.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        return fail(error_disk_full);
    }
    struct stat status;
    if (host::fstat(fd, &status) != 0) return fail_host(errno, step::transfer);
    const off_t old_size = status.st_size;
    if (const result room = check_room(fd, status, size); !room.ok()) return room;
    if (const int host_error = allocate(fd, FALLOC_FL_KEEP_SIZE, off_t{size})) {
        if (cannot_allocate(host_error)) return allocate_by_writing(fd, old_size, size, zeros_from);
        return give_back_room(fd, status, size, host_error);
    }
    // Old blocks the file shares with another (an XFS reflink, which a
    // nightly cp makes) take new ones when written over: they are copied
    // now.  A copy that runs out of room keeps the blocks it copied (the
    // list whole, and the next night needs them no more), so it comes after
    // the growth, which a failure gives back whole.  A file system without
    // the call shares nothing, or (btrfs) copies every block it writes
    // anyway, which nothing can reserve.
    const off_t overlap = std::min(old_size, off_t{size});
    if (overlap > 0) {
        const int host_error = allocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, overlap);
        if (host_error != 0 && !cannot_allocate(host_error)) return give_back_room(fd, status, size, host_error);
    }
    return success(0);
}

// A rewrite in place, once its room is reserved.
result rewrite_in_place(handle_entry& entry, uint16_t handle, uint32_t new_size) {
    if (const result reserved = reserve_room(entry.fd, new_size, &entry.zeros_from); !reserved.ok()) return reserved;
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
    off_t zeros_from = -1;
    if (const result reserved = reserve_room(fd, size, &zeros_from); !reserved.ok()) {
        host::close(fd);
        return reserved;
    }
    int host_error = host::lseek(fd, 0, SEEK_SET) < 0 ? errno : 0;
    bool nonblocking = entry.original_nonblocking;
    std::size_t done = 0;
    while (host_error == 0 && done < entry.written.size()) {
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
        if (done == 0 && zeros_from >= 0) host::ftruncate(fd, zeros_from);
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

// A rewrite in place given up before its first write leaves the old list
// as it was: the zeros that took its room go again.
void abandon_in_place(const handle_entry& entry) {
    if (entry.in_place && entry.zeros_from >= 0 && host::lseek(entry.fd, 0, SEEK_CUR) == 0) {
        host::ftruncate(entry.fd, entry.zeros_from);
    }
}

}  // namespace dos::posix

// The DOS file services on a POSIX host: reads, writes and seeks.
#include "platform/posix/files_internal.h"
#include "platform/posix/host_calls.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace dos::posix {

void wait_until_ready(int fd, short events) {
    pollfd watched = {fd, events, 0};
    poll(&watched, 1, -1);
}

// A regular file refused a transfer for the O_NONBLOCK of its open: cleared
// then, once.  False when there was nothing to clear, or it could not be.
bool clear_nonblocking(int fd, bool* nonblocking) {
    if (!*nonblocking) return false;
    *nonblocking = false;
    const int flags = host::fcntl(fd, F_GETFL);
    return flags >= 0 && host::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Writes what a replacement has gathered and not yet written: 0, or the
// errno that stopped it, ENOSPC for a full disk however the host said so.
int flush_gathered(handle_entry& entry) {
    while (entry.flushed < entry.written.size()) {
        const ssize_t put =
            host::write(entry.fd, entry.written.data() + entry.flushed, entry.written.size() - entry.flushed);
        if (put < 0) {
            const int host_error = errno;
            if (host_error == EINTR) continue;
            if (host_error == EAGAIN || host_error == EWOULDBLOCK) {
                wait_until_ready(entry.fd, POLLOUT);
                continue;
            }
            if (host_error == ENOSPC || host_error == EDQUOT || host_error == EFBIG) {
                trouble_reason(std::strerror(host_error));
                return ENOSPC;
            }
            return host_error;
        }
        if (put == 0) {
            trouble_reason(std::strerror(ENOSPC));
            return ENOSPC;
        }
        entry.flushed += static_cast<std::size_t>(put);
    }
    return 0;
}

namespace {

// A seek or a read needs the fresh file to hold what was written to it.
result stop_gathering(handle_entry& entry) {
    if (!entry.gathering) return success(0);
    entry.gathering = false;
    const int host_error = flush_gathered(entry);
    if (host_error == 0) return success(0);
    entry.written.resize(entry.flushed);
    return fail_host(host_error, step::transfer);
}

// 3Fh itself, for read_file and read_block; *moved is what the file pointer
// moved by before a failure.
result read_into(uint16_t handle, void* buffer, uint16_t count, std::size_t* moved) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (const result checked = check_read(*entry); !checked.ok()) return checked;
    if (const result flushed = stop_gathering(*entry); !flushed.ok()) return flushed;
    char* bytes = static_cast<char*>(buffer);
    std::size_t& total = *moved;
    total = 0;
    while (total < count) {
        const ssize_t got = host::read(entry->fd, bytes + total, count - total);
        if (got < 0) {
            const int host_error = errno;
            if (host_error == EINTR) continue;
            if (host_error == EAGAIN || host_error == EWOULDBLOCK) {
                if (!clear_nonblocking(entry->fd, &entry->nonblocking)) wait_until_ready(entry->fd, POLLIN);
                continue;
            }
            return fail_host(host_error, step::transfer);
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
        // A console or pipe delivers what it has; DOS returns that too.
        if (!entry->regular) break;
    }
    return success(static_cast<uint32_t>(total));
}

}  // namespace
}  // namespace dos::posix

namespace dos {
using namespace posix;

result read_file(uint16_t handle, void* buffer, uint16_t count) {
    start_service(handle);
    DOVRIK_DOS_FAULT_POINT(read_file, handle);
    std::size_t moved;
    return read_into(handle, buffer, count, &moved);
}

result read_block(uint16_t handle, uint16_t count) {
    start_service(handle);
    DOVRIK_DOS_FAULT_POINT(read_block, handle);
    if (const result checked = check_block(count); !checked.ok()) return checked;
    if (block_buffer_lent) {
        for (handle_entry& e : handles()) e.written.leave_block();
    }
    std::size_t moved;
    const result r = read_into(handle, block_buffer, count, &moved);
    // DOS refuses a read as a whole, leaving the file pointer where it was;
    // the program then reads the block's records from there.
    if (!r.ok() && moved != 0) {
        handle_entry* entry = entry_of(handle);
        if (host::lseek(entry->fd, -static_cast<off_t>(moved), SEEK_CUR) < 0) entry->position_lost = true;
    }
    return r;
}

result write_file(uint16_t handle, const void* buffer, uint16_t count) {
    start_service(handle);
    DOVRIK_DOS_FAULT_POINT(write_file, handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (const result checked = check_write(*entry); !checked.ok()) return checked;
    const int fd = entry->fd;

    if (count == 0) {
        if (entry->in_place) {
            entry->cut_at_close = true;
            return success(0);
        }
        // Written from its start, the fresh file ends where it is cut.
        if (entry->gathering) return success(0);
        struct stat status;
        if (host::fstat(fd, &status) != 0) return fail_host(errno, step::transfer);
        // A device has nothing to cut.
        if (!S_ISREG(status.st_mode)) return success(0);
        const off_t position = host::lseek(fd, 0, SEEK_CUR);
        if (position < 0 || host::ftruncate(fd, position) != 0) return fail_host(errno, step::transfer);
        // A replacement is written from its start to its end.
        if (entry->replacing) {
            entry->written.resize(static_cast<std::size_t>(position));
        }
        return success(0);
    }

    const char* bytes = static_cast<const char*>(buffer);
    if (entry->gathering) {
        const std::size_t before = entry->written.size();
        entry->written.append(bytes, count);
        if (entry->written.size() < entry->new_size) return success(count);
        const int host_error = flush_gathered(*entry);
        if (host_error == 0) return success(count);
        if (host_error != ENOSPC) return fail_host(host_error, step::transfer);
        // What of this call's bytes went into the file.
        const std::size_t kept = entry->flushed > before ? entry->flushed - before : 0;
        entry->written.resize(entry->flushed);
        return success(static_cast<uint32_t>(kept));
    }
    std::size_t total = 0;
    while (total < count) {
        const ssize_t put = host::write(fd, bytes + total, count - total);
        if (put < 0) {
            const int host_error = errno;
            if (host_error == EINTR) continue;
            if (host_error == EAGAIN || host_error == EWOULDBLOCK) {
                if (!clear_nonblocking(fd, &entry->nonblocking)) wait_until_ready(fd, POLLOUT);
                continue;
            }
            // A full disk is no error to DOS: the count comes up short.
            if (host_error == ENOSPC || host_error == EDQUOT || host_error == EFBIG) {
                trouble_reason(std::strerror(host_error));
                break;
            }
            return fail_host(host_error, step::transfer);
        }
        if (put == 0) {
            trouble_reason(std::strerror(ENOSPC));
            break;
        }
        total += static_cast<std::size_t>(put);
    }
    if (entry->replacing) entry->written.append(bytes, total);
    return success(static_cast<uint32_t>(total));
}

result seek_file(uint16_t handle, int32_t offset, uint8_t method) {
    start_service(handle);
    DOVRIK_DOS_FAULT_POINT(seek_file, handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (const result checked = check_seek(method); !checked.ok()) return checked;
    if (const result flushed = stop_gathering(*entry); !flushed.ok()) return flushed;
    const uint32_t position = dos_position(offset);
    if (host::lseek(entry->fd, static_cast<off_t>(position), SEEK_SET) < 0) {
        // A console or pipe has no position; DOS reports 0 for a device.
        if (errno == ESPIPE) return success(0);
        return fail_host(errno, step::transfer);
    }
    entry->position_lost = false;
    return success(position);
}

}  // namespace dos

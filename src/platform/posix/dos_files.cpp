// The DOS file services on a POSIX host.
//
// DOS handles are kept in a table of 20, as DOS's default per process: 0, 1
// and 2 are the host's standard descriptors, 3 and 4 (AUX and PRN on DOS)
// are never open, and a new file takes the lowest free handle from 5 on.
// Host failures are turned into the DOS error codes the core acts on; a
// device failure becomes a failed critical error, never a question.
#include "base/dos_services.h"
#include "platform/posix/dos_files.h"
#include "platform/posix/dos_names.h"
#include "platform/posix/host_calls.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace dos {
namespace {

// A DOS file pointer is 32 bits wide and unsigned; the host's must hold it.
static_assert(sizeof(off_t) >= 8);

constexpr uint16_t handle_count = 20;
constexpr uint16_t first_file_handle = 5;
constexpr uint16_t error_invalid_function = 0x01;
constexpr uint16_t attribute_read_only = 0x01;
constexpr uint8_t access_mask = 0x07;
// The standard handles were opened by the host; it alone knows their access.
constexpr uint8_t access_unknown = 0xFF;
// Gives up on a directory crowded with fresh files of killed runs.
constexpr int fresh_name_attempts = 1000;
// Gives up on a name that a racer keeps turning into a link and back.
constexpr int swap_attempts = 40;
// The largest list of attribute names, and of one value, that Linux keeps.
constexpr std::size_t attribute_room = 65536;

// read_block's buffer: 255 records, the most a 16-bit count asks for.
alignas(64) uint8_t block_buffer[65280];
// Whether a replacement keeps its content there (kept_content).
bool block_buffer_lent = false;

// What a replacement has written, kept until its commit.  It goes in the
// block buffer when it fits, whose pages a full-size USERS.DAT has touched
// already (on the heap it would be as many pages more), and moves to the
// heap should a block be read again.  The block last read is gone then: the
// program copies from it only before it starts writing PHONES.DAT.
class kept_content {
public:
    kept_content() = default;
    kept_content(kept_content&& other) noexcept { take(other); }
    kept_content& operator=(kept_content&& other) noexcept {
        if (this != &other) {
            clear();
            take(other);
        }
        return *this;
    }
    ~kept_content() { clear(); }

    // Room for `expected` bytes.
    void start(uint32_t expected) {
        if (!block_buffer_lent && heap_.empty() && expected <= sizeof block_buffer) {
            block_buffer_lent = in_block_ = true;
            block_size_ = 0;
            return;
        }
        // The list is far smaller than this; a size beyond it is not believed.
        heap_.reserve(std::min<uint32_t>(expected, uint32_t{1} << 22));
    }
    const char* data() const { return in_block_ ? reinterpret_cast<const char*>(block_buffer) : heap_.data(); }
    std::size_t size() const { return in_block_ ? block_size_ : heap_.size(); }
    void append(const char* bytes, std::size_t count) {
        if (in_block_ && block_size_ + count > sizeof block_buffer) leave_block();
        if (!in_block_) {
            heap_.append(bytes, count);
            return;
        }
        std::memcpy(block_buffer + block_size_, bytes, count);
        block_size_ += count;
    }
    // Never longer.
    void resize(std::size_t length) {
        if (in_block_) {
            block_size_ = std::min(block_size_, length);
        } else {
            heap_.resize(std::min(heap_.size(), length));
        }
    }
    void leave_block() {
        if (!in_block_) return;
        heap_.assign(data(), block_size_);
        clear_block();
    }

private:
    void clear_block() {
        if (in_block_) block_buffer_lent = false;
        in_block_ = false;
        block_size_ = 0;
    }
    void clear() {
        clear_block();
        heap_.clear();
    }
    void take(kept_content& other) {
        in_block_ = other.in_block_;
        block_size_ = other.block_size_;
        heap_ = std::move(other.heap_);
        other.in_block_ = false;
        other.block_size_ = 0;
        other.heap_.clear();
    }

    bool in_block_ = false;
    std::size_t block_size_ = 0;
    std::string heap_;
};

// An extended attribute: POSIX ACLs and security labels are kept in them.
struct attribute {
    std::string name;
    std::string value;
};

struct handle_entry {
    bool open = false;
    int fd = -1;
    uint8_t access = access_unknown;
    bool regular = false;   // reads may then be repeated until they fill up
    bool nonblocking = false;  // opened with O_NONBLOCK, not cleared yet
    // Where the file was found: its directory (an O_PATH descriptor, kept
    // open with the file) and its name there, for begin_replace.
    int directory = -1;
    std::string name;
    // A failed read_block could not put the file pointer back: reads fail
    // until a seek puts it somewhere known.
    bool position_lost = false;
    // A replacement: fd is the fresh file, which close_file renames over
    // `name` after giving it the old file's owner, mode and attributes.
    // The old file stays open, and what was written is kept, for a rename
    // the mount refuses: the new content then goes in place.
    bool replacing = false;
    // Nothing reads the fresh file before the commit, so its content is
    // gathered in `written` and goes to it in one write once new_size bytes
    // are there (flushed counts those gone), still within a write_file, whose
    // count then comes up short on a full disk as a write of its own would.
    // A seek or a read ends the gathering.
    bool gathering = false;
    uint32_t new_size = 0;
    std::size_t flushed = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::vector<attribute> attributes;
    int original_fd = -1;
    bool original_nonblocking = false;
    kept_content written;
    // A rewrite in place: the new content's room is reserved, and the cut
    // that write_file is asked for waits for close_file, since made at once
    // it would give that room back.
    bool in_place = false;
    bool cut_at_close = false;
};

// The fresh files' directories and names again, in storage a signal handler
// may read.
struct pending_fresh_file {
    volatile sig_atomic_t armed;
    int directory;
    char name[NAME_MAX + 1];
};
pending_fresh_file pending[handle_count];

std::array<handle_entry, handle_count>& handles() {
    static std::array<handle_entry, handle_count> table = [] {
        std::array<handle_entry, handle_count> initial{};
        for (uint16_t h = 0; h < 3; ++h) {
            initial[h].open = true;
            initial[h].fd = h;
        }
        return initial;
    }();
    return table;
}

uint16_t last_error = 0;
critical_error recorded_critical = {false, 0};

handle_entry* entry_of(uint16_t handle) {
    if (handle >= handle_count || !handles()[handle].open) return nullptr;
    return &handles()[handle];
}

int free_handle() {
    for (uint16_t h = first_file_handle; h < handle_count; ++h) {
        if (!handles()[h].open) return h;
    }
    return -1;
}

void release(uint16_t handle) { handles()[handle] = handle_entry{}; }

void close_directory(int directory) {
    if (directory >= 0) host::close(directory);
}

bool is_standard(uint16_t handle) { return handle < 3; }

result success(uint32_t value) { return {0, value}; }

result fail(uint16_t error, uint16_t extended) {
    last_error = extended;
    return {error, 0};
}

result fail(uint16_t error) { return fail(error, error); }

result fail_critically(uint8_t code) {
    recorded_critical = {true, code};
    return fail(error_fail_on_int24);
}

// What the call was doing when the host refused it; the same errno means
// different things to DOS in each.
enum class step { open, create, transfer, close };

// A closed pipe on standard output is no device failure: the console
// ignores its write results, and a critical error recorded there would
// stand in for the message of a later failure.
bool is_device_error(int host_error) {
    return host_error == EIO || host_error == ENXIO || host_error == ENODEV || host_error == ESTALE;
}

result fail_host(int host_error, step during) {
    if (is_device_error(host_error)) return fail_critically(critical_general_failure);
    const bool naming = during == step::open || during == step::create;
    switch (host_error) {
    case ENOENT:
        // With O_CREAT only a directory of the path can be missing.
        if (during == step::open) return fail(error_file_not_found);
        return fail(naming ? error_path_not_found : error_access_denied);
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return fail(naming ? error_path_not_found : error_access_denied);
    case EMFILE:
    case ENFILE:
        return fail(error_too_many_open_files);
    case EBADF:
        return fail(error_invalid_handle);
    case ENOSPC:
    case EDQUOT:
        if (during == step::close) return fail(error_disk_full);
        return fail(error_access_denied, error_cannot_make);
    default:
        return fail(error_access_denied);
    }
}

result fail_mapping(uint16_t error) {
    if (error == error_fail_on_int24) return fail_critically(critical_general_failure);
    return fail(error);
}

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
    if (!S_ISREG(status.st_mode)) return fail(error_access_denied);
    if (writing && (status.st_mode & 0222) == 0) return fail(error_access_denied);
    return success(0);
}

result check_opened(int fd, bool writing) {
    struct stat status;
    if (host::fstat(fd, &status) != 0) return fail_host(errno, step::transfer);
    return check_opened(status, writing);
}

result adopt(int handle, int fd, uint8_t access, int directory, std::string name) {
    handle_entry& entry = handles()[static_cast<std::size_t>(handle)];
    entry = handle_entry{};
    entry.open = true;
    entry.fd = fd;
    entry.access = access;
    entry.regular = true;
    entry.nonblocking = true;
    entry.directory = directory;
    entry.name = std::move(name);
    return success(static_cast<uint32_t>(handle));
}

// Opens the regular file a DOS name leads to, and keeps it as `handle`.
// The walk has checked the last component; the open must meet that same
// file, or a racer has swapped the name since, and the walk is made again.
result open_existing(int handle, const char* name, uint16_t length, int flags, uint8_t access) {
    for (int attempt = 0; attempt < swap_attempts; ++attempt) {
        posix::host_name host = posix::map_dos_name(name, length, posix::last_link::follow);
        if (host.error != 0) return fail_mapping(host.error);
        if (!host.exists || !S_ISREG(host.status.st_mode)) {
            close_directory(host.directory);
            return host.exists ? fail(error_access_denied) : fail_host(ENOENT, step::open);
        }
        const int fd = open_host_at(host.directory, host.name.c_str(), flags, 0);
        if (fd < 0) {
            const int host_error = errno;
            close_directory(host.directory);
            // A link now, where the walk met none: walk again.
            if (host_error == ELOOP) continue;
            return fail_host(host_error, step::open);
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
        return adopt(handle, fd, access, host.directory, std::move(host.name));
    }
    return fail(error_access_denied);
}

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
            if (host_error == ENOSPC || host_error == EDQUOT || host_error == EFBIG) return ENOSPC;
            return host_error;
        }
        if (put == 0) return ENOSPC;
        entry.flushed += static_cast<std::size_t>(put);
    }
    return 0;
}

// A seek or a read needs the fresh file to hold what was written to it.
result stop_gathering(handle_entry& entry) {
    if (!entry.gathering) return success(0);
    entry.gathering = false;
    const int host_error = flush_gathered(entry);
    if (host_error == 0) return success(0);
    entry.written.resize(entry.flushed);
    return fail_host(host_error, step::transfer);
}

// The ending signals wait while a rewrite in place is under way, since it
// cannot be undone once begun (for a fresh file the signal handler removes
// it instead), and from the start of a commit.  Once the new content is in
// place they wait for good: the run is complete, and must end with the
// exit code that says so.  A rewrite or commit that fails lets them
// through again.
sigset_t mask_before_hold;
bool holding = false;
bool held_to_the_end = false;

void hold_signals() {
    if (holding) return;
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &mask_before_hold);
    holding = true;
}

void release_signals() {
    if (!holding || held_to_the_end) return;
    holding = false;
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

void hold_signals_to_the_end() {
    hold_signals();
    held_to_the_end = true;
}

// Signals are held off while a fresh file and its record in `pending` come
// or go together, so the signal handler never misses or outlives one; a
// hold already in force does that by itself.
struct signals_held {
    bool blocked = false;
    sigset_t previous;
    signals_held() {
        if (holding) return;
        sigset_t all;
        sigfillset(&all);
        blocked = sigprocmask(SIG_BLOCK, &all, &previous) == 0;
    }
    ~signals_held() {
        if (blocked) sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

void disarm(uint16_t handle) {
    signals_held held;
    host::unlinkat(pending[handle].directory, pending[handle].name);
    pending[handle].armed = 0;
}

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

std::string fresh_name(const std::string& base, int attempt) {
    const std::string suffix =
        ".dovrik-" + std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(attempt);
    const std::size_t room = static_cast<std::size_t>(NAME_MAX) - 1 - suffix.size();
    return "." + base.substr(0, room) + suffix;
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
// The host fills only what it lists: the buffers are never cleared.
char attribute_names[attribute_room];
char attribute_value[attribute_room];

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

// The rename is done by now; only a failing device is worth a report.
result sync_directory(int directory) {
    int fd = host::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return is_device_error(errno) ? fail_critically(critical_general_failure) : success(0);
    const bool failed = host::fsync(fd) != 0 && is_device_error(errno);
    host::close(fd);
    if (failed) return fail_critically(critical_general_failure);
    return success(0);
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
        release_signals();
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
        release_signals();
        if (host_error == EFBIG || host_error == EDQUOT) host_error = ENOSPC;
        return fail_host(host_error, step::close);
    }
    hold_signals_to_the_end();
    return success(0);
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
    bool renaming = host_error == 0;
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
    if (host_error != 0) {
        disarm(handle);
        close_directory(entry.directory);
        release_signals();
        return fail_host(host_error, step::close);
    }
    hold_signals_to_the_end();
    const result synced = sync_directory(entry.directory);
    close_directory(entry.directory);
    return synced;
}

// Ends a rewrite in place: the cut that waited, the flush, the close.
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
    release(handle);
    if (host_error != 0) {
        host::close(fd);
    } else {
        host_error = finish_writing_in_place(fd, cut_at);
    }
    close_directory(directory);
    if (host_error != 0) {
        release_signals();
        return fail_host(host_error, step::close);
    }
    hold_signals_to_the_end();
    return success(0);
}

// 3Ch, and with only_new 5Bh.  The file is created exclusively, and never
// through a link, even one to nothing: a link planted under the name could
// otherwise make a root run create any file of the machine.
result create(const char* name, uint16_t length, uint16_t attribute, bool only_new) {
    const int handle = free_handle();
    if (handle < 0) return fail(error_too_many_open_files);
    posix::host_name host = posix::map_dos_name(name, length, posix::last_link::keep);
    if (host.error != 0) return fail_mapping(host.error);
    const mode_t mode = (attribute & attribute_read_only) ? 0444 : 0666;

    // Whether the file is new decides whether its mode may refuse the
    // create, and O_TRUNC would cut a read-only file before root learns it
    // is one: so create exclusively first, and cut an old file only after
    // checking it.
    const int fd = open_host_at(host.directory, host.name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        const int host_error = errno;
        close_directory(host.directory);
        // 5Bh leaves whatever has that name alone.
        if (host_error != EEXIST) return fail_host(host_error, step::create);
        if (only_new) return fail(error_file_exists);
        const result opened = open_existing(handle, name, length, O_RDWR, access_read_write);
        // A link to nothing: its target is not created.
        if (!opened.ok()) return opened.error == error_file_not_found ? fail(error_access_denied) : opened;
        if (host::ftruncate(handles()[static_cast<std::size_t>(handle)].fd, 0) != 0) {
            const int truncate_error = errno;
            discard_replace(static_cast<uint16_t>(handle));
            return fail_host(truncate_error, step::create);
        }
        return opened;
    }
    result checked = check_opened(fd, false);
    if (checked.ok()) checked = give_directory_owner(fd, host.directory);
    if (!checked.ok()) {
        host::close(fd);
        close_directory(host.directory);
        return checked;
    }
    return adopt(handle, fd, access_read_write, host.directory, std::move(host.name));
}

// Sixteen-byte copies of fixed size, each one unaligned load and store.
template <std::size_t... i>
void copy_record(uint8_t* to, const uint8_t* from, std::index_sequence<i...>) {
    (std::memcpy(to + 16 * i, from + 16 * i, 16), ...);
}


// 3Fh itself, for read_file and read_block; *moved is what the file pointer
// moved by before a failure.
result read_into(uint16_t handle, void* buffer, uint16_t count, std::size_t* moved) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (entry->access == access_write) return fail(error_access_denied);
    if (entry->position_lost) return fail_critically(critical_general_failure);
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

result open_file(const char* name, uint16_t length, uint8_t mode) {
    DOVRIK_DOS_FAULT_POINT(open_file, name, length, mode);
    const uint8_t access = mode & access_mask;
    if (access > access_read_write) return fail(error_invalid_access);
    const int handle = free_handle();
    if (handle < 0) return fail(error_too_many_open_files);
    const int flags = access == access_read ? O_RDONLY : access == access_write ? O_WRONLY : O_RDWR;
    return open_existing(handle, name, length, flags, access);
}

result create_file(const char* name, uint16_t length, uint16_t attribute) {
    DOVRIK_DOS_FAULT_POINT(create_file, name, length, static_cast<uint8_t>(attribute));
    return create(name, length, attribute, false);
}

result create_new_file(const char* name, uint16_t length, uint16_t attribute) {
    DOVRIK_DOS_FAULT_POINT(create_new_file, name, length, static_cast<uint8_t>(attribute));
    return create(name, length, attribute, true);
}

result close_file(uint16_t handle) {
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

result read_file(uint16_t handle, void* buffer, uint16_t count) {
    DOVRIK_DOS_FAULT_POINT(read_file, handle);
    std::size_t moved;
    return read_into(handle, buffer, count, &moved);
}

uint16_t block_buffer_size() { return sizeof block_buffer; }

result read_block(uint16_t handle, uint16_t count) {
    DOVRIK_DOS_FAULT_POINT(read_block, handle);
    if (count > sizeof block_buffer) return fail(error_invalid_function);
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

// A whole record, the usual case, is copied in sixteen vector moves: left to
// itself the compiler makes a string move of it, whose start costs more
// than the record, 32,767 times a run.
void copy_from_block(uint16_t offset, void* destination, uint16_t count) {
    constexpr uint16_t record = 256;
    if (count == record) {
        copy_record(static_cast<uint8_t*>(destination), block_buffer + offset, std::make_index_sequence<record / 16>());
        return;
    }
    std::memcpy(destination, block_buffer + offset, count);
}

result write_file(uint16_t handle, const void* buffer, uint16_t count) {
    DOVRIK_DOS_FAULT_POINT(write_file, handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (entry->access == access_read) return fail(error_access_denied);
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
            if (host_error == ENOSPC || host_error == EDQUOT || host_error == EFBIG) break;
            return fail_host(host_error, step::transfer);
        }
        if (put == 0) break;
        total += static_cast<std::size_t>(put);
    }
    if (entry->replacing) entry->written.append(bytes, total);
    return success(static_cast<uint32_t>(total));
}

result seek_file(uint16_t handle, int32_t offset, uint8_t method) {
    DOVRIK_DOS_FAULT_POINT(seek_file, handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (method > seek_from_end) return fail(error_invalid_function);
    if (const result flushed = stop_gathering(*entry); !flushed.ok()) return flushed;
    const int fd = entry->fd;
    off_t base = 0;
    if (method == seek_from_current) base = host::lseek(fd, 0, SEEK_CUR);
    if (method == seek_from_end) base = host::lseek(fd, 0, SEEK_END);
    // DOS keeps a 32-bit unsigned pointer: a position before the start wraps
    // round, and the file's next read or write meets the far end.
    const uint32_t position = static_cast<uint32_t>(static_cast<uint64_t>(base) +
                                                    static_cast<uint64_t>(int64_t{offset}));
    if (base < 0 || host::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) {
        // A console or pipe has no position; DOS reports 0 for a device.
        if (errno == ESPIPE) return success(0);
        return fail_host(errno, step::transfer);
    }
    entry->position_lost = false;
    return success(position);
}

uint16_t extended_error() { return last_error; }

namespace {

// A rewrite in place, once its room is reserved.
result rewrite_in_place(handle_entry& entry, uint16_t handle, uint32_t new_size) {
    if (const result reserved = reserve_room(entry.fd, new_size); !reserved.ok()) return reserved;
    entry.in_place = true;
    return success(handle);
}

// What becomes of a replacement the file's attributes refuse: a failing
// device and a full disk are reported, anything else leaves the rewrite in
// place.
result refused_replacement(handle_entry& entry, uint16_t handle, uint32_t new_size, int host_error) {
    if (is_device_error(host_error)) return fail_critically(critical_general_failure);
    if (host_error == ENOSPC || host_error == EDQUOT) return fail(error_disk_full);
    return rewrite_in_place(entry, handle, new_size);
}

// begin_replace once the handle is known to be one it may replace.
result start_replacement(handle_entry& entry, uint16_t handle, uint32_t new_size) {
    struct stat status;
    if (host::fstat(entry.fd, &status) != 0) return fail_host(errno, step::transfer);
    // A rename would split the hard links, or hand the file to a new owner.
    if (!S_ISREG(status.st_mode) || status.st_nlink > 1 || !owner_can_be_kept(status)) {
        return rewrite_in_place(entry, handle, new_size);
    }
    // The name must still lead to the file, where the walk found it; or,
    // deleted since the open, to nothing, and the new list then takes the
    // name again (written in place it would go into a file no name leads
    // to), as it does when the file was deleted before the open.  When the
    // name has moved on, the file is rewritten in place; but a failing device
    // says nothing about where it is, and is reported.
    struct stat named;
    if (host::fstatat(entry.directory, entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
        if (status.st_nlink == 0 || named.st_dev != status.st_dev || named.st_ino != status.st_ino) {
            return rewrite_in_place(entry, handle, new_size);
        }
    } else if (errno != ENOENT || status.st_nlink != 0) {
        if (is_device_error(errno)) return fail_critically(critical_general_failure);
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
            const std::string fresh = fresh_name(entry.name, attempt);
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
                return fail(error_disk_full);
            } else if (errno != EEXIST && errno != EINTR) {
                return fail_host(errno, step::create);
            }
        }
    }
    if (fd < 0) return fail(error_access_denied, error_cannot_make);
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

// The new content goes to a fresh file where it can; in place, its room is
// reserved first (new_size), so that a full disk shows before anything has
// changed.
result begin_replace(uint16_t handle, uint32_t new_size) {
    DOVRIK_DOS_FAULT_POINT(begin_replace, handle);
    handle_entry* entry = entry_of(handle);
    if (!entry || is_standard(handle)) return fail(error_invalid_handle);
    if (entry->replacing || entry->in_place) return success(handle);
    hold_signals();
    const result started = start_replacement(*entry, handle, new_size);
    // Only a rewrite in place keeps them waiting.
    if (!started.ok() || !entry->in_place) release_signals();
    return started;
}

void discard_replace(uint16_t handle) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return;
    const bool replacing = entry->replacing;
    const int fd = entry->fd;
    const int original_fd = entry->original_fd;
    const int directory = entry->directory;
    release(handle);
    release_signals();
    if (is_standard(handle)) return;
    host::close(fd);
    if (original_fd >= 0) host::close(original_fd);
    if (replacing) disarm(handle);
    close_directory(directory);
}

critical_error take_critical_error() {
    const critical_error taken = recorded_critical;
    recorded_critical = {false, 0};
    return taken;
}

}  // namespace dos

void discard_all_replacements_for_signal() {
    const int saved_errno = errno;
    for (dos::pending_fresh_file& fresh : dos::pending) {
        if (fresh.armed) {
            unlinkat(fresh.directory, fresh.name, 0);
            fresh.armed = 0;
        }
    }
    errno = saved_errno;
}

bool open_closed_standard_handles() {
    // One call for the three: a descriptor not open comes back POLLNVAL.
    pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const bool polled = poll(standard, 3, 0) >= 0;
    for (int fd = 0; fd < 3; ++fd) {
        if (polled ? (standard[fd].revents & POLLNVAL) == 0 : host::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, since those below are open.
        const int opened = host::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened != fd) return false;
    }
    return true;
}

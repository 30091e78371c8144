// What the parts of the POSIX file services share (dos_files_*.cpp): the
// handle table, the mapping of host errors to DOS errors, and the calls one
// part makes into another.  Beside them, the host code all hosts share
// (platform/shared/host_files.h).
#pragma once

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "base/dos_services.h"
#include "platform/shared/host_files.h"

namespace dos::posix {

using namespace shared;

// A DOS file pointer is 32 bits wide and unsigned; the host's must hold it.
static_assert(sizeof(off_t) >= 8);

// Whether a replacement keeps its content in the block buffer (kept_content).
extern bool block_buffer_lent;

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

struct handle_entry : handle_state {
    int fd = -1;
    bool regular = false;   // reads may then be repeated until they fill up
    bool nonblocking = false;  // opened with O_NONBLOCK, not cleared yet
    // Where the file was found: its directory (an O_PATH descriptor, kept
    // open with the file) and its name there, for begin_replace.
    int directory = -1;
    std::string name;
    // The file as the walk spelled it, for the line after a report.
    std::string shown;
    // The file itself, once a rewrite begins: what the name must still lead
    // to when it commits.
    dev_t device = 0;
    ino_t inode = 0;
    // A replacement (replacing): fd is the fresh file, which close_file
    // renames over `name` after giving it the old file's owner, mode and
    // attributes.  The old file stays open, and what was written is kept,
    // for a rename the mount refuses: the new content then goes in place.
    // Nothing reads the fresh file before the commit, so its content is
    // gathered in `written` and goes to it in one write once new_size bytes
    // are there (flushed counts those gone), still within a write_file, whose
    // count then comes up short on a full disk as a write of its own would.
    // A seek or a read ends the gathering.
    bool gathering = false;
    std::size_t flushed = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::vector<attribute> attributes;
    int original_fd = -1;
    bool original_nonblocking = false;
    kept_content written;
    // A rewrite in place (in_place): the new content's room is reserved,
    // and the cut that write_file is asked for waits for close_file, since
    // made at once it would give that room back.
    bool cut_at_close = false;
    // Where the room was taken by writing zeros past the old end: that end,
    // which a rewrite given up before its first write cuts back to.
    off_t zeros_from = -1;
};

// ---- The handle table and host errors (dos_files_handles.cpp) ----

handle_table<handle_entry>& handles();
inline handle_entry* entry_of(uint16_t handle) { return open_entry(handles(), handle); }
inline void release(uint16_t handle) { handles()[handle] = handle_entry{}; }
void close_directory(int directory);

// Whether a host error is the device's failure, which DOS reports as a
// critical error.
bool is_device_error(int host_error);
result fail_host(int host_error, step during);
// A refusal of the name's walk (map_dos_name), its file and reason noted.
struct host_name;
result fail_mapping(const host_name& host);
// The start of a service: on the file open as `handle`, or on a DOS name.
void start_service(uint16_t handle);
void start_service(const char* name, uint16_t length);

// ---- Transfers (dos_files_transfers.cpp) ----

void wait_until_ready(int fd, short events);
bool clear_nonblocking(int fd, bool* nonblocking);
int flush_gathered(handle_entry& entry);

// ---- Signals held (dos_files_signals.cpp) ----

// Once held, the ending signals wait until the run ends; release_signals
// lets them through while the new content goes to a fresh file, which the
// signal handler removes.
void hold_signals();
void release_signals();

// Signals are held off while a fresh file and its record in `pending` come
// or go together, so the signal handler never misses or outlives one; a
// hold already in force does that by itself.
struct signals_held {
    bool blocked = false;
    sigset_t previous;
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

// The fresh files' directories and names again, in storage a signal handler
// may read.
struct pending_fresh_file {
    volatile sig_atomic_t armed;
    int directory;
    char name[NAME_MAX + 1];
};
extern pending_fresh_file pending[handle_count];

// Removes the fresh file of `handle`'s replacement.
void disarm(uint16_t handle);

// ---- What the fresh file keeps of the old (dos_files_keep.cpp) ----

bool owner_can_be_kept(const struct stat& status);
int give_old_owner_and_mode(int fd, const handle_entry& entry);
int read_attributes(int fd, std::vector<attribute>* attributes);
int give_old_attributes(int fd, const std::vector<attribute>& wanted);

// ---- The rewrite (dos_files_rewrite.cpp) ----

result commit(uint16_t handle);
// Whether `entry`'s name still leads to the file being rewritten (device
// and inode): error_access_denied when it now leads to another file, which
// another node put there meanwhile; success when it leads to the file or to
// nothing (deleted: the rename makes it again).
result check_name(const handle_entry& entry, step during);

// ---- The rewrite in place (dos_files_in_place.cpp) ----

result reserve_room(int fd, uint32_t size, off_t* zeros_from);
result rewrite_in_place(handle_entry& entry, uint16_t handle, uint32_t new_size);
result commit_in_place(uint16_t handle, const handle_entry& entry);
result finish_in_place(uint16_t handle);
void abandon_in_place(const handle_entry& entry);

}  // namespace dos::posix

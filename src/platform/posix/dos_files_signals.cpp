// The ending signals held off while the rewrite may not be interrupted, and
// the fresh files a signal handler removes.
#include "platform/posix/dos_files.h"
#include "platform/posix/files_internal.h"
#include "platform/posix/host_calls.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <sys/syscall.h>
#include <unistd.h>

namespace dos::posix {
namespace {

// The ending signals wait while a rewrite in place is under way, since it
// cannot be undone once begun (for a fresh file the signal handler removes
// it instead), from the start of a commit, and from any failure of the
// rewrite.  Once held they wait until the run ends, whatever happens next:
// the new list in place ends it with 0, a failure with its report and 255,
// and neither may be turned into an end by the signal, which would say the
// old list is there.  Only the start of a rewrite through a fresh file lets
// them through again.
sigset_t mask_before_hold;
bool holding = false;
// Set whenever the signals are held, by a hold or by signals_held: what
// the signal handler asks (defer_sent_signal).
volatile sig_atomic_t held = 0;
volatile sig_atomic_t deferred = 0;

// A fault of the program's own (a bad address, a trap) cannot wait: the
// kernel ends the process at once should it be blocked, with no handler to
// remove a fresh file.  These stay open to the handler, which holds them
// only when another process sent them.
constexpr int fault_signals[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

// The mask is set by the kernel's call itself: the C library's would open
// it to the two real-time signals it keeps, which the run keeps blocked.
// The kernel's mask is 64 bits wide, the first word of a sigset_t.
int set_mask(int how, const sigset_t* set, sigset_t* previous) {
    return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, previous, sizeof(uint64_t)));
}

void block_held_signals(sigset_t* previous) {
    held = 1;
    sigset_t blocked;
    sigfillset(&blocked);
    for (int s : fault_signals) sigdelset(&blocked, s);
    set_mask(SIG_BLOCK, &blocked, previous);
}

void unblock(const sigset_t& previous) {
    set_mask(SIG_SETMASK, &previous, nullptr);
    held = 0;
    // Raised now, it ends the run as it would have when it came.
    if (const int s = deferred) {
        deferred = 0;
        raise(s);
    }
}

}  // namespace

pending_fresh_file pending[handle_count];

void hold_signals() {
    if (holding) return;
    block_held_signals(&mask_before_hold);
    holding = true;
}

void release_signals() {
    if (!holding) return;
    holding = false;
    unblock(mask_before_hold);
}

signals_held::signals_held() {
    if (holding) return;
    block_held_signals(&previous);
    blocked = true;
}

signals_held::~signals_held() {
    if (blocked) unblock(previous);
}

void disarm(uint16_t handle) {
    signals_held guard;
    host::unlinkat(pending[handle].directory, pending[handle].name);
    pending[handle].armed = 0;
}

}  // namespace dos::posix

void discard_all_replacements_for_signal() {
    const int saved_errno = errno;
    for (dos::posix::pending_fresh_file& fresh : dos::posix::pending) {
        if (fresh.armed) {
            unlinkat(fresh.directory, fresh.name, 0);
            fresh.armed = 0;
        }
    }
    errno = saved_errno;
}

bool defer_sent_signal(int signal_number) {
    using namespace dos::posix;
    const bool left_open = std::any_of(std::begin(fault_signals), std::end(fault_signals),
                                       [signal_number](int s) { return s == signal_number; });
    if (!held || !left_open) return false;
    deferred = signal_number;
    return true;
}

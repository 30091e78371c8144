// The ending signals held off while the rewrite may not be interrupted, and
// the fresh files a signal handler removes.
#include "platform/posix/dos_files.h"
#include "platform/posix/files_internal.h"
#include "platform/posix/host_calls.h"

#include <cerrno>

#include <unistd.h>

namespace dos::posix {
namespace {

// The ending signals wait while a rewrite in place is under way, since it
// cannot be undone once begun (for a fresh file the signal handler removes
// it instead), and from the start of a commit.  Once the new content is in
// place they wait for good: the run is complete, and must end with the
// exit code that says so.  A rewrite or commit that fails lets them
// through again.
sigset_t mask_before_hold;
bool holding = false;
bool held_to_the_end = false;

}  // namespace

pending_fresh_file pending[handle_count];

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

signals_held::signals_held() {
    if (holding) return;
    sigset_t all;
    sigfillset(&all);
    blocked = sigprocmask(SIG_BLOCK, &all, &previous) == 0;
}

signals_held::~signals_held() {
    if (blocked) sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void disarm(uint16_t handle) {
    signals_held held;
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

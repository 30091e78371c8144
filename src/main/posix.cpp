// The program on a POSIX host: each argument is one word of the run.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "driver/command_line.h"
#include "driver/run.h"
#include "platform/posix/dos_files.h"
#include "platform/posix/dos_names.h"
#include "platform/posix/dos_process.h"

namespace {

// The signals that end a process unless it catches them (the real-time ones
// too, below), but SIGPIPE and SIGXFSZ, which the run ignores.  Whichever
// ends the run, PHONES.DAT must stay as it was and the terminal as it was
// found.
constexpr int ending_signals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS,
};

// A replacement not yet put in place is removed, then the signal takes its
// usual effect: the default action is back, and the raised signal stays
// blocked until the handler returns.  A fault of the program's own ends it
// so even while the rewrite holds the signals; the same signal sent by
// another process then waits with the others.
extern "C" void on_ending_signal(int signal_number, siginfo_t* info, void*) {
    if (info->si_code <= 0 && defer_sent_signal(signal_number)) return;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    discard_all_replacements_for_signal();
    restore_console_for_signal();
    raise(signal_number);
}

// The mask the run began with, and the real-time signals below the C
// library's SIGRTMIN blocked too: those are the library's own, it lets no
// program catch them, so they are blocked for the whole run, by the
// kernel's call, which the library's would refuse.  Sent, they wait, and
// the run's end drops them.  One call puts back the mask and adds them.
void restore_mask_blocking_reserved(const sigset_t& previous) {
    uint64_t mask;
    static_assert(sizeof previous >= sizeof mask);
    std::memcpy(&mask, &previous, sizeof mask);
    for (int s = __SIGRTMIN; s < SIGRTMIN; ++s) mask |= uint64_t{1} << (s - 1);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
}

void install_signal_handlers() {
    // A closed pipe on standard output must not end the run half way, nor a
    // file-size limit: a write it refuses comes up short, a full disk.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    struct sigaction action {};
    action.sa_sigaction = on_ending_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    // One call a signal: the handler goes in, and a signal ignored from the
    // start (nohup, a background job) gets its SIG_IGN back.  Blocked
    // meanwhile, such a signal waits, and SIG_IGN then discards it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    auto catch_signal = [&action](int s) {
        struct sigaction inherited {};
        if (sigaction(s, &action, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            sigaction(s, &inherited, nullptr);
        }
    };
    for (int s : ending_signals) catch_signal(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) catch_signal(s);
    restore_mask_blocking_reserved(previous);
}

}  // namespace

int main(int argc, char** argv) {
    // `dovrik ... >&-` would otherwise give USERS.DAT descriptor 1, and the
    // progress lines would go into it.
    if (!open_closed_standard_handles()) return 255;
    install_signal_handlers();

    // The run upper-cases the words in place; the names need the two
    // directories as typed, to tell entries apart that differ only in case.
    std::vector<std::string> directories;
    for (int i = 1; i < argc && i <= 2; ++i) directories.emplace_back(argv[i]);
    dos::posix::set_typed_words(std::move(directories));

    // Each argument one word, so that "/srv/my bbs/node1" names one
    // directory.  Static: the run ends the process without returning here,
    // and the words are in use to the end.
    static std::vector<command_argument> arguments;
    for (int i = 1; i < argc; ++i) {
        uint8_t* text = reinterpret_cast<uint8_t*>(argv[i]);
        arguments.push_back(command_argument{text, static_cast<uint32_t>(std::strlen(argv[i]))});
    }
    run_dovrik_arguments(arguments.data(), static_cast<uint32_t>(arguments.size()));
}

// The program on a POSIX host: the arguments become the command tail.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/run.h"
#include "platform/posix/dos_files.h"

namespace {

// An interrupt leaves PHONES.DAT as it was: a replacement not yet put in
// place is removed before the signal takes its usual effect.
extern "C" void on_interrupt(int signal_number) {
    discard_all_replacements_for_signal();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on standard output must not end the run half way.
    std::signal(SIGPIPE, SIG_IGN);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, on_interrupt);

    // Joined with single blanks, the arguments split into the same words
    // again; unlike DOS's 126 characters, a host tail has no length limit.
    std::vector<uint8_t> tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail.push_back(' ');
        tail.insert(tail.end(), argv[i], argv[i] + std::strlen(argv[i]));
    }
    tail.push_back(0x0D);
    run_dovrik(tail.data(), static_cast<uint32_t>(tail.size()));
}

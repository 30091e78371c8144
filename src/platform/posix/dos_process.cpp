// Console and process services on a POSIX host.
#include <atomic>
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "base/dos_services.h"
#include "platform/posix/dos_process.h"

namespace {

// The terminal's own settings while the key wait has changed them, so that a
// signal ending the process then does not leave the terminal without echo.
termios terminal_settings {};
volatile sig_atomic_t terminal_changed = 0;

void write_all(const void* bytes, size_t length) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, length);
        if (n <= 0) return;
        p += n;
        length -= static_cast<size_t>(n);
    }
}

// A descriptor that turns readable when one of the ending signals that the
// rewrite holds arrives (those blocked that the run catches); -1 when none
// is held.
int watch_held_signals() {
    sigset_t blocked;
    if (::sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0) return -1;
    sigset_t watched;
    sigemptyset(&watched);
    bool any = false;
    for (int s = 1; s <= SIGRTMAX; ++s) {
        struct sigaction current {};
        if (sigismember(&blocked, s) == 1 && ::sigaction(s, nullptr, &current) == 0 &&
            current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
            sigaddset(&watched, s);
            any = true;
        }
    }
    return any ? ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK) : -1;
}

// One key, or nothing once a held signal has come: that signal never ends
// the run (a report already said how it ended), but the wait must not
// outlast it.  The signal stays pending, and the end of the run drops it.
ssize_t read_key(uint8_t* key) {
    const int watch = watch_held_signals();
    ssize_t n;
    for (;;) {
        if (watch >= 0) {
            pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {watch, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno == EINTR) continue;
            if (waits[1].revents != 0) {
                n = 0;
                break;
            }
        }
        n = ::read(STDIN_FILENO, key, 1);
        if (n >= 0 || errno != EINTR) break;
    }
    if (watch >= 0) ::close(watch);
    return n;
}

}  // namespace

namespace dos {

// A terminal stands for the console device (input and output); /dev/null and
// other character devices for a device that is not the console; anything
// else for a file on drive C.
uint16_t device_information(uint16_t handle) {
    int fd = handle;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    // Every terminal is a character device.
    if (!S_ISCHR(st.st_mode)) return device_information_file;
    return ::isatty(fd) ? device_information_console : device_information_other_device;
}

void direct_console_output(uint8_t character) { write_all(&character, 1); }

void screen_write(const uint8_t* text, uint16_t length) { write_all(text, length); }

void screen_new_line() { write_all("\r\n", 2); }

// Waits without echo and without turning Ctrl-C into a signal: the key
// ends the wait, whichever it is, and so does an ending signal held.
uint8_t flush_keyboard(uint8_t function) {
    if (!::isatty(STDIN_FILENO)) return 0;
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    if (function != 0x07) return 0;
    if (::tcgetattr(STDIN_FILENO, &terminal_settings) != 0) return 0;
    termios raw = terminal_settings;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // The settings must be stored before a signal handler may read them.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    terminal_changed = 1;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    uint8_t key = 0;
    const ssize_t n = read_key(&key);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_settings);
    terminal_changed = 0;
    return n == 1 ? key : 0;
}

void terminate(uint8_t exit_code) { ::_exit(exit_code); }

}  // namespace dos

void restore_console_for_signal() {
    if (!terminal_changed) return;
    const int saved_errno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_settings);
    errno = saved_errno;
}

/* A preloaded library (LD_PRELOAD) that stops the program under test at one
 * chosen call, so that a test can act at exactly that moment: send a
 * signal, rename a file over PHONES.DAT; and that may then fail the call.
 *
 *   DOVRIK_SHIM_CALL   openat, write or fsync
 *   DOVRIK_SHIM_FILE   a pattern (fnmatch) for the last component of the
 *                      file's name: the name openat is given, or the path
 *                      of the descriptor
 *   DOVRIK_SHIM_COUNT  which such call on a matching file (1 unless given)
 *   DOVRIK_SHIM_AFTER  set: stop once the call is made, not before it
 *   DOVRIK_SHIM_ERRNO  a number: the call then fails with it, unmade
 *   DOVRIK_SHIM_CRASH  set: the program then faults, as a bug of its own
 *                      would (a store through a null pointer)
 *   DOVRIK_SHIM_PIPES  "R,W": at the moment, one byte goes to descriptor W,
 *                      then the program waits for a byte (or the end) on R
 *
 * The wait is a read on a pipe, which a signal the program lets through
 * interrupts and a signal it holds does not: what the test sends before it
 * writes to R has then either taken effect or is still waiting. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int matched;

static const char *setting(const char *name) {
    const char *value = getenv(name);
    return value != NULL && *value != '\0' ? value : NULL;
}

static const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

static int name_matches(const char *name) {
    const char *pattern = setting("DOVRIK_SHIM_FILE");
    return pattern != NULL && fnmatch(pattern, last_component(name), 0) == 0;
}

static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_write)(int, const void *, size_t);

/* The descriptor's path; a file with no name left ends in " (deleted)". */
static int fd_matches(int fd) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) return 0;
    path[length] = '\0';
    char *deleted = strstr(path, " (deleted)");
    if (deleted != NULL && deleted[10] == '\0') *deleted = '\0';
    return name_matches(path);
}

static int watched(const char *call) {
    const char *wanted = setting("DOVRIK_SHIM_CALL");
    return wanted != NULL && strcmp(wanted, call) == 0;
}

/* Whether this call on a matching file is the one chosen. */
static int chosen(void) {
    const char *count = setting("DOVRIK_SHIM_COUNT");
    return ++matched == (count != NULL ? atoi(count) : 1);
}

static void resolve(void) {
    if (real_read == NULL) real_read = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (real_write == NULL) real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
}

static void stop_here(void) {
    const char *pipes = setting("DOVRIK_SHIM_PIPES");
    if (pipes == NULL) return;
    int go = -1, reached = -1;
    if (sscanf(pipes, "%d,%d", &go, &reached) != 2) return;
    resolve();
    const int saved_errno = errno;
    real_write(reached, "r", 1);
    char byte;
    while (real_read(go, &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

static void crash_if_asked(void) {
    if (setting("DOVRIK_SHIM_CRASH") == NULL) return;
    volatile int *volatile nowhere = NULL;
    *nowhere = 0;
}

/* Before the call: 1 when it must fail instead (errno set). */
static int before(int is_chosen) {
    if (!is_chosen) return 0;
    if (setting("DOVRIK_SHIM_AFTER") == NULL) stop_here();
    crash_if_asked();
    const char *fail = setting("DOVRIK_SHIM_ERRNO");
    if (fail == NULL) return 0;
    errno = atoi(fail);
    return 1;
}

static void after(int is_chosen) {
    if (is_chosen && setting("DOVRIK_SHIM_AFTER") != NULL) {
        const int saved_errno = errno;
        stop_here();
        errno = saved_errno;
    }
}

int openat(int directory, const char *name, int flags, ...) {
    static int (*real)(int, const char *, int, ...);
    if (real == NULL) real = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    const int is_chosen = watched("openat") && name_matches(name) && chosen();
    if (before(is_chosen)) return -1;
    const int fd = real(directory, name, flags, mode);
    after(is_chosen);
    return fd;
}

ssize_t write(int fd, const void *bytes, size_t count) {
    resolve();
    const int is_chosen = watched("write") && fd_matches(fd) && chosen();
    if (before(is_chosen)) return -1;
    const ssize_t done = real_write(fd, bytes, count);
    after(is_chosen);
    return done;
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const int is_chosen = watched("fsync") && fd_matches(fd) && chosen();
    if (before(is_chosen)) return -1;
    const int done = real(fd);
    after(is_chosen);
    return done;
}

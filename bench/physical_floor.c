/* The physical floor of a run: what any program must do to read both input
 * files and put a new PHONES.DAT in place safely, in the fewest calls.  C,
 * with nothing beyond libc, so that its start is the least a process costs.
 * bench/run_bench.py times it beside the program and the call floor.
 *
 *   dovrik_physical_floor PHONES_DAT USERS_DAT OUTPUT_BYTES
 *
 * Performed: PHONES.DAT and USERS.DAT each opened and read whole in 64 KB
 * reads, closed; a fresh file beside PHONES.DAT created, OUTPUT_BYTES written
 * to it in one write, flushed to the disk, closed and renamed over
 * PHONES.DAT; the directory flushed.  Nothing else: no checks, no names found
 * without regard to case, no computation.  The bytes written are zeros. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned char buffer[65536];

static void fail(const char* what) {
    perror(what);
    exit(1);
}

static void read_whole(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path);
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) fail("read");
        if (got == 0) break;
    }
    close(fd);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: dovrik_physical_floor PHONES_DAT USERS_DAT OUTPUT_BYTES\n");
        return 2;
    }
    const char* phones = argv[1];
    size_t output_bytes = strtoul(argv[3], NULL, 10);
    read_whole(phones);
    read_whole(argv[2]);

    char directory[4096];
    const char* slash = strrchr(phones, '/');
    snprintf(directory, sizeof directory, "%.*s", slash ? (int)(slash - phones) : 1, slash ? phones : ".");
    char fresh[4200];
    snprintf(fresh, sizeof fresh, "%s/.phones.dat.physical-%ld", directory, (long)getpid());
    int out = open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (out < 0) fail(fresh);
    /* The list is far smaller than the buffer; a larger one is written in
     * buffer-sized parts. */
    memset(buffer, 0, sizeof buffer);
    for (size_t left = output_bytes; left != 0;) {
        size_t part = left < sizeof buffer ? left : sizeof buffer;
        if (write(out, buffer, part) != (ssize_t)part) fail("write");
        left -= part;
    }
    if (fsync(out) != 0) fail("fsync");
    if (close(out) != 0) fail("close");
    if (rename(fresh, phones) != 0) fail("rename");
    int dir_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return 0;
}

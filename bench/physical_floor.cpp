// The physical floor of a run: what any program must do to read both input
// files and put a new PHONES.DAT in place safely, in the fewest calls.
// bench/run_bench.py times it beside the program and the call floor.
//
//   dovrik_physical_floor PHONES_DAT USERS_DAT OUTPUT_BYTES
//
// Performed: PHONES.DAT and USERS.DAT each opened and read whole in 64 KB
// reads, closed; a fresh file beside PHONES.DAT created, OUTPUT_BYTES written
// to it in one write, flushed to the disk, closed and renamed over
// PHONES.DAT; the directory flushed.  Nothing else: no checks, no names found
// without regard to case, no computation.  The bytes written are zeros.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

unsigned char buffer[65536];

void read_whole(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path);
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) fail("read");
        if (got == 0) break;
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dovrik_physical_floor PHONES_DAT USERS_DAT OUTPUT_BYTES\n");
        return 2;
    }
    const char* phones = argv[1];
    const size_t output_bytes = std::strtoul(argv[3], nullptr, 10);
    read_whole(phones);
    read_whole(argv[2]);

    char directory[4096];
    const char* slash = std::strrchr(phones, '/');
    std::snprintf(directory, sizeof directory, "%.*s", slash ? static_cast<int>(slash - phones) : 1,
                  slash ? phones : ".");
    char fresh[4200];
    std::snprintf(fresh, sizeof fresh, "%s/.phones.dat.physical-%ld", directory, static_cast<long>(getpid()));
    int out = open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (out < 0) fail(fresh);
    // The list is far smaller than the buffer; a larger one is written in
    // buffer-sized parts.
    std::memset(buffer, 0, sizeof buffer);
    for (size_t left = output_bytes; left != 0;) {
        size_t part = left < sizeof buffer ? left : sizeof buffer;
        if (write(out, buffer, part) != static_cast<ssize_t>(part)) fail("write");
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

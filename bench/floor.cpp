// The I/O floor of a run: the file operations a run of Dovrik performs on
// its inputs, the same calls with the same sizes in the same order, and
// nothing else.  bench/run_bench.py times it beside the program.
//
//   dovrik_floor PHONES_DAT USERS_DAT OUTPUT_BYTES
//
// Performed, as Dovrik on a POSIX host performs them:
//   - PHONES.DAT: open for reading, 512-byte reads to the end, close;
//   - USERS.DAT: open for reading and writing, a seek to 0, then one read of
//     256 bytes per record until a read comes up short;
//   - the rewrite: open PHONES.DAT for writing and read its mode, create the
//     fresh file beside it and close the old handle, cut the fresh file at 0,
//     write OUTPUT_BYTES in 512-byte blocks (the last one shorter), flush it
//     to the disk, give it the old mode, close it, rename it over PHONES.DAT
//     and flush the directory; finally close USERS.DAT.
// Left out, as Dovrik's own work: finding each name without regard to case,
// the checks that a file is a regular one, resolving PHONES.DAT's real
// directory, signal masking, the console lines, and every computation.  The
// bytes written are zeros: their values cost nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A DOS read: repeated until the count is filled or the file ends.
size_t read_full(int fd, unsigned char* buffer, size_t count) {
    size_t total = 0;
    while (total < count) {
        ssize_t got = read(fd, buffer + total, count - total);
        if (got < 0) fail("read");
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return total;
}

void write_full(int fd, const unsigned char* buffer, size_t count) {
    if (write(fd, buffer, count) != static_cast<ssize_t>(count)) fail("write");
}

unsigned char phone_buffer[512];
unsigned char record_buffer[256];

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dovrik_floor PHONES_DAT USERS_DAT OUTPUT_BYTES\n");
        return 2;
    }
    const char* phones = argv[1];
    const char* users = argv[2];
    const size_t output_bytes = std::strtoul(argv[3], nullptr, 10);

    int fd = open(phones, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(phones);
    while (read_full(fd, phone_buffer, sizeof phone_buffer) != 0) {
    }
    close(fd);

    int user_fd = open(users, O_RDWR | O_CLOEXEC);
    if (user_fd < 0) fail(users);
    if (lseek(user_fd, 0, SEEK_SET) != 0) fail("lseek");
    while (read_full(user_fd, record_buffer, sizeof record_buffer) == sizeof record_buffer) {
    }

    int old_fd = open(phones, O_WRONLY | O_CLOEXEC);
    if (old_fd < 0) fail(phones);
    struct stat status;
    if (fstat(old_fd, &status) != 0) fail("fstat");
    char fresh[4096];
    const char* slash = std::strrchr(phones, '/');
    int directory_length = slash ? static_cast<int>(slash - phones) : 1;
    const char* directory = slash ? phones : ".";
    std::snprintf(fresh, sizeof fresh, "%.*s/.phones.dat.floor-%ld", directory_length, directory,
                  static_cast<long>(getpid()));
    int out = open(fresh, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) fail(fresh);
    close(old_fd);
    if (ftruncate(out, 0) != 0) fail("ftruncate");
    std::memset(phone_buffer, 0, sizeof phone_buffer);
    for (size_t left = output_bytes; left != 0;) {
        size_t part = left < sizeof phone_buffer ? left : sizeof phone_buffer;
        write_full(out, phone_buffer, part);
        left -= part;
    }
    if (fsync(out) != 0) fail("fsync");
    if (fchmod(out, status.st_mode & 07777) != 0) fail("fchmod");
    if (close(out) != 0) fail("close");
    if (rename(fresh, phones) != 0) fail("rename");
    char directory_name[4096];
    std::snprintf(directory_name, sizeof directory_name, "%.*s", directory_length, directory);
    int dir_fd = open(directory_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    close(user_fd);
    return 0;
}

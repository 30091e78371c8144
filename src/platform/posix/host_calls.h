// The host's file services, as the POSIX DOS layer calls them.
//
// The file services (dos_files_*.cpp) and dos_names.cpp make every call
// into the host's file services through the wrappers below, and every DOS
// file service starts at a DOS fault point.  In the product build both are nothing: each wrapper is
// the plain host call, inline, and each fault point expands to nothing.
//
// Built with -DDOVRIK_FAULT_INJECTION (the test binary dovrik_faulty only),
// each wrapper first asks the fault controller (tests/fault/) whether this
// call must fail, and with which errno, or, for a write, whether it must come
// up short; and each DOS fault point asks whether the DOS service must fail
// with a condition that no POSIX host produces: a sharing or lock violation,
// or a critical error.  No source but this header knows the switch.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef DOVRIK_FAULT_INJECTION

namespace fault {

// The kinds of host call, each counted on its own by the controller.  A
// call with O_CREAT is a create; fstat and fstatat are both stat; the four
// calls on extended attributes are all xattr; pwrite is a write; fallocate
// is allocate and fstatvfs statvfs.
enum class host_call : uint8_t {
    open, create, read, write, seek, close, fsync, rename, stat,
    chmod, chown, truncate, unlink, fcntl, readlink, opendir, xattr,
    allocate, statvfs,
};

// The DOS file services that carry a fault point.
enum class dos_call : uint8_t {
    open_file, create_new_file, close_file, read_file, write_file, seek_file, begin_replace,
    read_block,
};

// 0: make the call; otherwise the errno it fails with.  `function` names the
// host function; `path` or `fd` (-1 when none) says what it works on.
int at_host_call(host_call kind, const char* function, const char* path, int fd);
// A call on `name` in the directory of descriptor `directory`.
int at_host_call_in(host_call kind, const char* function, int directory, const char* name);
// A write: 0 to make it with *count bytes, which the controller may lower
// to make it come up short; otherwise the errno it fails with.
int at_host_write(int fd, std::size_t* count);

// What a DOS fault point does: nothing (error 0); fail with error and
// extended error; or, when critical, record the critical error `code` and
// fail with error 53h.
struct dos_fault {
    uint16_t error;
    uint16_t extended;
    bool critical;
    uint8_t code;
};
dos_fault at_dos_call(dos_call call, uint16_t handle);
dos_fault at_dos_call(dos_call call, const char* name, uint16_t length, uint8_t mode);

}  // namespace fault

#define DOVRIK_HOST_FAULT_POINT(kind, path, fd, failed)                                 \
    do {                                                                                \
        if (const int injected_ = ::fault::at_host_call(kind, __func__, path, fd)) {    \
            errno = injected_;                                                          \
            return failed;                                                              \
        }                                                                               \
    } while (0)

#define DOVRIK_HOST_FAULT_POINT_IN(kind, directory, name, failed)                       \
    do {                                                                                \
        if (const int injected_ = ::fault::at_host_call_in(kind, __func__, directory, name)) { \
            errno = injected_;                                                          \
            return failed;                                                              \
        }                                                                               \
    } while (0)

#define DOVRIK_HOST_WRITE_FAULT_POINT(fd, count)                                        \
    do {                                                                                \
        if (const int injected_ = ::fault::at_host_write(fd, &(count))) {               \
            errno = injected_;                                                          \
            return -1;                                                                  \
        }                                                                               \
    } while (0)

// Used inside dos_files_*.cpp, whose fail() and fail_critically() make the
// failure as any other failure of the service is made.  `cleanup` runs
// first: a close that fails still closes the handle.
#define DOVRIK_DOS_FAULT_POINT_WITH_CLEANUP(cleanup, call, ...)                         \
    do {                                                                                \
        const ::fault::dos_fault injected_ =                                            \
            ::fault::at_dos_call(::fault::dos_call::call, __VA_ARGS__);                 \
        if (injected_.error != 0) {                                                     \
            cleanup;                                                                    \
            if (injected_.critical) return fail_critically(injected_.code);             \
            return fail(injected_.error, injected_.extended);                           \
        }                                                                               \
    } while (0)

#else

#define DOVRIK_HOST_FAULT_POINT(kind, path, fd, failed) static_cast<void>(0)
#define DOVRIK_HOST_FAULT_POINT_IN(kind, directory, name, failed) static_cast<void>(0)
#define DOVRIK_HOST_WRITE_FAULT_POINT(fd, count) static_cast<void>(0)
#define DOVRIK_DOS_FAULT_POINT_WITH_CLEANUP(cleanup, call, ...) static_cast<void>(0)

#endif

// A DOS service's fault point: the failure the controller injects, if any.
#define DOVRIK_DOS_FAULT_POINT(call, ...) \
    DOVRIK_DOS_FAULT_POINT_WITH_CLEANUP(static_cast<void>(0), call, __VA_ARGS__)

namespace host {

inline int open(const char* path, int flags, mode_t mode) {
    DOVRIK_HOST_FAULT_POINT((flags & O_CREAT) ? fault::host_call::create : fault::host_call::open,
                            path, -1, -1);
    return ::open(path, flags, mode);
}

inline int open(const char* path, int flags) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::open, path, -1, -1);
    return ::open(path, flags);
}

inline ssize_t read(int fd, void* bytes, std::size_t count) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::read, nullptr, fd, -1);
    return ::read(fd, bytes, count);
}

inline ssize_t write(int fd, const void* bytes, std::size_t count) {
    DOVRIK_HOST_WRITE_FAULT_POINT(fd, count);
    return ::write(fd, bytes, count);
}

inline ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t offset) {
    DOVRIK_HOST_WRITE_FAULT_POINT(fd, count);
    return ::pwrite(fd, bytes, count, offset);
}

inline off_t lseek(int fd, off_t offset, int whence) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::seek, nullptr, fd, -1);
    return ::lseek(fd, offset, whence);
}

inline int close(int fd) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::close, nullptr, fd, -1);
    return ::close(fd);
}

inline int fsync(int fd) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::fsync, nullptr, fd, -1);
    return ::fsync(fd);
}

inline int fstat(int fd, struct ::stat* status) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::stat, nullptr, fd, -1);
    return ::fstat(fd, status);
}

inline int fchmod(int fd, mode_t mode) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::chmod, nullptr, fd, -1);
    return ::fchmod(fd, mode);
}

inline int fchown(int fd, uid_t owner, gid_t group) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::chown, nullptr, fd, -1);
    return ::fchown(fd, owner, group);
}

inline int ftruncate(int fd, off_t length) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::truncate, nullptr, fd, -1);
    return ::ftruncate(fd, length);
}

inline int fallocate(int fd, int mode, off_t offset, off_t length) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::allocate, nullptr, fd, -1);
    return ::fallocate(fd, mode, offset, length);
}

inline int fstatvfs(int fd, struct ::statvfs* status) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::statvfs, nullptr, fd, -1);
    return ::fstatvfs(fd, status);
}

// The two forms the file services use: F_GETFL, and F_SETFL with the flags.
inline int fcntl(int fd, int command) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::fcntl, nullptr, fd, -1);
    return ::fcntl(fd, command);
}

inline int fcntl(int fd, int command, int argument) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::fcntl, nullptr, fd, -1);
    return ::fcntl(fd, command, argument);
}

// Names are looked up one component at a time, from directory descriptors,
// so that what was checked is what is used.

inline int openat(int directory, const char* name, int flags, mode_t mode) {
    DOVRIK_HOST_FAULT_POINT_IN((flags & O_CREAT) ? fault::host_call::create : fault::host_call::open,
                               directory, name, -1);
    return ::openat(directory, name, flags, mode);
}

inline int fstatat(int directory, const char* name, struct ::stat* status, int flags) {
    DOVRIK_HOST_FAULT_POINT_IN(fault::host_call::stat, directory, name, -1);
    return ::fstatat(directory, name, status, flags);
}

// The target of the symbolic link that `link` (O_PATH|O_NOFOLLOW) is.
inline ssize_t readlinkat(int link, char* target, std::size_t size) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::readlink, nullptr, link, -1);
    return ::readlinkat(link, "", target, size);
}

inline int renameat(int directory, const char* from, const char* to) {
    DOVRIK_HOST_FAULT_POINT_IN(fault::host_call::rename, directory, from, -1);
    return ::renameat(directory, from, directory, to);
}

inline int unlinkat(int directory, const char* name) {
    DOVRIK_HOST_FAULT_POINT_IN(fault::host_call::unlink, directory, name, -1);
    return ::unlinkat(directory, name, 0);
}

// A listing of the directory `name` in `directory`: a descriptor to read
// with getdents64 and close.
inline int opendir(int directory, const char* name) {
    DOVRIK_HOST_FAULT_POINT_IN(fault::host_call::opendir, directory, name, -1);
    return ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

inline ssize_t flistxattr(int fd, char* names, std::size_t size) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::xattr, nullptr, fd, -1);
    return ::flistxattr(fd, names, size);
}

inline ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::xattr, nullptr, fd, -1);
    return ::fgetxattr(fd, name, value, size);
}

inline int fsetxattr(int fd, const char* name, const void* value, std::size_t size) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::xattr, nullptr, fd, -1);
    return ::fsetxattr(fd, name, value, size, 0);
}

inline int fremovexattr(int fd, const char* name) {
    DOVRIK_HOST_FAULT_POINT(fault::host_call::xattr, nullptr, fd, -1);
    return ::fremovexattr(fd, name);
}

}  // namespace host

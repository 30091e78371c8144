// The fault controller of dovrik_faulty.
//
// The POSIX DOS layer, built with -DDOVRIK_FAULT_INJECTION, asks this
// controller before every host file call and at the start of every DOS file
// service (src/platform/posix/host_calls.h).  The plan comes from the
// environment variable DOVRIK_FAULT_PLAN, which only this test binary reads
// (its grammar is fault_plan.h's):
//
//     KIND:K:MODE:ERROR[,KIND:K:MODE:ERROR...]
//
//   KIND   a host call kind (open, create, read, write, seek, close, fsync,
//          rename, stat, chmod, chown, truncate, unlink, fcntl, readlink,
//          opendir, xattr, allocate, statvfs) or `any` host call; or dos.SERVICE (dos.open_file,
//          dos.create_new_file, dos.close_file,
//          dos.read_file, dos.write_file, dos.seek_file, dos.begin_replace,
//          dos.read_block)
//          or `dos.any`.  `any` and `dos.any` leave the standard handles
//          alone: the device that fails is the disk, not the console
//   K      the occurrence of that kind that fails, from 1
//   MODE   transient (that call only) or persistent (that one and every
//          later one of the kind)
//   ERROR  for host calls: nospace (ENOSPC), io (EIO), access (EACCES;
//          EPERM for chmod, chown, truncate, xattr and allocate), handles
//          (EMFILE), vanished (ENOENT for a call on a path, ESTALE for one
//          on a descriptor), busy (EBUSY), crossdevice (EXDEV), unsupported
//          (EOPNOTSUPP), short (a write that stores half of what it is
//          given);
//          for DOS services: sharing, lock (error 5 with extended error 20h,
//          21h), and the critical errors write-protected, unknown-unit,
//          not-ready, unknown-media, write-fault, general-failure
//
// Several plans may be given, separated by commas; a call fails when one of
// them says so, with that one's error.  Without a plan nothing fails.  Every call is traced on standard error,
// one line each, which the product never writes to:
//
//     H KIND N FUNCTION SUBJECT [FAIL ERRNO | SHORT GIVEN/ASKED]
//     D SERVICE N SUBJECT [FAIL ERROR]
//
// N counts the calls of that kind; SUBJECT is a path, or for a descriptor
// the path it stands for, or for a DOS service its name and mode or its
// handle.  A malformed plan ends the process with exit code 99.
#include "platform/posix/host_calls.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fault_plan.h"

#include <unistd.h>

namespace {

constexpr std::array<const char*, 19> host_kind_names = {
    "open", "create", "read", "write", "seek", "close", "fsync", "rename", "stat",
    "chmod", "chown", "truncate", "unlink", "fcntl", "readlink", "opendir", "xattr",
    "allocate", "statvfs",
};
constexpr std::array<const char*, 8> dos_call_names = {
    "open_file", "create_new_file", "close_file", "read_file", "write_file", "seek_file",
    "begin_replace", "read_block",
};

struct dos_error {
    const char* name;
    fault::dos_fault fault;
};
constexpr std::array<dos_error, 8> dos_errors = {{
    {"sharing", {0x05, 0x20, false, 0}},
    {"lock", {0x05, 0x21, false, 0}},
    {"write-protected", {0x53, 0x53, true, 0x00}},
    {"unknown-unit", {0x53, 0x53, true, 0x01}},
    {"not-ready", {0x53, 0x53, true, 0x02}},
    {"unknown-media", {0x53, 0x53, true, 0x07}},
    {"write-fault", {0x53, 0x53, true, 0x0A}},
    {"general-failure", {0x53, 0x53, true, 0x0C}},
}};
constexpr std::array<const char*, 9> host_errors = {
    "nospace", "io", "access", "handles", "vanished", "busy", "crossdevice", "unsupported", "short",
};

struct plan : fault_plan::entry {
    bool dos = false;   // a DOS service fails, not a host call
    bool any = false;   // whichever kind the call is
    int kind = 0;       // host_call or dos_call, as a number
    fault::dos_fault dos_failure = {};
};

void put(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void refuse(const std::string& plan_text, const char* why) {
    put("dovrik_faulty: bad DOVRIK_FAULT_PLAN \"" + plan_text + "\": " + why + "\n");
    ::_exit(99);
}

template <std::size_t N>
int index_of(const std::array<const char*, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) return static_cast<int>(i);
    }
    return -1;
}

plan read_plan(const std::string& text) {
    plan p;
    if (const char* why = fault_plan::read(text, p)) refuse(text, why);
    std::string_view kind = p.what;
    p.dos = kind.substr(0, 4) == "dos.";
    if (p.dos) kind.remove_prefix(4);
    p.any = kind == "any";
    if (!p.any) {
        p.kind = p.dos ? index_of(dos_call_names, kind) : index_of(host_kind_names, kind);
        if (p.kind < 0) refuse(text, "unknown kind");
    }
    if (p.dos) {
        const dos_error* e = fault_plan::row_named(dos_errors, p.error);
        if (!e) refuse(text, "unknown DOS error");
        p.dos_failure = e->fault;
    } else if (index_of(host_errors, p.error) < 0) {
        refuse(text, "unknown host error");
    } else if (p.error == "short" && (p.any || p.kind != static_cast<int>(fault::host_call::write))) {
        refuse(text, "only a write comes up short");
    }
    return p;
}

std::vector<plan> read_plans() {
    std::vector<plan> plans;
    const char* env = std::getenv("DOVRIK_FAULT_PLAN");
    if (env == nullptr || *env == '\0') return plans;
    for (const std::string& one : fault_plan::split(env, ',')) plans.push_back(read_plan(one));
    return plans;
}

const std::vector<plan>& the_plans() {
    static const std::vector<plan> plans = read_plans();
    return plans;
}

// Calls so far: per kind, and of every kind.
std::array<long, host_kind_names.size()> host_counts{};
long host_total = 0;
std::array<long, dos_call_names.size()> dos_counts{};
long dos_total = 0;

// The plan that fails this call, if any.
const plan* striking(bool dos, int kind, long of_kind, long of_all, bool standard) {
    for (const plan& p : the_plans()) {
        if (p.dos != dos || (!p.any && p.kind != kind) || (p.any && standard)) continue;
        if (fault_plan::strikes(p, p.any ? of_all : of_kind)) return &p;
    }
    return nullptr;
}

bool on_descriptor(fault::host_call kind, const char* path) {
    return path == nullptr && kind != fault::host_call::opendir;
}

int host_errno(const plan& p, fault::host_call kind, const char* path) {
    const std::string& e = p.error;
    if (e == "nospace") return ENOSPC;
    if (e == "io") return EIO;
    if (e == "handles") return EMFILE;
    if (e == "vanished") return on_descriptor(kind, path) ? ESTALE : ENOENT;
    if (e == "busy") return EBUSY;
    if (e == "crossdevice") return EXDEV;
    if (e == "unsupported") return EOPNOTSUPP;
    if (e == "access") {
        const bool permission = kind == fault::host_call::chmod || kind == fault::host_call::chown ||
                                kind == fault::host_call::truncate || kind == fault::host_call::xattr ||
                                kind == fault::host_call::allocate;
        return permission ? EPERM : EACCES;
    }
    return EIO;
}

std::string subject(const char* path, int fd) {
    if (path) return path;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0) return "fd" + std::to_string(fd);
    std::string text(target, static_cast<std::size_t>(n));
    for (char& c : text) {
        if (c == ' ') c = '_';  // "(deleted)" and the like stay one word
    }
    return text;
}

const char* errno_name(int e) {
    switch (e) {
    case ENOSPC: return "ENOSPC";
    case EIO: return "EIO";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case EMFILE: return "EMFILE";
    case ENOENT: return "ENOENT";
    case ESTALE: return "ESTALE";
    case EBUSY: return "EBUSY";
    case EXDEV: return "EXDEV";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "E?";
    }
}

int host_call_made(fault::host_call kind, const char* function, const char* path, int fd,
                   std::size_t* count) {
    const auto k = static_cast<std::size_t>(kind);
    const long n = ++host_counts[k];
    const bool standard = path == nullptr && fd >= 0 && fd <= 2;
    if (!standard) ++host_total;
    std::string line = std::string("H ") + host_kind_names[k] + " " + std::to_string(n) + " " + function +
                       " " + subject(path, fd);
    int injected = 0;
    if (const plan* p = striking(false, static_cast<int>(kind), n, host_total, standard)) {
        if (count && p->error == "short") {
            const std::size_t asked = *count;
            *count = asked / 2;
            line += " SHORT " + std::to_string(*count) + "/" + std::to_string(asked);
        } else {
            injected = host_errno(*p, kind, path);
            line += std::string(" FAIL ") + errno_name(injected);
        }
    }
    put(line + "\n");
    return injected;
}

fault::dos_fault dos_call_made(fault::dos_call call, const std::string& what, bool standard) {
    const auto k = static_cast<std::size_t>(call);
    const long n = ++dos_counts[k];
    if (!standard) ++dos_total;
    std::string line = std::string("D ") + dos_call_names[k] + " " + std::to_string(n) + " " + what;
    fault::dos_fault injected = {};
    if (const plan* p = striking(true, static_cast<int>(call), n, dos_total, standard)) {
        injected = p->dos_failure;
        line += " FAIL " + p->error;
    }
    put(line + "\n");
    return injected;
}

}  // namespace

namespace fault {

int at_host_call(host_call kind, const char* function, const char* path, int fd) {
    return host_call_made(kind, function, path, fd, nullptr);
}

int at_host_call_in(host_call kind, const char* function, int directory, const char* name) {
    // The current directory by its path, as a descriptor of it would give:
    // a walk from it names its entries alike whether it opened it or not.
    std::string where;
    if (directory == AT_FDCWD) {
        char cwd[4096];
        where = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
    } else {
        where = subject(nullptr, directory);
    }
    const std::string path = where + "/" + name;
    return host_call_made(kind, function, path.c_str(), -1, nullptr);
}

int at_host_write(int fd, std::size_t* count) {
    return host_call_made(host_call::write, "write", nullptr, fd, count);
}

dos_fault at_dos_call(dos_call call, uint16_t handle) {
    return dos_call_made(call, "h" + std::to_string(handle), handle <= 2);
}

dos_fault at_dos_call(dos_call call, const char* name, uint16_t length, uint8_t mode) {
    std::string text(name, length);
    for (char& c : text) {
        if (c == ' ' || c == '\0') c = '_';
    }
    char mode_text[16];
    std::snprintf(mode_text, sizeof mode_text, "mode=%02X ", mode);
    return dos_call_made(call, mode_text + text, false);
}

}  // namespace fault

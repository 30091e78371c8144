// The fault controller of dovrik_faulty.exe.
//
// The Windows DOS layer, built with -DDOVRIK_FAULT_INJECTION, asks this
// controller before every Win32 file call it makes
// (src/platform/win32/win32_calls.h).  The plan comes from the environment
// variable DOVRIK_FAULT_PLAN, which only this test program reads (its
// grammar is fault_plan.h's):
//
//     FUNCTION:K:MODE:ERROR[,FUNCTION:K:MODE:ERROR...]
//
//   FUNCTION  the Win32 function as the layer calls it (CreateFileW,
//             ReadFile, WriteFile, SetFilePointerEx, CloseHandle, ...)
//   K         the call of that function that fails, from 1
//   MODE      transient (that call only) or persistent (that one and every
//             later one of the function)
//   ERROR     disk-full (112), access (5), sharing (32), lock (33),
//             not-found (2), path-not-found (3), handles (4),
//             write-protect (19), not-ready (21), crc (23),
//             gen-failure (31), or short (a WriteFile that stores half of
//             what it is given, and says so)
//
// DOVRIK_FAULT_PAUSE=FUNCTION:K stops the program before that call until
// the file DOVRIK_FAULT_RESUME names exists, after the trace line
// "P FUNCTION K": a test delivers a console event at a known moment.
//
// Every call on a file (not on the standard handles, which are the
// console's) is traced on standard error, which the product never writes
// to, one line each, and so is the start of every DOS file service:
//
//     W FUNCTION N SUBJECT [FAIL ERROR | SHORT GIVEN/ASKED]
//     D SERVICE SUBJECT
//
// N counts the calls of that function; SUBJECT is a path, the path a
// handle is open on, or for a DOS service its name or handle.  A malformed
// plan ends the process with exit code 99.
#include "platform/win32/win32_calls.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fault_plan.h"

namespace {

struct named_error {
    const char* name;
    DWORD code;
};
constexpr named_error errors[] = {
    {"disk-full", ERROR_DISK_FULL},         {"access", ERROR_ACCESS_DENIED},
    {"sharing", ERROR_SHARING_VIOLATION},   {"lock", ERROR_LOCK_VIOLATION},
    {"not-found", ERROR_FILE_NOT_FOUND},    {"path-not-found", ERROR_PATH_NOT_FOUND},
    {"handles", ERROR_TOO_MANY_OPEN_FILES}, {"write-protect", ERROR_WRITE_PROTECT},
    {"not-ready", ERROR_NOT_READY},         {"crc", ERROR_CRC},
    {"gen-failure", ERROR_GEN_FAILURE},     {"short", 0},
};

struct plan : fault_plan::entry {
    DWORD code = 0;
};

void put(std::string_view text) {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    while (!text.empty()) {
        DWORD put = 0;
        if (!WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) || put == 0) return;
        text.remove_prefix(put);
    }
}

std::string environment(const char* name) {
    char value[4096];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

[[noreturn]] void refuse(const std::string& text, const char* why) {
    put("dovrik_faulty: bad DOVRIK_FAULT_PLAN \"" + text + "\": " + why + "\n");
    ExitProcess(99);
}

using fault_plan::split;

std::vector<plan> read_plans() {
    std::vector<plan> plans;
    const std::string text = environment("DOVRIK_FAULT_PLAN");
    if (text.empty()) return plans;
    for (const std::string& one : split(text, ',')) {
        plan p;
        if (const char* why = fault_plan::read(one, p)) refuse(one, why);
        const named_error* e = fault_plan::row_named(errors, p.error);
        if (!e) refuse(one, "unknown error");
        p.code = e->code;
        if (p.error == "short" && p.what != "WriteFile") refuse(one, "only a WriteFile comes up short");
        plans.push_back(p);
    }
    return plans;
}

const std::vector<plan>& the_plans() {
    static const std::vector<plan> plans = read_plans();
    return plans;
}

std::map<std::string, long>& counts() {
    static std::map<std::string, long> c;
    return c;
}

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "-";
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    for (char& c : out) {
        if (c == ' ') c = '_';
    }
    return out;
}

bool is_standard(HANDLE h) {
    return h != nullptr && (h == GetStdHandle(STD_INPUT_HANDLE) || h == GetStdHandle(STD_OUTPUT_HANDLE) ||
                            h == GetStdHandle(STD_ERROR_HANDLE));
}

std::string subject(const wchar_t* path, HANDLE h) {
    if (path) return utf8(path);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "-";
    wchar_t name[1024];
    const DWORD error = GetLastError();
    const DWORD n = GetFinalPathNameByHandleW(h, name, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    SetLastError(error);
    if (n == 0 || n >= 1024) return "handle";
    return utf8(name);
}

const plan* striking(const std::string& function, long n) {
    for (const plan& p : the_plans()) {
        if (p.what == function && fault_plan::strikes(p, n)) return &p;
    }
    return nullptr;
}

// The pause DOVRIK_FAULT_PAUSE asks for, at the n-th call of `function`.
void pause_if_asked(const char* function, long n) {
    static const std::vector<std::string> wanted = split(environment("DOVRIK_FAULT_PAUSE"), ':');
    if (wanted.size() != 2 || wanted[0] != function || n != std::strtol(wanted[1].c_str(), nullptr, 10)) return;
    put("P " + wanted[0] + " " + wanted[1] + "\n");
    // Mostly asleep, seldom in a file call, when the test's SIGINT comes:
    // wine starts the control handler's thread from the signal, and now and
    // then hangs when it lands inside one of wine's own file calls.
    const std::string resume = environment("DOVRIK_FAULT_RESUME");
    do Sleep(100);
    while (GetFileAttributesA(resume.c_str()) == INVALID_FILE_ATTRIBUTES);
}

DWORD call_made(const char* function, const wchar_t* path, HANDLE h, DWORD* count) {
    if (!path && is_standard(h)) return 0;
    const long n = ++counts()[function];
    std::string line = std::string("W ") + function + " " + std::to_string(n) + " " + subject(path, h);
    DWORD injected = 0;
    if (const plan* p = striking(function, n)) {
        if (count && p->error == "short") {
            const DWORD asked = *count;
            *count = asked / 2;
            line += " SHORT " + std::to_string(*count) + "/" + std::to_string(asked);
        } else if (p->error != "short") {
            injected = p->code;
            line += " FAIL " + p->error;
        }
    }
    put(line + "\n");
    pause_if_asked(function, n);
    return injected;
}

}  // namespace

namespace fault {

DWORD at_win32_call(const char* function, const wchar_t* path, HANDLE handle) {
    return call_made(function, path, handle, nullptr);
}

DWORD at_win32_write(HANDLE handle, DWORD* count) { return call_made("WriteFile", nullptr, handle, count); }

void at_dos_service(const char* service, uint16_t handle) {
    if (handle <= 2) return;
    put(std::string("D ") + service + " h" + std::to_string(handle) + "\n");
}

void at_dos_service(const char* service, const char* name, uint16_t length) {
    std::string text(name, strnlen(name, length));
    for (char& c : text) {
        if (c == ' ') c = '_';
    }
    put(std::string("D ") + service + " " + text + "\n");
}

}  // namespace fault

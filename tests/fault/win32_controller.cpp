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
//             gen-failure (31), not-implemented (120, a call the system
//             lacks), or short (a WriteFile that stores half of what it is
//             given, and says so)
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
//
// DOVRIK_FAULT_ANSWER makes the calls that tell what a name is answer with
// made-up results, for what wine cannot show, on every call whose subject
// ends in the component(s) SUBJECT (case ignored, / or \ between them):
//
//     WHAT@SUBJECT=VALUE[;WHAT@SUBJECT=VALUE...]
//
//   reparse@S=junction>TARGET  S is a junction (a mount point's tag) to the
//                              absolute Windows path TARGET
//   reparse@S=symlink>TARGET   S is a symbolic link to TARGET, relative to
//                              S's directory unless it starts with X:
//   reparse@S=dedup            S is a deduplicated file: a reparse point
//                              that leads to no other name
//   owner@S=WHO                S's owner: self (the running account),
//                              system, admins, or other (an account of no
//                              rights here)
//   names@S=N1|N2...           the file's names, as FindFirstFileNameW and
//                              FindNextFileNameW list them
//
// Each answer is traced as "A FUNCTION SUBJECT".
#include "platform/win32/win32_calls.h"

#include <sddl.h>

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
    {"gen-failure", ERROR_GEN_FAILURE},     {"not-implemented", ERROR_CALL_NOT_IMPLEMENTED},
    {"short", 0},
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

// ---- Made-up answers ----

struct answer {
    std::string what;
    std::wstring subject;   // lower case, with \ between components
    std::wstring value;
};

std::wstring wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) {
        if (c == L'/') c = L'\\';
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return text;
}

const std::vector<answer>& the_answers() {
    static const std::vector<answer> answers = [] {
        std::vector<answer> all;
        const std::string text = environment("DOVRIK_FAULT_ANSWER");
        if (text.empty()) return all;
        for (const std::string& one : split(text, ';')) {
            const std::size_t at = one.find('@');
            const std::size_t is = one.find('=');
            if (at == std::string::npos || is == std::string::npos || is < at) {
                put("dovrik_faulty: bad DOVRIK_FAULT_ANSWER \"" + one + "\"\n");
                ExitProcess(99);
            }
            all.push_back({one.substr(0, at), lower(wide(one.substr(at + 1, is - at - 1))), wide(one.substr(is + 1))});
        }
        return all;
    }();
    return answers;
}

std::wstring wide_subject(const wchar_t* path, HANDLE h) {
    if (path) return lower(path);
    wchar_t name[1024];
    const DWORD error = GetLastError();
    const DWORD n = GetFinalPathNameByHandleW(h, name, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    SetLastError(error);
    if (n == 0 || n >= 1024) return L"";
    return lower(name);
}

const answer* answer_for(const char* what, const wchar_t* path, HANDLE h, const char* function) {
    if (the_answers().empty()) return nullptr;
    const std::wstring subject = wide_subject(path, h);
    for (const answer& a : the_answers()) {
        if (a.what != what) continue;
        const std::wstring tail = L"\\" + a.subject;
        if (subject.size() >= tail.size() && subject.compare(subject.size() - tail.size(), tail.size(), tail) == 0) {
            put(std::string("A ") + function + " " + utf8(subject.c_str()) + "\n");
            return &a;
        }
    }
    return nullptr;
}

bool is_junction(const answer& a) { return a.value.rfind(L"junction>", 0) == 0; }

std::wstring target_of(const answer& a) { return a.value.substr(a.value.find(L'>') + 1); }

// The made-up names of a listing in progress.
struct listing {
    std::vector<std::wstring> names;
    std::size_t next = 0;
};
std::map<HANDLE, listing>& listings() {
    static std::map<HANDLE, listing> all;
    return all;
}

BOOL give_name(const std::wstring& each, DWORD* length, wchar_t* name) {
    if (*length <= each.size()) {
        *length = static_cast<DWORD>(each.size() + 1);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    each.copy(name, each.size());
    name[each.size()] = L'\0';
    *length = static_cast<DWORD>(each.size());
    return TRUE;
}

}  // namespace

namespace fault {

bool answer_information(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) {
    if (kind != FileAttributeTagInfo || size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return false;
    const answer* a = answer_for("reparse", nullptr, handle, "GetFileInformationByHandleEx");
    if (!a) return false;
    auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
    tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    tag->ReparseTag = is_junction(*a)         ? IO_REPARSE_TAG_MOUNT_POINT
                      : a->value == L"dedup" ? IO_REPARSE_TAG_DEDUP
                                             : IO_REPARSE_TAG_SYMLINK;
    return true;
}

// The reparse data as NTFS keeps it: tag, length, then the substitute and
// print names' offsets and lengths, a symbolic link's flags, the names.
bool answer_reparse_data(HANDLE handle, void* out, DWORD size, DWORD* got, BOOL* ok) {
    const answer* a = answer_for("reparse", nullptr, handle, "DeviceIoControl");
    if (!a) return false;
    const std::wstring target = target_of(*a);
    const bool junction = is_junction(*a);
    const bool absolute = target.size() >= 2 && target[1] == L':';
    const std::wstring substitute = absolute ? L"\\??\\" + target : target;
    std::vector<uint8_t> data(junction ? std::size_t{16} : std::size_t{20});
    auto put_word = [&data](std::size_t at, std::size_t value) {
        data[at] = static_cast<uint8_t>(value);
        data[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    const DWORD tag = junction ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
    for (std::size_t i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(tag >> (8 * i));
    put_word(8, 0);
    put_word(10, substitute.size() * 2);
    put_word(12, substitute.size() * 2 + 2);
    put_word(14, target.size() * 2);
    if (!junction) data[16] = absolute ? 0 : 1;
    for (const std::wstring* name : {&substitute, &target}) {
        for (wchar_t c : *name) {
            data.push_back(static_cast<uint8_t>(c));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
        data.push_back(0);
        data.push_back(0);
    }
    put_word(4, data.size() - 8);
    if (data.size() > size) {
        SetLastError(ERROR_MORE_DATA);
        *ok = FALSE;
        return true;
    }
    memcpy(out, data.data(), data.size());
    *got = static_cast<DWORD>(data.size());
    *ok = TRUE;
    return true;
}

bool answer_owner(HANDLE handle, PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor, DWORD* error) {
    const answer* a = answer_for("owner", nullptr, handle, "GetSecurityInfo");
    if (!a) return false;
    std::wstring sid = L"S-1-5-21-1111-2222-3333-1001";
    if (a->value == L"system") sid = L"SY";
    if (a->value == L"admins") sid = L"BA";
    if (a->value == L"self") {
        HANDLE token = nullptr;
        alignas(TOKEN_USER) static uint8_t user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
        DWORD n = 0;
        wchar_t* text = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
            GetTokenInformation(token, TokenUser, user, sizeof user, &n) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text)) {
            sid = text;
            LocalFree(text);
        }
        if (token) CloseHandle(token);
    }
    if (*error == ERROR_SUCCESS && *descriptor) LocalFree(*descriptor);
    *descriptor = nullptr;
    *owner = nullptr;
    *dacl = nullptr;
    BOOL defaulted = FALSE;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW((L"O:" + sid).c_str(), SDDL_REVISION_1, descriptor,
                                                              nullptr) ||
        !GetSecurityDescriptorOwner(*descriptor, owner, &defaulted)) {
        *error = GetLastError();
        return true;
    }
    *error = ERROR_SUCCESS;
    return true;
}

bool answer_first_name(const wchar_t* path, DWORD* length, wchar_t* name, HANDLE* find) {
    const answer* a = answer_for("names", path, nullptr, "FindFirstFileNameW");
    if (!a) return false;
    static uintptr_t made = 0x4E414D00;
    const HANDLE h = reinterpret_cast<HANDLE>(++made);
    listing& l = listings()[h];
    for (const std::string& each : split(utf8(a->value.c_str()), '|')) l.names.push_back(wide(each));
    if (l.names.empty()) {
        listings().erase(h);
        SetLastError(ERROR_HANDLE_EOF);
        *find = INVALID_HANDLE_VALUE;
        return true;
    }
    if (!give_name(l.names[0], length, name)) {
        listings().erase(h);
        *find = INVALID_HANDLE_VALUE;
        return true;
    }
    l.next = 1;
    *find = h;
    return true;
}

bool answer_next_name(HANDLE find, DWORD* length, wchar_t* name, BOOL* ok) {
    auto l = listings().find(find);
    if (l == listings().end()) return false;
    if (l->second.next >= l->second.names.size()) {
        SetLastError(ERROR_HANDLE_EOF);
        *ok = FALSE;
        return true;
    }
    *ok = give_name(l->second.names[l->second.next], length, name);
    if (*ok) ++l->second.next;
    return true;
}

bool answer_find_close(HANDLE find) { return listings().erase(find) != 0; }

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

// The program on Windows: each word of the command line is one word of the
// run, and every console control event ends the run with PHONES.DAT whole:
// before the commit with the old list and 0xC000013A, after it as the run ends.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/run.h"
#include "platform/win32/dos_files.h"
#include "platform/win32/dos_names.h"
#include "platform/win32/dos_process.h"

namespace {

// What Windows' own handler ends a process with on Ctrl-C.
constexpr uint32_t exit_interrupted = 0xC000013A;

BOOL WINAPI on_control_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        restore_console_for_exit();
        end_process_discarding_replacements(exit_interrupted);
        // Back only when the commit has begun: its run ends with the truth,
        // and this thread waits for that end.  Windows ends the process when
        // a close, logoff or shutdown handler returns; and wine, when the
        // process ends while a Ctrl-C handler's thread is on its way out,
        // kills it without its exit code.  Asleep, the thread just ends with
        // the process.
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The words of a command line by the rules every Windows program's start-up
// code follows (those of CommandLineToArgvW, without loading SHELL32 for
// it): the program's name ends at its closing quote or the first blank;
// then 2n backslashes before a quote give n and the quote opens or closes a
// quoted part, 2n+1 give n and a plain quote, other backslashes stand for
// themselves, and "" inside a quoted part is a plain quote.
std::vector<std::wstring> words_after_program(const wchar_t* line) {
    const wchar_t* p = line;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && !is_blank(*p)) ++p;
    }
    std::vector<std::wstring> words;
    for (;;) {
        while (is_blank(*p)) ++p;
        if (!*p) break;
        std::wstring& joined = words.emplace_back();
        bool quoted = false;
        while (*p && (quoted || !is_blank(*p))) {
            std::size_t backslashes = 0;
            while (*p == L'\\') {
                ++backslashes;
                ++p;
            }
            if (*p == L'"') {
                joined.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    joined += L'"';
                } else if (quoted && p[1] == L'"') {
                    joined += L'"';
                    ++p;
                } else {
                    quoted = !quoted;
                }
                ++p;
            } else {
                joined.append(backslashes, L'\\');
                if (*p && (quoted || !is_blank(*p))) joined += *p++;
            }
        }
    }
    return words;
}

}  // namespace

int main() {
    // A drive that is not ready or a disk that is missing must fail the call
    // at once, never put a question on the screen.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(on_control_event, TRUE);

    // The words as Windows programs split them, quotes taken off, each one
    // word of the run: "D:\My BBS\NODE1" names one directory.  Static: the
    // run ends the process without returning here.
    static std::vector<std::string> texts;
    for (const std::wstring& word : words_after_program(GetCommandLineW())) {
        texts.push_back(dos::win32::to_wtf8(word.data(), word.size()));
    }
    static std::vector<command_argument> arguments;
    for (std::string& text : texts) {
        arguments.push_back(command_argument{reinterpret_cast<uint8_t*>(text.data()),
                                             static_cast<uint32_t>(text.size())});
    }
    run_dovrik_arguments(arguments.data(), static_cast<uint32_t>(arguments.size()));
}

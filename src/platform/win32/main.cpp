// The program on Windows: the command line becomes the command tail, and
// every console control event ends the run with PHONES.DAT whole.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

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
    default:
        return FALSE;
    }
}

}  // namespace

int main() {
    // A drive that is not ready or a disk that is missing must fail the call
    // at once, never put a question on the screen.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(on_control_event, TRUE);

    // The words as Windows programs split them (quotes taken off), joined
    // with single blanks: they split into the same words again.  Unlike
    // DOS's 126 characters, the tail has no length limit.
    std::wstring joined;
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; words && i < count; ++i) {
        if (i > 1) joined += L' ';
        joined += words[i];
    }
    if (words) LocalFree(words);
    std::string tail = dos::win32::to_wtf8(joined.data(), joined.size());
    tail.push_back('\r');
    run_dovrik(reinterpret_cast<uint8_t*>(tail.data()), static_cast<uint32_t>(tail.size()));
}

// Console and process services over the Win32 console.
#include <windows.h>

#include <string>

#include "base/dos_services.h"
#include "platform/win32/dos_files.h"
#include "platform/win32/dos_process.h"
#include "platform/win32/dos_names.h"

namespace {

constexpr DWORD typeahead_settle_milliseconds = 250;

// The console's input mode while the key wait has changed it, so that a
// control event ending the run then does not leave the console (shared
// with the shell that started the program) without line input and echo.
HANDLE waiting_input = nullptr;
DWORD input_mode = 0;
volatile LONG input_mode_changed = 0;

HANDLE standard(uint16_t handle) {
    return GetStdHandle(handle == dos::stdin_handle ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
}

bool is_console(HANDLE h) {
    DWORD mode;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void write_bytes(const void* bytes, DWORD length) {
    const HANDLE out = standard(dos::stdout_handle);
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        DWORD put = 0;
        if (!WriteFile(out, p, length, &put, nullptr) || put == 0) return;
        p += put;
        length -= put;
    }
}

// The core's bytes are WTF-8; the console takes UTF-16.
void write_console(const std::wstring& text) {
    const HANDLE out = standard(dos::stdout_handle);
    const wchar_t* p = text.data();
    DWORD left = static_cast<DWORD>(text.size());
    while (left > 0) {
        DWORD put = 0;
        if (!WriteConsoleW(out, p, left, &put, nullptr) || put == 0) return;
        p += put;
        left -= put;
    }
}

void write_text(const uint8_t* text, uint16_t length) {
    if (!is_console(standard(dos::stdout_handle))) {
        write_bytes(text, length);
        return;
    }
    std::wstring wide;
    if (!dos::win32::from_wtf8(reinterpret_cast<const char*>(text), length, &wide)) {
        // Not from this program's own command line: shown byte for byte.
        wide.clear();
        for (uint16_t i = 0; i < length; ++i) wide.push_back(static_cast<wchar_t>(text[i]));
    }
    write_console(wide);
}

bool is_modifier(WORD key) {
    switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
    case VK_LWIN: case VK_RWIN: case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL: case VK_RCONTROL:
    case VK_LMENU: case VK_RMENU:
        return true;
    default:
        return false;
    }
}

}  // namespace

namespace dos {

// The console (input or output) counts as DOS's console device, NUL and
// other character devices as a device that is not, a file or pipe as a file
// on drive C.
uint16_t device_information(uint16_t handle) {
    if (handle > stdout_handle) return 0;
    const HANDLE h = standard(handle);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
    if (is_console(h)) return device_information_console;
    switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: return device_information_other_device;
    case FILE_TYPE_DISK:
    case FILE_TYPE_PIPE: return device_information_file;
    default: return 0;
    }
}

void direct_console_output(uint8_t character) { write_text(&character, 1); }

void screen_write(const uint8_t* text, uint16_t length) { write_text(text, length); }

void screen_new_line() {
    static constexpr uint8_t line_end[2] = {0x0D, 0x0A};
    write_text(line_end, 2);
}

// The key wait reads one key press with the console's processing off, so
// that Ctrl-C is a key here as on DOS; key releases and the shift keys alone
// are no keys.
uint8_t flush_keyboard(uint8_t function) {
    const HANDLE in = standard(stdin_handle);
    DWORD mode;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return 0;
    // Keys typed ahead may still be on their way into the console's queue
    // (under wine they follow the first look at it by a good 100 ms): look,
    // give them time to arrive, then discard them all.
    if (function == 0x07) {
        INPUT_RECORD ahead;
        DWORD seen = 0;
        PeekConsoleInputW(in, &ahead, 1, &seen);
        Sleep(typeahead_settle_milliseconds);
    }
    FlushConsoleInputBuffer(in);
    if (function != 0x07) return 0;
    waiting_input = in;
    input_mode = mode;
    InterlockedExchange(&input_mode_changed, 1);
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    uint8_t key = 0;
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(in, &record, 1, &got) || got == 0) break;
        if (record.EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
        if (!k.bKeyDown || is_modifier(k.wVirtualKeyCode)) continue;
        key = k.uChar.UnicodeChar < 0x100 ? static_cast<uint8_t>(k.uChar.UnicodeChar) : 0;
        break;
    }
    SetConsoleMode(in, mode);
    InterlockedExchange(&input_mode_changed, 0);
    return key;
}

void terminate(uint8_t exit_code) { end_process(exit_code); }

}  // namespace dos

void restore_console_for_exit() {
    if (InterlockedCompareExchange(&input_mode_changed, 0, 1) == 1) SetConsoleMode(waiting_input, input_mode);
}

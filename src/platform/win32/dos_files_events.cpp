// The console control events held off while the rewrite may not be ended,
// and the fresh files the control handler removes when it ends the run.
#include "platform/win32/dos_files.h"
#include "platform/win32/dos_process.h"
#include "platform/win32/files_internal.h"
#include "platform/win32/win32_calls.h"

#include <array>

namespace dos::win32 {
namespace {

CRITICAL_SECTION guard;
INIT_ONCE guard_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK make_guard(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&guard);
    return TRUE;
}

struct pending_fresh {
    bool armed;
    HANDLE h;
    std::wstring path;
};
std::array<pending_fresh, handle_count> pending;

// What Windows' own handler ends a console program with on Ctrl-C.
constexpr DWORD exit_interrupted = 0xC000013A;

}  // namespace

volatile LONG interrupted = 0;
bool committing = false;

void lock() {
    InitOnceExecuteOnce(&guard_once, make_guard, nullptr, nullptr);
    EnterCriticalSection(&guard);
}

void unlock() { LeaveCriticalSection(&guard); }

bool was_interrupted() { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }

void arm(uint16_t handle, HANDLE h, const std::wstring& path) { pending[handle] = {true, h, path}; }

void disarm(uint16_t handle) { pending[handle] = {false, INVALID_HANDLE_VALUE, {}}; }

void forget_fresh_handle(uint16_t handle) { pending[handle].h = INVALID_HANDLE_VALUE; }

void give_up_interrupted(uint16_t handle, const std::wstring& fresh_path) {
    lock();
    w32::DeleteFileW(fresh_path.c_str());
    disarm(handle);
    restore_console_for_exit();
    ExitProcess(exit_interrupted);
}

}  // namespace dos::win32

void end_process_discarding_replacements(uint32_t exit_code) {
    InterlockedExchange(&dos::win32::interrupted, 1);
    dos::win32::lock();
    if (dos::win32::committing) {
        dos::win32::unlock();
        return;
    }
    for (dos::win32::pending_fresh& fresh : dos::win32::pending) {
        if (!fresh.armed) continue;
        // Deleted now, gone when the main thread's handle closes with the
        // process; the disposition says the same through the handle, should
        // the name have been refused.
        if (!DeleteFileW(fresh.path.c_str())) {
            FILE_DISPOSITION_INFO disposition{TRUE};
            SetFileInformationByHandle(fresh.h, FileDispositionInfo, &disposition, sizeof disposition);
        }
        fresh.armed = false;
    }
    ExitProcess(exit_code);
}

void end_process(uint32_t exit_code) {
    dos::win32::lock();
    ExitProcess(exit_code);
}

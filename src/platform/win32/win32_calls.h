// The Win32 file services, as the Windows DOS layer calls them.
//
// dos_files_*.cpp and dos_names*.cpp make every Win32 call on files, names
// and volumes through the w32:: wrappers below, and every DOS file service
// starts at a DOS service mark.  In the product build both are nothing:
// each wrapper is the plain Win32 call, inline, and each mark expands to
// nothing.
//
// Built with -DDOVRIK_FAULT_INJECTION (the test program dovrik_faulty.exe
// only), each wrapper first asks the fault controller (tests/fault/
// win32_controller.cpp) whether this call must fail, and with which Win32
// error, or, for a write, whether it must come up short; each mark traces
// the DOS service, so that a sweep can tell the stages of a run apart.  The
// calls that tell what a name is (its reparse tag and target, its owner,
// the names of a file) may also be answered by the controller with made-up
// results, for what wine cannot show: a junction, another account's link, a
// file's names.  No source but this header knows the switch.
//
// Not wrapped: the calls on the standard handles and the console
// (dos_process.cpp), the control handler's DeleteFileW and
// SetFileInformationByHandle, which run on the handler's own thread when
// the run is being ended, and the process calls (the running account's
// token among them).  FindClose is wrapped but never fails: a listing of
// names once made is let go.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>

#include <cstdint>

#ifdef DOVRIK_FAULT_INJECTION

namespace fault {

// 0: make the call; otherwise the Win32 error it fails with.  `function`
// names the call; it works on `path` or on `handle` (a null one when none).
DWORD at_win32_call(const char* function, const wchar_t* path, HANDLE handle);
// A write: 0 to make it with *count bytes, which the controller may lower
// to make it come up short; otherwise the error it fails with.
DWORD at_win32_write(HANDLE handle, DWORD* count);
// The start of a DOS file service, on a handle or a name.
void at_dos_service(const char* service, uint16_t handle);
void at_dos_service(const char* service, const char* name, uint16_t length);

// Made-up answers: true when the controller answers the call itself (its
// results then set, and the system's own, if any, thrown away).
bool answer_information(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size);
bool answer_reparse_data(HANDLE handle, void* out, DWORD size, DWORD* got, BOOL* ok);
bool answer_owner(HANDLE handle, PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor, DWORD* error);
bool answer_first_name(const wchar_t* path, DWORD* length, wchar_t* name, HANDLE* find);
bool answer_next_name(HANDLE find, DWORD* length, wchar_t* name, BOOL* ok);
bool answer_find_close(HANDLE find);

}  // namespace fault

#define DOVRIK_W32_FAULT_POINT(path, handle, failed)                                    \
    do {                                                                                \
        if (const DWORD injected_ = ::fault::at_win32_call(__func__, path, handle)) {    \
            SetLastError(injected_);                                                    \
            return failed;                                                              \
        }                                                                               \
    } while (0)
#define DOVRIK_DOS_SERVICE(...) ::fault::at_dos_service(__VA_ARGS__)

#else

#define DOVRIK_W32_FAULT_POINT(path, handle, failed) static_cast<void>(0)
#define DOVRIK_DOS_SERVICE(...) static_cast<void>(0)

#endif

namespace w32 {

inline HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    DOVRIK_W32_FAULT_POINT(path, nullptr, INVALID_HANDLE_VALUE);
    return ::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

inline BOOL ReadFile(HANDLE h, void* bytes, DWORD count, DWORD* got) {
    *got = 0;
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::ReadFile(h, bytes, count, got, nullptr);
}

inline BOOL WriteFile(HANDLE h, const void* bytes, DWORD count, DWORD* put) {
    *put = 0;
#ifdef DOVRIK_FAULT_INJECTION
    if (const DWORD injected = ::fault::at_win32_write(h, &count)) {
        SetLastError(injected);
        return FALSE;
    }
#endif
    return ::WriteFile(h, bytes, count, put, nullptr);
}

inline BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::SetFilePointerEx(h, distance, position, method);
}

inline BOOL CloseHandle(HANDLE h) {
#ifdef DOVRIK_FAULT_INJECTION
    // A close that fails still closes the handle, as Windows' own does
    // when the handle is valid.
    if (const DWORD injected = ::fault::at_win32_call(__func__, nullptr, h)) {
        ::CloseHandle(h);
        SetLastError(injected);
        return FALSE;
    }
#endif
    return ::CloseHandle(h);
}

inline BOOL FlushFileBuffers(HANDLE h) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::FlushFileBuffers(h);
}

inline BOOL SetEndOfFile(HANDLE h) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::SetEndOfFile(h);
}

inline BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::GetFileSizeEx(h, size);
}

inline DWORD GetFileType(HANDLE h) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FILE_TYPE_UNKNOWN);
    return ::GetFileType(h);
}

inline BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::GetFileInformationByHandle(h, info);
}

inline BOOL GetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    const BOOL got = ::GetFileInformationByHandleEx(h, kind, info, size);
#ifdef DOVRIK_FAULT_INJECTION
    if (got && ::fault::answer_information(h, kind, info, size)) return TRUE;
#endif
    return got;
}

inline BOOL DeviceIoControl(HANDLE h, DWORD code, void* out, DWORD size, DWORD* got) {
    *got = 0;
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
#ifdef DOVRIK_FAULT_INJECTION
    BOOL answered = FALSE;
    if (code == FSCTL_GET_REPARSE_POINT && ::fault::answer_reparse_data(h, out, size, got, &answered))
        return answered;
#endif
    return ::DeviceIoControl(h, code, nullptr, 0, out, size, got, nullptr);
}

inline BOOL SetFileInformationByHandle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, void* info, DWORD size) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::SetFileInformationByHandle(h, kind, info, size);
}

inline BOOL SetFileTime(HANDLE h, const FILETIME* created) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::SetFileTime(h, created, nullptr, nullptr);
}

inline BOOL LockFileEx(HANDLE h, DWORD flags, OVERLAPPED* where) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, where);
}

inline BOOL UnlockFileEx(HANDLE h, OVERLAPPED* where) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, FALSE);
    return ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, where);
}

inline DWORD GetFinalPathNameByHandleW(HANDLE h, wchar_t* name, DWORD size) {
    DOVRIK_W32_FAULT_POINT(nullptr, h, 0);
    return ::GetFinalPathNameByHandleW(h, name, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
}

// Returns the Win32 error, as GetSecurityInfo itself does.
inline DWORD GetSecurityInfo(HANDLE h, PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
#ifdef DOVRIK_FAULT_INJECTION
    if (const DWORD injected = ::fault::at_win32_call(__func__, nullptr, h)) return injected;
#endif
    const DWORD error = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                          owner, nullptr, dacl, nullptr, descriptor);
#ifdef DOVRIK_FAULT_INJECTION
    DWORD answered = error;
    if (::fault::answer_owner(h, owner, dacl, descriptor, &answered)) return answered;
#endif
    return error;
}

// The names of a file (its hard links), each a path from its volume's root.
// Windows has them since Vista; wine has not: they are looked up when first
// called, and a system without them fails the call with
// ERROR_CALL_NOT_IMPLEMENTED, so that the program still starts there.
inline HANDLE FindFirstFileNameW(const wchar_t* path, DWORD* length, wchar_t* name) {
    DOVRIK_W32_FAULT_POINT(path, nullptr, INVALID_HANDLE_VALUE);
#ifdef DOVRIK_FAULT_INJECTION
    HANDLE answered = INVALID_HANDLE_VALUE;
    if (::fault::answer_first_name(path, length, name, &answered)) return answered;
#endif
    using first_name = HANDLE(WINAPI*)(const wchar_t*, DWORD, DWORD*, wchar_t*);
    static const auto call = reinterpret_cast<first_name>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "FindFirstFileNameW")));
    if (!call) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return INVALID_HANDLE_VALUE;
    }
    return call(path, 0, length, name);
}

inline BOOL FindNextFileNameW(HANDLE find, DWORD* length, wchar_t* name) {
    DOVRIK_W32_FAULT_POINT(nullptr, nullptr, FALSE);
#ifdef DOVRIK_FAULT_INJECTION
    BOOL answered = FALSE;
    if (::fault::answer_next_name(find, length, name, &answered)) return answered;
#endif
    using next_name = BOOL(WINAPI*)(HANDLE, DWORD*, wchar_t*);
    static const auto call = reinterpret_cast<next_name>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "FindNextFileNameW")));
    if (!call) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    return call(find, length, name);
}

inline BOOL FindClose(HANDLE find) {
#ifdef DOVRIK_FAULT_INJECTION
    if (::fault::answer_find_close(find)) return TRUE;
#endif
    return ::FindClose(find);
}

inline BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) {
    DOVRIK_W32_FAULT_POINT(from, nullptr, FALSE);
    return ::MoveFileExW(from, to, flags);
}

inline BOOL DeleteFileW(const wchar_t* path) {
    DOVRIK_W32_FAULT_POINT(path, nullptr, FALSE);
    return ::DeleteFileW(path);
}

inline DWORD GetFullPathNameW(const wchar_t* path, DWORD size, wchar_t* full) {
    DOVRIK_W32_FAULT_POINT(path, nullptr, 0);
    return ::GetFullPathNameW(path, size, full, nullptr);
}

inline BOOL GetDiskFreeSpaceExW(const wchar_t* directory, ULARGE_INTEGER* free_to_caller) {
    DOVRIK_W32_FAULT_POINT(directory, nullptr, FALSE);
    ULARGE_INTEGER total, free_total;
    return ::GetDiskFreeSpaceExW(directory, free_to_caller, &total, &free_total);
}

inline BOOL GetVolumePathNameW(const wchar_t* path, wchar_t* root, DWORD size) {
    DOVRIK_W32_FAULT_POINT(path, nullptr, FALSE);
    return ::GetVolumePathNameW(path, root, size);
}

inline BOOL GetDiskFreeSpaceW(const wchar_t* root, DWORD* sectors_per_cluster, DWORD* bytes_per_sector) {
    DOVRIK_W32_FAULT_POINT(root, nullptr, FALSE);
    DWORD free_clusters, clusters;
    return ::GetDiskFreeSpaceW(root, sectors_per_cluster, bytes_per_sector, &free_clusters, &clusters);
}

// The waits for another node (a reader holding up the move): in the fault
// build there is no other node, and a sweep that waited would wait for
// nothing at thousands of points.
inline void Sleep(DWORD milliseconds) {
#ifdef DOVRIK_FAULT_INJECTION
    static_cast<void>(milliseconds);
#else
    ::Sleep(milliseconds);
#endif
}

}  // namespace w32

// The DOS file services over the Win32 API: the handle table, and the
// mapping of Windows errors to DOS errors.  Windows' own error codes 2 to
// 6, 32, 33 and 80 are DOS's; the others are turned into the code DOS gives
// for the same condition, and a device failure into a failed critical
// error, never a question.
//
// The services themselves are in dos_files_opens.cpp (opens and creates,
// close), dos_files_transfers.cpp (reads, writes, seeks) and the rewrite's
// files (dos_files_rewrite.cpp, dos_files_keep.cpp, dos_files_events.cpp,
// dos_files_in_place.cpp).
#include "platform/win32/files_internal.h"

namespace dos::win32 {
namespace {

// Reached through handles(), which fills entries 0 to 2 on its first call; code in this file that
// used the table directly before then would miss the standard handles.
handle_table<handle_entry> table;
// Set once and never cleared, so a later change to entries 0 to 2 is not overwritten by the next
// handles() call. It is a plain flag without a lock, so the first call must not run on two threads
// at once.
bool table_ready = false;

}  // namespace

handle_table<handle_entry>& handles() {
    if (!table_ready) {
        // The order matters: the index is the DOS handle number, 0 for input, 1 for output and 2
        // for error.
        const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (uint16_t i = 0; i < 3; ++i) {
            table[i].open = true;
            table[i].h = GetStdHandle(standard[i]);
            // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE
            // when it fails, so both are ruled out before the type is asked. Output redirected to
            // a file counts as disk; a console or a pipe does not. The entry is marked open in
            // every case.
            table[i].disk = table[i].h != nullptr && table[i].h != INVALID_HANDLE_VALUE &&
                            GetFileType(table[i].h) == FILE_TYPE_DISK;
        }
        table_ready = true;
    }
    return table;
}

namespace {

// Fixed English texts, Windows' own for the errors the program meets, rather
// than FormatMessage: that gives the system's language (and wine texts of
// its own), and a sysop's log or a test needs the same words everywhere.
const char* text_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file";
    case ERROR_ACCESS_DENIED: return "Access is denied";
    case ERROR_INVALID_HANDLE: return "The handle is invalid";
    case ERROR_INVALID_DRIVE: return "The system cannot find the drive specified";
    case ERROR_WRITE_PROTECT: return "The media is write protected";
    case ERROR_NOT_READY: return "The device is not ready";
    case ERROR_CRC: return "Data error (cyclic redundancy check)";
    case ERROR_SEEK: return "The drive cannot locate a specific area or track on the disk";
    case ERROR_SECTOR_NOT_FOUND: return "The drive cannot find the sector requested";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning";
    case ERROR_SHARING_VIOLATION:
        return "The process cannot access the file because it is being used by another process";
    case ERROR_LOCK_VIOLATION:
        return "The process cannot access the file because another process has locked a portion of the file";
    case ERROR_WRONG_DISK: return "The wrong diskette is in the drive";
    case ERROR_HANDLE_DISK_FULL: return "The disk is full";
    case ERROR_NOT_DOS_DISK: return "The specified disk or diskette cannot be accessed";
    case ERROR_BAD_NETPATH: return "The network path was not found";
    case ERROR_NETNAME_DELETED: return "The specified network name is no longer available";
    case ERROR_DEV_NOT_EXIST: return "The specified network resource or device is no longer available";
    case ERROR_BAD_NET_NAME: return "The network name cannot be found";
    case ERROR_FILE_EXISTS: return "The file exists";
    case ERROR_CANNOT_MAKE: return "The directory or file cannot be created";
    case ERROR_DISK_FULL: return "There is not enough space on the disk";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long";
    case ERROR_DIRECTORY: return "The directory name is invalid";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error";
    case ERROR_FILE_CORRUPT: return "The file or directory is corrupted and unreadable";
    case ERROR_DISK_CORRUPT: return "The disk structure is corrupted and unreadable";
    case ERROR_UNRECOGNIZED_MEDIA: return "The disk media is not recognized. It may not be formatted";
    // Null tells note_windows_error to fall back to the bare number.
    default: return nullptr;
    }
}

}  // namespace

// Error 5 becomes "Access is denied (error 5)"; a code without a text, such as 1234, becomes
// "Windows error (1234)". The number is kept either way, since several Windows errors end up as
// one DOS code.
void note_windows_error(DWORD error) {
    const char* text = text_of(error);
    trouble_reason((text != nullptr ? std::string(text) + " (error " : std::string("Windows error (")) +
                   std::to_string(error) + ")");
}

bool is_full_disk(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

// Answers disk full whatever the step was, whereas fail_windows passes the same two errors to
// fail_no_room, which is told the step.
result fail_full_disk(DWORD error) {
    note_windows_error(error);
    return fail(error_disk_full);
}

std::string shown_path(const std::wstring& path) {
    std::wstring plain = path;
    // The longer prefix has to be tested first, because it begins with the shorter one:
    // \\?\UNC\srv\share would otherwise be shown as UNC\srv\share. Cutting at 7 keeps the
    // backslash after UNC, and the one added in front makes \\srv\share. A path shorter than the
    // prefix simply compares unequal.
    if (plain.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        plain = L"\\" + plain.substr(7);
    } else if (plain.compare(0, 4, L"\\\\?\\") == 0) {
        plain = plain.substr(4);
    }
    return to_wtf8(plain.data(), plain.size());
}

void start_service(uint16_t handle) {
    // The standard handles take the console's route before the table is consulted; any other
    // handle without an entry passes an empty path on.
    if (is_standard(handle)) return start_console_service();
    const handle_entry* entry = entry_of(handle);
    shared::start_service(entry ? shown_path(entry->path) : std::string());
}

void start_service(const char* name, uint16_t length) { shared::start_service(plain_name(name, length, '\\')); }

// The reason is noted before the switch, so the exact Windows error is kept even where the DOS
// code is coarser. The step only matters for a missing file, a bad path and a full disk; the other
// cases answer the same during any step.
result fail_windows(DWORD error, step during) {
    note_windows_error(error);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return fail_not_found(during);
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return fail_bad_path(during);
    case ERROR_TOO_MANY_OPEN_FILES:
        return fail(error_too_many_open_files);
    case ERROR_INVALID_HANDLE:
        return fail(error_invalid_handle);
    // Both violations answer access denied, as the default does, but pass a second code that tells
    // them apart.
    case ERROR_SHARING_VIOLATION:
        return fail(error_access_denied, error_sharing_violation);
    case ERROR_LOCK_VIOLATION:
        return fail(error_access_denied, error_lock_violation);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return fail(error_file_exists);
    case ERROR_CANNOT_MAKE:
        return fail_cannot_make();
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return fail_no_room(during);
    case ERROR_WRITE_PROTECT:
        return fail_critically(critical_write_protected);
    case ERROR_NOT_READY:
        return fail_critically(critical_drive_not_ready);
    case ERROR_DEV_NOT_EXIST:
        return fail_critically(critical_unknown_unit);
    case ERROR_WRITE_FAULT:
        return fail_critically(critical_write_fault);
    case ERROR_WRONG_DISK:
    case ERROR_NOT_DOS_DISK:
    case ERROR_UNRECOGNIZED_MEDIA:
        return fail_critically(critical_unknown_media);
    // These all become one general failure, a read fault included, although a write fault has a
    // code of its own. Only the noted reason still separates them; ERROR_UNEXP_NET_ERR has no text
    // above, so it reads "Windows error (59)".
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
        return fail_critically(critical_general_failure);
    default:
        return fail(error_access_denied);
    }
}

// Call it straight after the Windows call that failed: another call in between, even a successful
// one, may replace the last error.
result fail_last(step during) { return fail_windows(GetLastError(), during); }

}  // namespace dos::win32

// The path and reason are WTF-8: the console takes them as UTF-16, a file
// or pipe byte for byte.
void dos::report_file_trouble() {
    const shared::file_trouble& trouble = shared::last_trouble();
    // Without both a path and a reason there is nothing useful to say, so nothing is printed.
    if (trouble.path.empty() || trouble.reason.empty()) return;
    const std::string line = "dovrik: " + trouble.path + ": " + trouble.reason + "\r\n";
    // Asked of Windows directly, so the handle table need not be filled yet.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD mode;
    std::wstring wide;
    // GetConsoleMode succeeds only on a console, which makes it the test for one; the mode itself
    // is not used. If the conversion to UTF-16 fails, the bytes are written below instead.
    if (GetConsoleMode(err, &mode) && win32::from_wtf8(line.data(), line.size(), &wide)) {
        DWORD put = 0;
        // One call may take only part of the text: of 100 units with 60 taken, the next round
        // starts at 60 and offers 40. A call that succeeds but takes nothing ends the attempt, as
        // the loop would otherwise never finish.
        for (std::size_t done = 0; done < wide.size(); done += put) {
            if (!WriteConsoleW(err, wide.data() + done, static_cast<DWORD>(wide.size() - done), &put, nullptr) ||
                put == 0)
                return;
        }
        // Keeps the line from being written a second time as bytes.
        return;
    }
    DWORD put = 0;
    // The same loop counted in bytes. A failure is dropped silently, as the error output was the
    // place to report it.
    for (std::size_t done = 0; done < line.size(); done += put) {
        if (!WriteFile(err, line.data() + done, static_cast<DWORD>(line.size() - done), &put, nullptr) || put == 0)
            return;
    }
}

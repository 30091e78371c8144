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

handle_table<handle_entry> table;
bool table_ready = false;

}  // namespace

handle_table<handle_entry>& handles() {
    if (!table_ready) {
        const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (uint16_t i = 0; i < 3; ++i) {
            table[i].open = true;
            table[i].h = GetStdHandle(standard[i]);
            table[i].disk = table[i].h != nullptr && table[i].h != INVALID_HANDLE_VALUE &&
                            GetFileType(table[i].h) == FILE_TYPE_DISK;
        }
        table_ready = true;
    }
    return table;
}

bool is_full_disk(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

result fail_windows(DWORD error, step during) {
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

result fail_last(step during) { return fail_windows(GetLastError(), during); }

}  // namespace dos::win32

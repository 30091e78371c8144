// The rewrite on Windows: a fresh file beside PHONES.DAT takes the new
// content, and the commit moves it over the old file.  The old file is
// rewritten in place (dos_files_in_place.cpp), after a check of the free
// space, where a move would lose something (dos_files_keep.cpp).
#include "platform/win32/dos_names.h"
#include "platform/win32/files_internal.h"
#include "platform/win32/win32_calls.h"

namespace dos::win32 {

// Puts a replacement in place: the fresh file is flushed, given the old
// file's creation time and attributes, closed and moved over the real file.
// Any failure before the move removes the fresh file and leaves the old one
// as it was.  From its start a console event only marks itself: while the
// move waits for a node it still ends the run with the old list; once the
// new list is in place the run ends as it would have.
result commit(uint16_t handle) {
    // Its directories held until the commit ends.
    handle_entry entry = std::move(handles()[handle]);
    handles()[handle] = handle_entry{};
    {
        // From the close on, the control handler finds the fresh file by its
        // name alone.
        locked held;
        forget_fresh_handle(handle);
        committing = true;
    }
    DWORD error = ERROR_SUCCESS;
    if (!w32::FlushFileBuffers(entry.h)) error = GetLastError();
    if (error == ERROR_SUCCESS && (entry.created.dwLowDateTime | entry.created.dwHighDateTime) != 0)
        w32::SetFileTime(entry.h, &entry.created);
    // On the handle, not by name: a caller may have swapped the fresh file's
    // name for a link by now.
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (error == ERROR_SUCCESS && (entry.attributes & kept) != 0) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (entry.attributes & kept) | FILE_ATTRIBUTE_ARCHIVE;
        if (!w32::SetFileInformationByHandle(entry.h, FileBasicInfo, &basic, sizeof basic)) error = GetLastError();
    }
    if (!w32::CloseHandle(entry.h) && error == ERROR_SUCCESS) error = GetLastError();
    result outcome = success(0);
    bool touched = false;
    if (error != ERROR_SUCCESS) {
        outcome = is_full_disk(error) ? fail_full_disk(error) : fail_windows(error, step::close);
    } else {
        for (int attempt = 0; attempt < move_attempts; ++attempt) {
            if (attempt > 0) {
                if (was_interrupted()) give_up_interrupted(handle, entry.fresh_path);
                w32::Sleep(move_retry_milliseconds);
            }
            locked held;
            if (w32::MoveFileExW(entry.fresh_path.c_str(), entry.real_path.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                disarm(handle);
                return success(0);
            }
            error = GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        }
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            if (was_interrupted()) give_up_interrupted(handle, entry.fresh_path);
            outcome = copy_in_place(entry, &touched);
        } else {
            outcome = is_full_disk(error) ? fail_full_disk(error) : fail_windows(error, step::close);
        }
    }
    locked held;
    w32::DeleteFileW(entry.fresh_path.c_str());
    disarm(handle);
    // PHONES.DAT still the old list: a console event may end the run now.
    if (!outcome.ok() && !touched) committing = false;
    return outcome;
}

}  // namespace dos::win32

namespace dos {
using namespace win32;

// A fresh file beside PHONES.DAT takes the new content, and the commit moves
// it over the old file.  The old file is rewritten in place, after a check
// of the free space, where a move would lose something: hard links (all of
// them names like its own, or it is refused), an access list of its own or
// another owner, or a node that holds it open without sharing its deletion
// (the move would fail).
result begin_replace(uint16_t handle, uint32_t new_size) {
    start_service(handle);
    DOVRIK_DOS_SERVICE("begin_replace", handle);
    handle_entry* entry = entry_of(handle);
    if (!entry || is_standard(handle)) return fail(error_invalid_handle);
    if (entry->replacing || entry->in_place) return success(handle);
    if (!entry->disk) return success(handle);

    BY_HANDLE_FILE_INFORMATION info;
    if (!w32::GetFileInformationByHandle(entry->h, &info)) return fail_last(step::transfer);
    const uint64_t old_size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    FILE_STANDARD_INFO standard{};
    const bool deleted = w32::GetFileInformationByHandleEx(entry->h, FileStandardInfo, &standard, sizeof standard) &&
                         standard.DeletePending;
    // The name as walked: the file's own, through no link, in directories
    // held since the open.
    if (!deleted) take_final_name(*entry);
    const std::wstring real_path = entry->path;
    if (!deleted) {
        if (info.nNumberOfLinks > 1) {
            if (const result names = only_alike_names(entry->h, real_path); !names.ok()) return names;
            return begin_in_place(handle, *entry, old_size, new_size);
        }
        const deletable may = may_be_deleted(real_path);
        if (may == deletable::failed) return fail_last(step::create);
        if (may == deletable::no) return begin_in_place(handle, *entry, old_size, new_size);
    }

    HANDLE fresh = INVALID_HANDLE_VALUE;
    std::wstring fresh_path;
    {
        locked held;
        const std::wstring directory = directory_of(real_path);
        const std::wstring name = last_component(real_path);
        for (int attempt = 0; attempt < fresh_name_attempts && fresh == INVALID_HANDLE_VALUE; ++attempt) {
            fresh_path = directory + fresh_name<wchar_t>(name, static_cast<uint32_t>(GetCurrentProcessId()),
                                                         static_cast<uint32_t>(attempt), std::wstring::npos);
            // Shared for deletion so that the control handler can remove it
            // while the main thread still holds it.
            fresh = w32::CreateFileW(fresh_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
            if (fresh != INVALID_HANDLE_VALUE) {
                arm(handle, fresh, fresh_path);
                break;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) {
                // The directory takes no new file, but the file itself may
                // be written: rewrite it in place, as DOS would.
                return begin_in_place(handle, *entry, old_size, new_size);
            }
            if (is_full_disk(error)) return fail_full_disk(error);
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return fail_windows(error, step::create);
        }
    }
    if (fresh == INVALID_HANDLE_VALUE) return fail_cannot_make();
    if (!deleted && !keeps_access(entry->h, fresh)) {
        locked held;
        w32::DeleteFileW(fresh_path.c_str());
        disarm(handle);
        w32::CloseHandle(fresh);
        return begin_in_place(handle, *entry, old_size, new_size);
    }

    w32::CloseHandle(entry->h);
    entry->h = fresh;
    entry->replacing = true;
    entry->fresh_path = fresh_path;
    entry->real_path = real_path;
    entry->attributes = deleted ? 0 : info.dwFileAttributes;
    entry->created = deleted ? FILETIME{} : info.ftCreationTime;
    entry->new_size = new_size;
    return success(handle);
}

void discard_replace(uint16_t handle) {
    handle_entry* entry = entry_of(handle);
    if (!entry) return;
    if (is_standard(handle)) {
        entry->open = false;
        return;
    }
    const HANDLE h = entry->h;
    if (entry->replacing) {
        locked held;
        w32::DeleteFileW(entry->fresh_path.c_str());
        disarm(handle);
        w32::CloseHandle(h);
    } else if (entry->in_place) {
        // Nothing of the new list written yet: the reservation goes back,
        // and the old list is as it was.
        locked held;
        if (!entry->written) {
            set_end(h, entry->old_size);
            committing = false;
        }
        w32::CloseHandle(h);
    } else {
        w32::CloseHandle(h);
    }
    release(handle);
}

}  // namespace dos

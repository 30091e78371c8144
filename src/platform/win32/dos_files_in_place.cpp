// The rewrite in place on Windows, as on DOS: for a file a fresh one cannot
// replace (hard links, an access list of its own, a node that holds it
// open), the room checked and taken, and no node's lock, before the first
// byte of the old list changes.
#include "platform/win32/dos_names.h"
#include "platform/win32/files_internal.h"
#include "platform/win32/room.h"
#include "platform/win32/win32_calls.h"

namespace dos::win32 {
namespace {

constexpr DWORD copy_chunk = 65536;

// Whether the drive can take new_size bytes in place of the file open on
// h: only the whole clusters the file holds come free for it.  A drive that
// cannot tell leaves it to the reservation.
result room_for(HANDLE h, const std::wstring& directory, uint64_t new_size) {
    ULARGE_INTEGER free_to_caller;
    if (!w32::GetDiskFreeSpaceExW(directory.c_str(), &free_to_caller)) return success(0);
    FILE_STANDARD_INFO standard{};
    if (!w32::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return fail_last(step::transfer);
    uint64_t cluster = 0;
    DWORD sectors_per_cluster, bytes_per_sector;
    std::wstring root = directory;
    if (w32::GetVolumePathNameW(directory.c_str(), root.data(), static_cast<DWORD>(root.size() + 1))) {
        root.resize(wcslen(root.c_str()));
        if (w32::GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector))
            cluster = uint64_t{sectors_per_cluster} * bytes_per_sector;
    }
    if (!fits_in_place(static_cast<uint64_t>(standard.AllocationSize.QuadPart), new_size, cluster,
                       free_to_caller.QuadPart)) {
        const uint64_t unit = cluster != 0 ? cluster : 1;
        const uint64_t room = (static_cast<uint64_t>(standard.AllocationSize.QuadPart) / unit +
                               free_to_caller.QuadPart / unit) * unit;
        trouble_reason(std::to_string(new_size) + " bytes needed, " + std::to_string(room) + " free");
        return fail(error_disk_full);
    }
    return success(0);
}

// Before a byte of the old list changes: the room is checked, then taken,
// the file extended to the new size (which on NTFS allocates its clusters,
// so that no write can fail for want of them; wine's sparse files reserve
// nothing, and there the check is what holds).  A failure leaves the file
// as it was.
result reserve(HANDLE h, const std::wstring& directory, uint64_t old_size, uint64_t new_size) {
    if (const result room = room_for(h, directory, new_size); !room.ok()) return room;
    if (new_size > old_size) {
        if (const result extended = set_end(h, new_size); !extended.ok()) {
            set_end(h, old_size);
            return extended;
        }
    }
    return success(0);
}

}  // namespace

// The file's end set where `size` says, in one call that leaves the file
// pointer alone: a reservation taken back needs nothing else to succeed.
result set_end(HANDLE h, uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!w32::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
        const DWORD error = GetLastError();
        return is_full_disk(error) ? fail_full_disk(error) : fail_windows(error, step::close);
    }
    return success(0);
}

// Whether no node holds a byte-range lock on the file: a lock of our own
// over all of it, taken at once or not at all, then let go.  Windows lets
// no write into a region another process has locked, and wine, which lets
// it, still refuses the lock.
result no_node_locks(HANDLE h) {
    OVERLAPPED whole{};
    if (!w32::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, &whole)) {
        const DWORD error = GetLastError();
        // As DOS reports a write into a locked region: a critical error whose
        // extended error is the lock violation.
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION || error == ERROR_IO_PENDING)
            return fail_critically(critical_general_failure, error_lock_violation);
        return fail_windows(error, step::transfer);
    }
    OVERLAPPED again{};
    if (!w32::UnlockFileEx(h, &again)) return fail_last(step::transfer);
    return success(0);
}

// In place, as on DOS: the room reserved first.  From then on a console
// event leaves the run's end to this rewrite.
result begin_in_place(uint16_t handle, handle_entry& entry, uint64_t old_size, uint32_t new_size) {
    locked held;
    if (const result reserved = reserve(entry.h, directory_of(entry.path), old_size, new_size); !reserved.ok())
        return reserved;
    committing = true;
    entry.in_place = true;
    entry.old_size = old_size;
    entry.new_size = new_size;
    return success(handle);
}

// The end of a rewrite in place: the file cut where the new list ends (the
// old list's tail, or the reservation's), then flushed to the disk.
result finish_in_place(uint16_t handle) {
    const handle_entry entry = std::move(handles()[handle]);
    release(handle);
    result outcome = success(0);
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    if (!w32::SetFilePointerEx(entry.h, zero, &end, FILE_CURRENT)) outcome = fail_last(step::close);
    if (outcome.ok()) outcome = set_end(entry.h, static_cast<uint64_t>(end.QuadPart));
    if (outcome.ok() && !w32::FlushFileBuffers(entry.h)) outcome = fail_last(step::close);
    if (!w32::CloseHandle(entry.h) && outcome.ok()) outcome = fail_last(step::close);
    return outcome;
}

// The new content goes into PHONES.DAT itself, from the fresh file, when the
// fresh file cannot take its place: a node has it open and does not let go.
// As a rewrite in place: reserved, no node's lock, written, cut, flushed.
// *touched says whether the old list was written over.
result copy_in_place(handle_entry& entry, bool* touched) {
    *touched = false;
    // Opened by name again, and so walked again: since the begin, a link
    // may stand there, or another file with another name elsewhere.
    walked_file opened = open_walked_in_held(entry.real_path, GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL);
    if (opened.h == INVALID_HANDLE_VALUE) return fail_windows(opened.error, step::open);
    const HANDLE target = opened.h;
    HANDLE source = w32::CreateFileW(entry.fresh_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (source == INVALID_HANDLE_VALUE) {
        const result failed = fail_last(step::open);
        w32::CloseHandle(target);
        return failed;
    }
    result outcome = check_opened(target, true);
    BY_HANDLE_FILE_INFORMATION info;
    if (outcome.ok() && !w32::GetFileInformationByHandle(target, &info)) outcome = fail_last(step::transfer);
    if (outcome.ok() && info.nNumberOfLinks > 1) outcome = only_alike_names(target, opened.path);
    LARGE_INTEGER old_size{};
    if (outcome.ok() && !w32::GetFileSizeEx(target, &old_size)) outcome = fail_last(step::transfer);
    bool reserved = false;
    if (outcome.ok()) {
        outcome = reserve(target, directory_of(entry.real_path), static_cast<uint64_t>(old_size.QuadPart),
                          entry.new_size);
        reserved = outcome.ok();
    }
    if (outcome.ok()) outcome = no_node_locks(target);
    if (outcome.ok()) {
        static char chunk[copy_chunk];
        for (;;) {
            DWORD got = 0;
            if (!w32::ReadFile(source, chunk, copy_chunk, &got)) {
                outcome = fail_last(step::close);
                break;
            }
            if (got == 0) break;
            DWORD put = 0;
            const BOOL wrote = w32::WriteFile(target, chunk, got, &put);
            if (put > 0) *touched = true;
            if (!wrote || put < got) {
                const DWORD error = GetLastError();
                // A write that stores less than it was given: a full disk.
                if (wrote) {
                    trouble_reason(short_write);
                    outcome = fail(error_disk_full);
                } else {
                    outcome = is_full_disk(error) ? fail_full_disk(error) : fail_windows(error, step::close);
                }
                break;
            }
        }
        if (outcome.ok()) outcome = set_end(target, entry.new_size);
        if (outcome.ok() && !w32::FlushFileBuffers(target)) outcome = fail_last(step::close);
    }
    // The reservation given back when the old list is still whole.
    if (!outcome.ok() && reserved && !*touched) set_end(target, static_cast<uint64_t>(old_size.QuadPart));
    w32::CloseHandle(source);
    if (!w32::CloseHandle(target) && outcome.ok()) outcome = fail_last(step::close);
    return outcome;
}

}  // namespace dos::win32

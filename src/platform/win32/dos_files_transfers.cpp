// The DOS file services over the Win32 API: reads, writes and seeks.
#include "platform/win32/files_internal.h"
#include "platform/win32/win32_calls.h"

namespace dos::win32 {
namespace {

result read_bytes(handle_entry* entry, void* buffer, uint16_t count) {
    if (const result checked = check_read(*entry); !checked.ok()) return checked;
    char* bytes = static_cast<char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        DWORD got = 0;
        if (!w32::ReadFile(entry->h, bytes + total, count - total, &got)) {
            const DWORD error = GetLastError();
            // The writer of a pipe has gone: the end of the data.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
            return fail_windows(error, step::transfer);
        }
        if (got == 0) break;
        total += got;
        // A console or pipe delivers what it has; DOS returns that too.
        if (!entry->disk) break;
    }
    return success(total);
}

}  // namespace
}  // namespace dos::win32

namespace dos {
using namespace win32;

result read_file(uint16_t handle, void* buffer, uint16_t count) {
    start_service(handle);
    DOVRIK_DOS_SERVICE("read_file", handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    return read_bytes(entry, buffer, count);
}

result read_block(uint16_t handle, uint16_t count) {
    start_service(handle);
    DOVRIK_DOS_SERVICE("read_block", handle);
    if (const result checked = check_block(count); !checked.ok()) return checked;
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    LARGE_INTEGER zero{};
    LARGE_INTEGER start{};
    // Without the block's start the pointer could not be put back: the block
    // is refused before it moves.
    const bool known = entry->disk && !entry->position_lost;
    if (known && !w32::SetFilePointerEx(entry->h, zero, &start, FILE_CURRENT)) return fail_last(step::transfer);
    const result r = read_bytes(entry, block_buffer, count);
    // Refused as a whole, as DOS refuses it (a node's lock on part of the
    // block): the file pointer goes back to the block's start, where the
    // program reads its records one by one.  Should it not go back, no read
    // may deliver bytes from wherever it is.
    if (!r.ok() && known && !w32::SetFilePointerEx(entry->h, start, nullptr, FILE_BEGIN))
        entry->position_lost = true;
    return r;
}

result write_file(uint16_t handle, const void* buffer, uint16_t count) {
    start_service(handle);
    DOVRIK_DOS_SERVICE("write_file", handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (const result checked = check_write(*entry); !checked.ok()) return checked;
    if (entry->in_place) {
        // Before the first byte changes: no node may hold a lock on it.  The
        // program's cut before its writes waits for the close, which cuts
        // where the new list ends: cut first, a failure would leave less
        // than either list.
        if (!entry->started) {
            if (const result free = no_node_locks(entry->h); !free.ok()) return free;
            entry->started = true;
        }
        if (count == 0) return success(0);
    }
    if (count == 0) {
        // A device has nothing to cut; a 0-byte WriteFile cuts nothing.
        // Nor has a file that ends here already, and wine may refuse to
        // set its end when the disk is full.
        if (!entry->disk) return success(0);
        LARGE_INTEGER zero{};
        LARGE_INTEGER position{};
        LARGE_INTEGER size{};
        if (w32::SetFilePointerEx(entry->h, zero, &position, FILE_CURRENT) && w32::GetFileSizeEx(entry->h, &size) &&
            position.QuadPart == size.QuadPart)
            return success(0);
        if (!w32::SetEndOfFile(entry->h)) return fail_last(step::transfer);
        return success(0);
    }
    const char* bytes = static_cast<const char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        DWORD put = 0;
        if (!w32::WriteFile(entry->h, bytes + total, count - total, &put)) {
            const DWORD error = GetLastError();
            // A full disk is no error to DOS: the count comes up short.
            if (is_full_disk(error)) {
                note_windows_error(error);
                break;
            }
            // Nor is a reader of standard output that has gone.
            if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) break;
            return fail_windows(error, step::transfer);
        }
        if (put == 0) {
            trouble_reason(short_write);
            break;
        }
        if (entry->in_place) entry->written = true;
        total += put;
    }
    return success(total);
}

result seek_file(uint16_t handle, int32_t offset, uint8_t method) {
    start_service(handle);
    DOVRIK_DOS_SERVICE("seek_file", handle);
    handle_entry* entry = entry_of(handle);
    if (!entry) return fail(error_invalid_handle);
    if (const result checked = check_seek(method); !checked.ok()) return checked;
    // A console or pipe has no position; DOS reports 0 for a device.
    if (!entry->disk) return success(0);
    const uint32_t position = dos_position(offset);
    LARGE_INTEGER target{};
    target.QuadPart = position;
    if (!w32::SetFilePointerEx(entry->h, target, nullptr, FILE_BEGIN)) return fail_last(step::transfer);
    entry->position_lost = false;
    return success(position);
}

}  // namespace dos

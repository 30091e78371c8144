/*
 * Maps a failed DOS call to a run_error, asking for a pending critical error first and falling
 * back on the extended error.
 */
#include "files/dos_errors.h"

#include "base/dos_services.h"

bool sharing_or_lock_violation() {
    // Extended errors exist only from DOS 3 on, so older versions return before asking.
    if (dos::version_major() < 3) return false;
    uint16_t extended = dos::extended_error();
    return extended == dos::error_sharing_violation || extended == dos::error_lock_violation;
}

bool critical_error_message(run_error* message) {
    dos::critical_error critical = dos::take_critical_error();
    // *message stays untouched here; close_phone_file relies on that to keep its preset default.
    if (!critical.occurred) return false;
    // This outranks the critical code: a write fault with extended error 21h gives
    // permission_denied, not device_fault.
    if (sharing_or_lock_violation()) {
        *message = run_error::permission_denied;
        return true;
    }
    switch (critical.code) {
        case dos::critical_write_protected: *message = run_error::permission_denied; break;
        case dos::critical_unknown_unit: *message = run_error::device_unavailable; break;
        case dos::critical_write_fault: *message = run_error::device_fault; break;
        case dos::critical_drive_not_ready: *message = run_error::disk_not_ready; break;
        case dos::critical_unknown_media: *message = run_error::disk_media_error; break;
        default: *message = run_error::device_io_error; break;
    }
    return true;
}

run_error error_of_refused_io() {
    run_error message;
    if (critical_error_message(&message)) return message;
    return sharing_or_lock_violation() ? run_error::permission_denied
                                       : run_error::path_file_access_error;
}

// The DOS file services on a POSIX host: the handle table, and the mapping
// of host failures to the DOS error codes the core acts on; a device
// failure becomes a failed critical error, never a question.
//
// The services themselves are in dos_files_opens.cpp (opens and creates,
// close), dos_files_transfers.cpp (reads, writes, seeks) and the rewrite's
// files (dos_files_rewrite.cpp, dos_files_keep.cpp, dos_files_signals.cpp,
// dos_files_in_place.cpp).
#include "platform/posix/dos_files.h"
#include "platform/posix/dos_names.h"
#include "platform/posix/files_internal.h"
#include "platform/posix/host_calls.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace dos::posix {

bool block_buffer_lent = false;

handle_table<handle_entry>& handles() {
    static handle_table<handle_entry> table = [] {
        handle_table<handle_entry> initial{};
        for (uint16_t h = 0; h < 3; ++h) {
            initial[h].open = true;
            initial[h].fd = h;
        }
        return initial;
    }();
    return table;
}

void close_directory(int directory) {
    if (directory >= 0) host::close(directory);
}

// A closed pipe on standard output is no device failure: the console
// ignores its write results, and a critical error recorded there would
// stand in for the message of a later failure.
bool is_device_error(int host_error) {
    return host_error == EIO || host_error == ENXIO || host_error == ENODEV || host_error == ESTALE;
}

result fail_host(int host_error, step during) {
    trouble_reason(std::strerror(host_error));
    if (is_device_error(host_error)) return fail_critically(critical_general_failure);
    switch (host_error) {
    case ENOENT:
        return fail_not_found(during);
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return fail_bad_path(during);
    case EMFILE:
    case ENFILE:
        return fail(error_too_many_open_files);
    case EBADF:
        return fail(error_invalid_handle);
    case ENOSPC:
    case EDQUOT:
        return fail_no_room(during);
    default:
        return fail(error_access_denied);
    }
}

result fail_mapping(const host_name& host) {
    trouble_path(host.shown);
    if (!host.reason.empty()) trouble_reason(host.reason);
    const uint16_t error = host.error;
    if (error == error_fail_on_int24) return fail_critically(critical_general_failure);
    return fail(error);
}

void start_service(uint16_t handle) {
    if (is_standard(handle)) return start_console_service();
    const handle_entry* entry = entry_of(handle);
    shared::start_service(entry ? entry->shown : std::string());
}

void start_service(const char* name, uint16_t length) { shared::start_service(plain_name(name, length, '/')); }

}  // namespace dos::posix

void dos::report_file_trouble() {
    const dos::shared::file_trouble& trouble = dos::shared::last_trouble();
    if (trouble.path.empty() || trouble.reason.empty()) return;
    const std::string line = "dovrik: " + trouble.path + ": " + trouble.reason + "\n";
    // Nowhere to report a line that cannot be written.
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t put = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

bool open_closed_standard_handles() {
    // One call for the three: a descriptor not open comes back POLLNVAL.
    pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const bool polled = poll(standard, 3, 0) >= 0;
    for (int fd = 0; fd < 3; ++fd) {
        if (polled ? (standard[fd].revents & POLLNVAL) == 0 : host::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, since those below are open.
        const int opened = host::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened != fd) return false;
    }
    return true;
}

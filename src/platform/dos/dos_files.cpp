// The DOS file services over INT 21h.
//
// Each function is the DOS call itself; only names gain the terminator DOS
// wants, and the rewrite of a file gets a check of the free space first.
#include "base/dos_services.h"
#include "base/room.h"
#include "platform/dos/interrupts.h"

// Written by the INT 24h handler in start.S.
extern "C" {
constinit volatile uint8_t dos_critical_occurred = 0;
constinit volatile uint8_t dos_critical_code = 0;
// The block buffer's size, an absolute symbol of dovrik.ld: its address is
// the value.
extern char __block_size[];
// The block buffer's segment, from start.S's INT 21h 48h; 0 when DOS had
// not the room for it.
constinit uint16_t dos_block_segment = 0;
}

namespace dos {
namespace {

using machine::high;
using machine::int21;
using machine::offset_of;
using machine::registers;

// Longer than any name the run forms: the directory from a command tail of
// at most 126 characters, plus "mwork\users.dat".
constexpr uint16_t name_room = 160;
constexpr uint16_t invalid_drive = 0xFFFF;

// MS-DOS reports a sharing or lock violation to a handle call as error 5,
// with the extended error telling which; some kernels return 20h or 21h
// itself, which the callers would take for some other refusal.
uint16_t refusal(uint16_t ax) {
    return ax == error_sharing_violation || ax == error_lock_violation ? error_access_denied : ax;
}

result outcome(bool ok, const registers& r, uint32_t value) {
    if (!ok) return {refusal(r.ax), 0};
    return {0, value};
}

// Each file service starts with no critical error on record, so that one
// raised by a call whose failure nobody looks at (a write to standard
// output) never stands for the failure of a later one.
void forget_critical_error() {
    dos_critical_occurred = 0;
    dos_critical_code = 0;
}

// A name passed to DOS: the bytes, then the terminating NUL.
struct dos_name {
    char text[name_room];
    bool fits;
};

dos_name terminated(const char* name, uint16_t length) {
    dos_name n{};
    n.fits = length < name_room;
    if (!n.fits) return n;
    for (uint16_t i = 0; i < length; ++i) n.text[i] = name[i];
    n.text[length] = '\0';
    return n;
}

// The block buffer is a segment of its own, outside the data area and
// every near pointer.
uint16_t block_segment() { return dos_block_segment; }

// A node's byte-range lock on the list would stop the rewrite at its first
// write into it, after the cut: the list would be lost.  So before anything
// changes, the program locks the whole of old and new list itself, taken at
// once or refused, and lets go again.  Without SHARE nobody can hold a lock.
result no_node_locks(uint16_t handle, uint32_t span) {
    if (span == 0) return {0, handle};
    const uint16_t high_half = static_cast<uint16_t>(span >> 16);
    const uint16_t low_half = static_cast<uint16_t>(span);
    registers lock{0x5C00, handle, 0, 0};
    if (!machine::int21_region(lock, high_half, low_half)) {
        // 01h: 5Ch without SHARE loaded, which leaves no locks to meet.
        if (lock.ax == error_invalid_function) return {0, handle};
        if (lock.ax == error_lock_violation || lock.ax == error_sharing_violation) {
            // As DOS reports a write into a locked region: a critical error
            // whose extended error is the lock violation.
            dos_critical_occurred = 1;
            dos_critical_code = critical_general_failure;
            return {error_fail_on_int24, 0};
        }
        return outcome(false, lock, 0);
    }
    // A lock that will not be let go (FreeDOS's SHARE refuses some unlocks)
    // stays the program's own until the close: its writes pass it.
    registers unlock{0x5C01, handle, 0, 0};
    machine::int21_region(unlock, high_half, low_half);
    return {0, handle};
}

}  // namespace

result open_file(const char* name, uint16_t length, uint8_t mode) {
    forget_critical_error();
    const dos_name n = terminated(name, length);
    if (!n.fits) return {error_path_not_found, 0};
    registers r{static_cast<uint16_t>(high(0x3D) | mode), 0, 0, offset_of(n.text)};
    const bool ok = int21(r);
    return outcome(ok, r, r.ax);
}

// DOS 2 has no 5Bh, only 3Ch, which cuts a file of the name where 5Bh
// refuses it.  The program needs no other 3Ch.
result create_new_file(const char* name, uint16_t length, uint16_t attribute) {
    const uint8_t function = version_major() < 3 ? 0x3C : 0x5B;
    forget_critical_error();
    const dos_name n = terminated(name, length);
    if (!n.fits) return {error_path_not_found, 0};
    registers r{high(function), 0, attribute, offset_of(n.text)};
    const bool ok = int21(r);
    return outcome(ok, r, r.ax);
}

result close_file(uint16_t handle) {
    forget_critical_error();
    registers r{high(0x3E), handle, 0, 0};
    const bool ok = int21(r);
    return outcome(ok, r, 0);
}

result read_file(uint16_t handle, void* buffer, uint16_t count) {
    forget_critical_error();
    registers r{high(0x3F), handle, count, offset_of(buffer)};
    const bool ok = int21(r);
    return outcome(ok, r, r.ax);
}

// Without the buffer the user file is read record by record.
uint16_t block_buffer_size() {
    if (dos_block_segment == 0) return 0;
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(__block_size));
}

// 3Fh with DS:DX at the block segment's start.
result read_block(uint16_t handle, uint16_t count) {
    forget_critical_error();
    if (count > block_buffer_size()) return {error_invalid_function, 0};
    uint16_t ax = high(0x3F);
    uint16_t segment = block_segment();
    bool carry;
    asm volatile("pushw %%ds\n\t"
                 "movw %%si, %%ds\n\t"
                 "pushl %%ebp\n\t"
                 "int $0x21\n\t"
                 "popl %%ebp\n\t"
                 "popw %%ds"
                 : "+a"(ax), "+S"(segment), "=@ccc"(carry)
                 : "b"(handle), "c"(count), "d"(0)
                 : "edi", "memory");
    if (carry) return {refusal(ax), 0};
    return {0, ax};
}

// From the block segment to the data segment (ES), in double words.
void copy_from_block(uint16_t offset, void* destination, uint16_t count) {
    uint32_t from = offset;
    void* to = destination;
    uint32_t words = count / 4u;
    asm volatile("pushw %%ds\n\t"
                 "movw %%ax, %%ds\n\t"
                 "addr32 rep movsl\n\t"
                 "movl %%ebx, %%ecx\n\t"
                 "addr32 rep movsb\n\t"
                 "popw %%ds"
                 : "+S"(from), "+D"(to), "+c"(words)
                 : "a"(block_segment()), "b"(static_cast<uint32_t>(count % 4u))
                 : "memory");
}

result write_file(uint16_t handle, const void* buffer, uint16_t count) {
    forget_critical_error();
    registers r{high(0x40), handle, count, offset_of(buffer)};
    const bool ok = int21(r);
    return outcome(ok, r, r.ax);
}

result seek_file(uint16_t handle, int32_t offset, uint8_t method) {
    forget_critical_error();
    const uint32_t position = static_cast<uint32_t>(offset);
    registers r{static_cast<uint16_t>(high(0x42) | method), handle,
                static_cast<uint16_t>(position >> 16), static_cast<uint16_t>(position & 0xFFFF)};
    const bool ok = int21(r);
    return outcome(ok, r, (static_cast<uint32_t>(r.dx) << 16) | r.ax);
}

// 59h destroys DS, ES, BP, SI and DI besides the registers it returns in.
uint16_t extended_error() {
    uint16_t code = high(0x59);
    uint16_t form = 0;  // BX = 0: the call as DOS 3 and later know it
    asm volatile("pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "pushl %%ebp\n\t"
                 "int $0x21\n\t"
                 "popl %%ebp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds"
                 : "+a"(code), "+b"(form)
                 :
                 : "ecx", "edx", "esi", "edi", "memory", "cc");
    return code;
}

// There is no rename on DOS that replaces a file, and renaming or deleting
// a file that another node holds open can damage the file system; so the
// rewrite stays in place.  What can be checked before the old content is
// cut is the room: the clusters the file holds now come free at the cut,
// and with the drive's free clusters they must take the whole new list.
//
// Nothing is cut before the checks could be made: a handle whose drive or
// size cannot be had refuses the rewrite.  Only a drive that cannot report
// its free space leaves the room to the writes; the lock probe still needs
// the size, since a shrinking list is cut through the old tail.
result begin_replace(uint16_t handle, uint32_t new_size) {
    forget_critical_error();
    const result in_place = {0, handle};
    registers information{0x4400, handle, 0, 0};
    if (!int21(information)) return outcome(false, information, 0);
    if (information.dx & device_is_character_device) return in_place;

    const uint8_t drive = static_cast<uint8_t>((information.dx & 0x3F) + 1);
    registers space{high(0x36), 0, 0, drive};
    int21(space);
    // A drive that cannot tell (not ready, say) leaves the room to the
    // writes; its critical error must not stand for a later failure.
    const bool space_known = space.ax != invalid_drive;
    if (!space_known) take_critical_error();

    const result end = seek_file(handle, 0, seek_from_end);
    if (!end.ok()) return end;
    const result start = seek_file(handle, 0, seek_from_start);
    if (!start.ok()) return start;

    // A FAT file holds whole clusters: its size rounded up.
    const uint32_t cluster_bytes = static_cast<uint32_t>(space.ax) * space.cx;
    if (space_known && cluster_bytes != 0 &&
        !fits_in_clusters(new_size, cluster_bytes, clusters_for(end.value, cluster_bytes), uint32_t{space.bx}))
        return {error_disk_full, 0};
    return no_node_locks(handle, end.value > new_size ? end.value : new_size);
}

// In place, the old content cannot be had back: closing is all there is.
void discard_replace(uint16_t handle) { close_file(handle); }

// The report says all DOS can tell.
void report_file_trouble() {}

critical_error take_critical_error() {
    const critical_error taken = {dos_critical_occurred != 0, dos_critical_code};
    dos_critical_occurred = 0;
    dos_critical_code = 0;
    return taken;
}

}  // namespace dos

// The room a rewrite in place of the Windows program needs
// (src/platform/win32/room.h), where wine cannot show it: wine's files
// live on Linux file systems, and no file there is kept inside NTFS's file
// table.  Exit 0 when every case holds.
#include "platform/win32/room.h"

#include <cstdint>
#include <cstdio>

namespace {

struct room_case {
    const char* what;
    uint64_t allocated, new_size, cluster, free_bytes;
    bool fits;
};

constexpr uint64_t k = 4096;

constexpr room_case cases[] = {
    // A small file kept in the file table: its 600 bytes hold no cluster.
    {"resident file, no free cluster", 600, 3000, k, 0, false},
    {"resident file, an 8-byte rounded allocation", 608, 700, k, 4095, false},
    {"resident file, one free cluster", 600, 3000, k, k, true},
    {"resident file growing to two clusters, one free", 600, k + 1, k, k, false},
    // A file on clusters of its own: they come free for the new list.
    {"non-resident, shrinking", 3 * k, 2 * k, k, 0, true},
    {"non-resident, same clusters", 2 * k, 2 * k - 10, k, 0, true},
    {"non-resident, one cluster more, none free", 2 * k, 2 * k + 1, k, 0, false},
    {"non-resident, one cluster more, one free", 2 * k, 2 * k + 1, k, k, true},
    {"part of a cluster free counts for nothing", 2 * k, 2 * k + 1, k, k - 1, false},
    {"an empty new list", 600, 0, k, 0, true},
    {"a drive that gives no cluster size counts bytes", 100, 150, 0, 50, true},
    {"a drive that gives no cluster size, too few bytes", 100, 151, 0, 50, false},
};

}  // namespace

int main() {
    int failed = 0;
    for (const room_case& c : cases) {
        const bool fits = dos::win32::fits_in_place(c.allocated, c.new_size, c.cluster, c.free_bytes);
        if (fits != c.fits) {
            std::printf("FAIL %s: %s, want %s\n", c.what, fits ? "fits" : "no room", c.fits ? "fits" : "no room");
            ++failed;
        }
    }
    std::printf("%zu cases, %d failed\n", sizeof cases / sizeof cases[0], failed);
    return failed == 0 ? 0 : 1;
}

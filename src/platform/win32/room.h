// The room a rewrite in place needs, apart from the calls that measure it
// (and so testable on any host).
#pragma once

#include <cstdint>

#include "base/room.h"

namespace dos::win32 {

// Whether a file that holds `allocated` bytes of the drive (its allocation
// size) can take `new_size` bytes in place, with `free_bytes` free on the
// drive in clusters of `cluster` bytes.  Only whole clusters the file holds
// come back to it: a small file kept inside NTFS's file table reports an
// allocation of a few bytes and holds none, so all the clusters of its new
// size must be free.
constexpr bool fits_in_place(uint64_t allocated, uint64_t new_size, uint64_t cluster, uint64_t free_bytes) {
    if (cluster == 0) cluster = 1;
    return fits_in_clusters(new_size, cluster, allocated / cluster, free_bytes / cluster);
}

}  // namespace dos::win32

// The room a rewrite in place needs.  Each host measures the drive in its
// own way; whether what it measured takes the new list is this one test.
#pragma once

namespace dos {

// The clusters of `cluster` bytes (never 0) that `bytes` take: a part
// cluster counts whole.  Not (bytes + cluster - 1) / cluster, which wraps
// for a size near the type's top and would find room in no clusters at all.
template <typename Size>
constexpr Size clusters_for(Size bytes, Size cluster) {
    static_assert(Size(0) < Size(-1), "sizes are unsigned");
    return bytes / cluster + static_cast<Size>(bytes % cluster != 0);
}

// Whether a file rewritten in place can take `new_size` bytes: the `held`
// clusters it holds come free for it at the cut, and `free_clusters` more
// are free on its drive.  Compared without adding the two, which in 32 bits
// could wrap and refuse a list that fits.  DOS measures in 32 bits (the
// 16-bit program has no 64-bit division), Windows in 64.
template <typename Size>
constexpr bool fits_in_clusters(Size new_size, Size cluster, Size held, Size free_clusters) {
    const Size needed = clusters_for(new_size, cluster);
    // The difference wraps for a file that shrinks, which the second test
    // lets through.  In this order GCC makes the DOS program's begin_replace
    // no longer than with the sum; the other way round it is 150 bytes more.
    return needed - held <= free_clusters || needed <= held;
}

}  // namespace dos

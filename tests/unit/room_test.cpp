/*
 * Runs two constant tables of cluster counts through dos::fits_in_clusters, one in 32-bit and one
 * in 64-bit sizes, and checks dos::clusters_for separately around whole clusters and at the 32-bit
 * limit. Each row holds the arguments and the expected answer, and one template walks either
 * table. Rows share no state, so their order is free.
 */
#include "base/room.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

template <typename Size>
struct room_case {
    const char* what;
    // Sizes are in bytes, the last two in clusters: 3 * 512 + 1 bytes need 4 clusters of 512, so 3
    // held need 1 free.
    Size new_size, cluster, held, free_clusters;
    bool fits;
};

constexpr uint32_t top32 = UINT32_MAX;

// The DOS program's sizes: 32 bits, where a sum or a rounding up can wrap.
constexpr room_case<uint32_t> dos_cases[] = {
    {"shrinking, nothing free", 3 * 512, 512, 3, 0, true},
    {"the same clusters, a part one counts whole", 2 * 512 + 1, 512, 3, 0, true},
    {"one byte into a cluster more, none free", 3 * 512 + 1, 512, 3, 0, false},
    {"one byte into a cluster more, one free", 3 * 512 + 1, 512, 3, 1, true},
    {"an empty new list", 0, 512, 0, 0, true},
    {"a new file of one byte", 1, 512, 0, 0, false},
    // Rounded up as (size + cluster - 1) / cluster this would take no cluster.
    {"the largest size, nothing free", top32, 512, 0, 0, false},
    {"the largest size, one cluster too few", top32, 512, 0, top32 / 512, false},
    {"the largest size, just enough", top32, 512, 0, top32 / 512 + 1, true},
    {"the largest size in one cluster", top32, top32, 1, 0, true},
    // held + free wraps to a small number.
    {"held and free together past 32 bits, fits", top32, 1, top32 - 15, 32, true},
    {"held and free both at the top", top32, 1, top32, top32, true},
    {"held and free past 32 bits, one too few", top32, 1, top32 - 15, 14, false},
    {"more held than the file needs, free at the top", 512, 512, top32, top32, true},
};

// The Windows program's: past 4 GB nothing may be cut to 32 bits.
constexpr uint64_t gb = uint64_t{1} << 30;
// Cut to 32 bits, 5 GB would become 1 GB, or 262144 clusters instead of 1310720, and the row one
// cluster short would wrongly fit.
constexpr room_case<uint64_t> win32_cases[] = {
    {"5 GB in free clusters only", 5 * gb, 4096, 0, 5 * gb / 4096, true},
    {"5 GB, one cluster short", 5 * gb, 4096, 0, 5 * gb / 4096 - 1, false},
    {"5 GB, what it holds and one cluster free", 5 * gb + 1, 4096, 5 * gb / 4096, 1, true},
    {"the largest size, nothing free", UINT64_MAX, 4096, 0, 0, false},
    {"held and free together past 64 bits", UINT64_MAX, 1, UINT64_MAX - 1, UINT64_MAX, true},
};

template <typename Size, size_t N>
void check(const room_case<Size> (&cases)[N]) {
    for (const room_case<Size>& c : cases) {
        // EXPECT_EQ goes on after a failure and every row fails at the same line, so this text
        // tells which row it was.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dos::fits_in_clusters(c.new_size, c.cluster, c.held, c.free_clusters), c.fits);
    }
}

TEST(FitsInClusters, DosSizes) { check(dos_cases); }

TEST(FitsInClusters, WindowsSizes) { check(win32_cases); }

TEST(ClustersFor, CountsAPartClusterWhole) {
    EXPECT_EQ(dos::clusters_for<uint32_t>(0, 512), 0u);
    EXPECT_EQ(dos::clusters_for<uint32_t>(1, 512), 1u);
    EXPECT_EQ(dos::clusters_for<uint32_t>(512, 512), 1u);
    EXPECT_EQ(dos::clusters_for<uint32_t>(513, 512), 2u);
    // top32 is 8388607 * 512 + 511, so the part cluster makes 8388608.
    EXPECT_EQ(dos::clusters_for<uint32_t>(top32, 512), top32 / 512 + 1);
    // Nothing is left over here; one cluster more would wrap to 0.
    EXPECT_EQ(dos::clusters_for<uint32_t>(top32, 1), top32);
}

}  // namespace

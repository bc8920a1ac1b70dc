// Line of sight for a whole bundle of segments at once: every segment from a
// block of source patches to a block of receiving patches. One descent of the
// sight tree with the bundle's convex hull proves that every single test of
// the bundle would answer "clear" (or every one "blocked"), or gives up.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "bsp/light_map.h"
#include "radiosity/sight_tree.h"

namespace vexra {

struct BlockPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline constexpr int BLOCK_HULL_POINTS = 64;
inline constexpr int BLOCK_HULL_FACES = 48;
inline constexpr int BLOCK_HULL_RING = 384;

// A convex polytope: its corners, and its faces as rings of corner indexes
// in boundary order. Fixed capacity, so that a descent allocates nothing.
struct BlockHull {
    BlockPoint points[BLOCK_HULL_POINTS];
    uint16_t ring[BLOCK_HULL_RING];
    uint16_t faceStart[BLOCK_HULL_FACES + 1];
    int pointCount = 0;
    int faceCount = 0;
};

enum class BlockAnswer : uint8_t {
    Unknown,  // some tests may be clear and others blocked, or not provable
    Clear,    // every single test of the bundle answers clear
    Blocked,  // every single test of the bundle answers blocked
    Empty,    // no segment of the bundle reaches this part of the tree
};

// The error allowances of one stage: how far a point a single test evaluates
// can lie from the bundle's hull, and how far its computed plane distance can
// lie from the exact one. See ComputeBlockLimits.
struct BlockLimits {
    bool usable = false;  // false: the allowances are too large to be of use
    double scale = 0.0;   // bound of every coordinate a test sees, plus 1
    double margin = 0.0;      // M: widening of the 0.2 band in every decision, no split above
    double marginStep = 0.0;  // added to M and S for every node above that can split
    double splitBand = 0.0;   // S: bound of a split point's distance to its plane
    int maxSplits = -1;       // nodes that can split on a path before the allowances are too large
    // Per sight node: the number of its plane, and the number its exact
    // reverse (normal and constant negated) has, -1 when no node has it.
    std::vector<int32_t> planeNumber;
    std::vector<int32_t> reverseNumber;
};

// tree: the sight tree; coordinateBound: the largest absolute coordinate of
// every patch centre that takes part; gridDeviation: the largest distance of
// a patch centre from the hull of its block's four corner centres (see
// GridDeviation).
BlockLimits ComputeBlockLimits(const SightTree& tree, double coordinateBound, double gridDeviation);
// The limits for bundles between the patch grids of the given light maps
// (each a full 16 x 16 grid), from their largest coordinate and deviation.
BlockLimits LightMapBlockLimits(const SightTree& tree, const std::vector<const LightMap*>& grids);

// The largest distance of a centre of a 16 x 16 grid (at(u, v)) from the
// bilinear blend of the corner centres of any aligned square block of side
// 16, 8, 4 or 2 that holds it. The blend is a convex combination of the
// corners, so every centre lies within this distance of its block's corner
// hull.
template <typename At>
double GridDeviation(At at);

// Hulls of one level of a descent: the sub-segments' hull, the two endpoint
// regions, and two for the split band (a cut in between and the band).
inline constexpr size_t BLOCK_SLOTS = 5;

// Scratch space of one thread: hulls and frames for the deepest descent.
struct BlockScratch {
    std::vector<BlockHull> hulls;
    struct Frame {
        const BlockHull* hull;    // every point of a sub-segment; null until made
        const BlockHull* first;   // one endpoint of a sub-segment
        const BlockHull* second;  // the other endpoint
        const BlockHull* band;    // split points made here, once bandReady (null: none)
        double firstExtent[2];    // lowest and highest plane value of first's corners
        double secondExtent[2];   // the same for second
        int32_t node;
        uint16_t splits;  // nodes above that can split a segment
        uint8_t joins;    // the connectives that can occur
        uint8_t stage;  // 0: front child still to do, 1: back child still to do
        BlockAnswer front;
        bool bandReady;
        bool hullEmpty;  // no sub-segment reaches the node
    };
    std::vector<Frame> frames;
    double distances[BLOCK_HULL_POINTS];
};

void PrepareBlockScratch(const SightTree& tree, BlockScratch& scratch);

// Builds the regions of a bundle: sources[0..sourceCount) are the corner
// centres of the source block, receivers[...] those of the receiving block
// (together at most 8). False when they could not be built.
bool BuildBundle(const BlockPoint* sources, int sourceCount, const BlockPoint* receivers, int receiverCount,
                 const BlockLimits& limits, BlockScratch& scratch);
// Only the endpoint regions of a bundle: enough for BundleStart.
void BuildBundleEnds(const BlockPoint* sources, int sourceCount, const BlockPoint* receivers, int receiverCount,
                     const BlockLimits& limits, BlockScratch& scratch);

// Where every single test of the bundle last built begins to differ: from
// the root, as long as both endpoint regions lie wholly on one side of a
// node (so that every test sends its segment whole to that child), the
// descent follows. Returns that node's reference, or a leaf answer when all
// tests end in the same leaf. from: where to begin looking instead of the
// root, valid when every test of the bundle is known to pass whole down to
// from (for instance when from is the start of a bundle that holds this one).
int32_t BundleStart(const SightTree& tree, const BlockLimits& limits, const BlockScratch& scratch);
int32_t BundleStart(const SightTree& tree, const BlockLimits& limits, const BlockScratch& scratch, int32_t from);

// The answer every single LineOfSight(tree, s, t) gives for every source
// centre s and receiving centre t of the bundle last built, when they all
// give the same one and the descent can prove it; Unknown otherwise.
// start: where the descent begins (the root, or the BundleStart of a
// bundle that holds this one).
BlockAnswer BundleLineOfSight(const SightTree& tree, const BlockLimits& limits, BlockScratch& scratch,
                              int32_t start);

template <typename At>
double GridDeviation(At at) {
    double deviation = 0.0;
    for (int size = 16; size >= 2; size /= 2) {
        const double span = static_cast<double>(size - 1);
        for (int u0 = 0; u0 < 16; u0 += size) {
            for (int v0 = 0; v0 < 16; v0 += size) {
                const auto c00 = at(u0, v0);
                const auto c10 = at(u0 + size - 1, v0);
                const auto c01 = at(u0, v0 + size - 1);
                const auto c11 = at(u0 + size - 1, v0 + size - 1);
                for (int u = u0; u < u0 + size; ++u) {
                    for (int v = v0; v < v0 + size; ++v) {
                        const double a = static_cast<double>(u - u0) / span;
                        const double b = static_cast<double>(v - v0) / span;
                        const double w00 = (1 - a) * (1 - b), w10 = a * (1 - b), w01 = (1 - a) * b, w11 = a * b;
                        const auto p = at(u, v);
                        const double dx = static_cast<double>(p.x) -
                                          (w00 * c00.x + w10 * c10.x + w01 * c01.x + w11 * c11.x);
                        const double dy = static_cast<double>(p.y) -
                                          (w00 * c00.y + w10 * c10.y + w01 * c01.y + w11 * c11.y);
                        const double dz = static_cast<double>(p.z) -
                                          (w00 * c00.z + w10 * c10.z + w01 * c01.z + w11 * c11.z);
                        const double d2 = dx * dx + dy * dy + dz * dz;
                        // A centre that is not a number bounds nothing.
                        if (!(d2 >= 0.0)) return std::numeric_limits<double>::quiet_NaN();
                        if (d2 > deviation * deviation) deviation = std::sqrt(d2);
                    }
                }
            }
        }
    }
    return deviation;
}

}  // namespace vexra

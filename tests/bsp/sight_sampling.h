// Sight lines sampled through a built tree, to check visible sets for
// soundness: when a straight segment from a point inside reached leaf A to
// a point inside reached leaf B passes only through reached leaves, from
// leaf to leaf through unblocked portals and never through a face or solid,
// then B must be in A's set and A in B's.
//
// Everything here is double precision and independent of the set searches:
// the leaves' cells come from the splitting planes alone, the segment is
// split through the tree as a point descent would, and a crossing counts as
// open only when it lies clearly inside a portal linking the two leaves.
// Crossings too close to an edge to call either way make the segment
// "discarded", so float error in the tree's own tests cannot make the
// checker demand a leaf that a sound search may rightly leave out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bsp/bsp_tree.h"
#include "bsp/leaf_visibility.h"
#include "bsp/portals.h"
#include "mapinput/map_data.h"

namespace vexra::test {

// "x y z" in map file coordinates: the loader's swap of y and z undone.
std::string FormatMapPoint(Vector3d point);

// One cell that a segment passes through, over parameters t0..t1 of the
// segment (0 at its start, 1 at its end): a leaf, or null for solid.
struct CellSpan {
    BspNode* leaf = nullptr;
    double t0 = 0.0;
    double t1 = 0.0;
};

// How a segment passes from one cell to the next.
enum class Crossing {
    Open,    // clearly inside an unblocked portal linking the two leaves
    Closed,  // solid, an unreached leaf, a face, or no portal there
    Unsure,  // within the clearance of a portal's or face's edge, or
             // through a cell entered for next to nothing
};

struct SightSample {
    BspNode* from = nullptr;
    BspNode* to = nullptr;
    Vector3d a;  // inside `from`
    Vector3d b;  // inside `to`
};

struct SamplingReport {
    int tried = 0;      // segments sampled
    int valid = 0;      // sight lines from end to end
    int discarded = 0;  // neither valid nor blocked for sure
    // Ordered leaf pairs checked against the sets: both ends of every
    // valid stretch of a segment (the valid part before a wall counts too).
    int64_t pairsChecked = 0;
    int64_t distinctPairs = 0;  // of those, different ordered pairs
    int64_t misses = 0;         // checks that found the leaf missing
    // The first sight line found for each ordered pair whose `to` is not in
    // the set of `from`.
    std::vector<SightSample> missed;
};

// The cells of a tree's reached leaves and everything the sampler looks up
// for them, built once; reads the sets afresh on every check. The portals
// must stay linked while it is used.
class SightSampler {
public:
    explicit SightSampler(BspNode* root);
    ~SightSampler();
    SightSampler(const SightSampler&) = delete;
    SightSampler& operator=(const SightSampler&) = delete;

    // Random segments between reached leaves (the same ones for the same
    // seed and tree). Every pair of leaves joined by a valid stretch of a
    // segment is checked against both leaves' visibleLeaves.
    SamplingReport CheckSightLines(int segments, uint64_t seed) const;
    // Looks for a valid sight line from leaf a to leaf b among random
    // segments; fills `found` (when given) with the first one.
    bool FindSightLine(BspNode* a, BspNode* b, int tries, uint64_t seed, SightSample* found) const;

    // The cells from a to b in order, with their parameter intervals.
    std::vector<CellSpan> Walk(Vector3d a, Vector3d b) const;
    // How the segment passes from each cell to the next (one entry fewer
    // than the cells): Closed also for a cell that is not a reached leaf.
    std::vector<Crossing> Crossings(Vector3d a, Vector3d b, const std::vector<CellSpan>& cells) const;
    // Open everywhere and in reached leaves only.
    bool IsSightLine(Vector3d a, Vector3d b) const;

    // Reached leaves that can hold a point clear of their planes.
    int SampleableLeaves() const;
    // A random point inside the leaf, clear of its planes; empty when the
    // leaf is too thin or not a reached leaf.
    std::optional<Vector3d> PointIn(const BspNode* leaf, uint64_t seed) const;
    // The leaf number the compiled map gives a reached leaf (from 1, tree
    // order), for messages.
    int LeafNumber(const BspNode* leaf) const;
    std::string Describe(const SightSample& sample) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Single-use forms of the sampler's checks.
SamplingReport CheckSightLines(BspNode* root, int segments, uint64_t seed);
bool FindSightLine(BspNode* root, BspNode* a, BspNode* b, int tries, uint64_t seed, SightSample* found);

}  // namespace vexra::test

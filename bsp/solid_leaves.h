// Solid space: the leaves of the tree whose inside lies within a world
// brush. The tree is cut from the brushes' faces alone and knows nothing of
// their insides, so without this the flood walks into a brush wherever a
// portal onto its inside is left uncovered, and out again elsewhere.
#pragma once

#include <cstdint>
#include <vector>

#include "bsp/bsp_tree.h"
#include "mapinput/map_data.h"

namespace vexra {

// How far inside every splitting plane above a leaf, and inside every plane
// of a brush, the point that decides the leaf must lie: the band of the
// tree's cuts (0.2) plus the rounding of cut points (under 0.01 for
// coordinates of real levels), with room to spare.
inline constexpr double SOLID_CLEARANCE = 0.5;

struct SolidLeaves {
    // Every leaf closed off, in tree order (WalkInOrder): those inside a
    // brush and the thin ones between two copies of one plane.
    std::vector<BspNode*> leaves;
    int32_t insideBrushes = 0;
    int32_t betweenPlaneCopies = 0;
    // Brushes the test used: every side's face ends at other sides of the
    // brush, so the faces enclose it.
    int32_t closedBrushes = 0;
    // Brushes left out of the test: a face reaches the edge of the square it
    // was cut from (the brush is larger than the square, or open), or fewer
    // than four sides have a face.
    int32_t openBrushes = 0;

    bool Holds(const BspNode* leaf) const;
};

// The leaves whose inside lies within one of map.brushes, and the thin
// leaves between two copies of one plane (see the top of solid_leaves.cpp
// for why these and only these are closed). The map's faces must be
// those the loader cut, which the tree was built from; the portals must be
// linked. Leaves run side by side on `threads` threads (0: every core); the
// result is the same for every count.
SolidLeaves FindSolidLeaves(BspNode* root, const MapData& map, int threads = 0);

// Blocks every portal with a solid leaf on either side, so that nothing that
// follows open portals (the flood, the leak search, every way of computing
// the visible sets) enters one. The leaves keep their faces and portals.
// Returns the number of portals that were open before.
int32_t CloseSolidLeaves(const SolidLeaves& solid);

}  // namespace vexra

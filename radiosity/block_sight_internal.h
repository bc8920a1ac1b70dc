// What the files of the bundle sight tests share: the plane value of a
// hull corner, and the cut of a hull by a plane, which both the building of
// a bundle's regions (block_bundle.cpp) and the descent (block_sight.cpp)
// are made of. The cut itself is in block_hull_clip.cpp.
#pragma once

#include "radiosity/block_sight.h"

namespace vexra::block_sight {

enum class ClipResult { Unchanged, Clipped, Empty, Failed };

inline double PlaneValue(const double n[3], double d, const BlockPoint& p) {
    return n[0] * p.x + n[1] * p.y + n[2] * p.z + d;
}

// Cuts a hull down to one side of a plane (see block_hull_clip.cpp).
ClipResult ClipHull(const BlockHull& in, const double n[3], double d, double threshold, bool keepAbove,
                    double shave, BlockHull& out);

}  // namespace vexra::block_sight

// How far a level's brushes reach, measured on their corners, and which of
// their faces a base square of a given half-size cuts short.
//
// Faces are cut from squares laid in their planes (MakeBasePolygon): a part
// of a side beyond its square is lost without a trace, and so is an opening
// beyond the portals' squares. The corners here are the brushes' own,
// computed in double from the planes the faces are cut from, so the measure
// does not depend on the square it judges.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/vector.h"

namespace vexra {

struct LevelExtent {
    // The box of the corners of every closed side, in the loader's frame;
    // empty (min above max) until a corner is added.
    double minimum[3] = {1.0, 1.0, 1.0};
    double maximum[3] = {-1.0, -1.0, -1.0};
    // For every closed side added, the smallest half-size whose square holds
    // its outline (give or take the plane band). Open sides (bounded only
    // by the square itself, as in a brush of two sides) and sides clipped
    // away are not measured.
    std::vector<double> neededHalfSizes;

    bool Empty() const { return minimum[0] > maximum[0]; }
    // The distance from the origin of the box's farthest corner; 0 when
    // empty.
    double Reach() const;
};

// Adds the corners of one brush, given by the planes of its sides (normals
// out of the brush), in the loader's frame.
void AddBrushToExtent(LevelExtent& extent, const std::vector<Plane>& planes);

// Closed sides that reach past a square of this half-size.
int32_t CountSidesPastSquare(const LevelExtent& extent, float halfSize);

}  // namespace vexra

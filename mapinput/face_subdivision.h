// Cutting large faces into pieces, so that every piece gets a light map of
// its own and the texels of a large wall stay small.
#pragma once

#include <vector>

#include "geometry/polygon.h"
#include "mapinput/map_data.h"

namespace vexra {

// Cuts a face whose extent along its texture's u or v axis (as unit
// directions, in world units) is more than `size` (by more than 0.01) into
// the fewest equal strips along that axis that are each at most `size`
// long: first along u, then each strip along v. Appends the pieces to out,
// in that order, each with the face's indexes; a face that needs no cut (or
// a size of 0 or less) is appended whole.
void SubdividePolygon(const Polygon& polygon, const TexInfo& axes, float size, std::vector<Polygon>& out);

}  // namespace vexra

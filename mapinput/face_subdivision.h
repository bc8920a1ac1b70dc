// Cutting large faces into pieces before the tree, so that every piece gets
// a light map of its own and the texels of a large wall stay small.
#pragma once

#include <cstdint>

#include "mapinput/map_data.h"

namespace vexra {

// Cuts every face whose extent along its texture's u or v axis (as unit
// directions, in world units) is more than `size` (by more than 0.01) into the fewest equal
// strips along that axis that are each at most `size` long: first along u,
// then each strip along v. The pieces take the face's place in the list,
// in that order, with its plane, texture and texture axes. Returns how many
// faces were added. A size of 0 or less changes nothing.
int32_t SubdivideFaces(MapData& map, float size);

}  // namespace vexra

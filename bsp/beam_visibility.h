// Beam visible sets: every leaf that a straight sight line can reach, found
// by carrying beams of sight lines through chains of portals. Sound rather
// than the exact search's bytes: float error may add a leaf, never drop one.
#pragma once

#include <cstddef>

#include "bsp/bsp_tree.h"
#include "bsp/visible_sets.h"

namespace vexra {

// How far every geometric test of the beams leans toward "visible", in map
// units. Far above the rounding of the double-precision arithmetic on
// coordinates of real levels (below 1e-9 units), far below the 0.2 band of
// the exact search, so the beams stay tighter than its windows.
inline constexpr double BEAM_MARGIN = 0.01;

// What one flow may hold before it widens its pieces, trading tightness for
// work and memory. The defaults suit real levels; smaller values only ever
// widen the sets.
struct BeamLimits {
    // Pieces carried on through one exit before the whole exit goes on once.
    size_t joinRounds = 64;
    // Bytes of exit rows kept for the pieces; past this, new pieces may
    // cross every exit the source might cross.
    size_t pieceRowBytes = size_t{32} << 20;
};

// Fills the visible set of every reached leaf that has portals: the leaf
// itself first, then the others in tree order (WalkInOrder). Steps the
// current sink once per reached leaf, from the calling thread only. The
// portals must be linked and the flood done.
void BuildBeamSets(BspNode* root, const VisibilityOptions& options, const BeamLimits& limits = {});

}  // namespace vexra

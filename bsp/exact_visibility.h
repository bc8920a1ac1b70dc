// The exact search of the visible sets (VisMode::Exact).
#pragma once

#include <vector>

#include "bsp/bsp_tree.h"
#include "bsp/leaf_set.h"
#include "bsp/portals.h"
#include "bsp/visibility_bounds.h"
#include "bsp/visible_sets.h"

namespace vexra {

// The set of one reached leaf by the exact search, into its visibleLeaves;
// work counts are added to `stats`.
void SearchLeafExactly(BspNode& leaf, const LeafKeys& keys, const VisibilityBounds& bounds,
                       VisibilityStats& stats);
// A cheap estimate of SearchLeafExactly's work for a leaf, to start the
// costliest searches first where that matters (several processes): the
// count of the leaves its chains may enter, summed over the portals it
// starts chains through. A rough guide only (measured on 3 x 2 rooms: rank
// correlation 0.5 with the searches' times; the square or the cube of the
// counts did worse).
int64_t EstimateExactSearch(const BspNode& leaf, const VisibilityBounds& bounds, VisibilityBounds::Scratch& scratch);
// The set of one reached leaf (keys taken from the whole tree it belongs to).
void ComputeLeafVisibility(BspNode& leaf);
void ComputeLeafVisibility(BspNode& leaf, const LeafKeys& keys);

// The state of one chain of the search.
struct SightWindow {
    // Separating planes; the most recent one is at the back and every pass
    // runs from the back (the head of the chain's list).
    std::vector<Plane> clipPlanes;
    Portal source;  // where the chain left the source leaf, narrowed
    Portal pass;    // the portal passed last, narrowed; empty at first

    void Clear();
};

// Internal steps of the search, exposed for tests.
// A copy of the portal whose polygon keeps the front (or back) side of every
// clip plane of the window; true when more than 2 vertices remain.
bool ClipByWindow(const Portal& portal, const SightWindow& window, bool keepFront,
                  Portal& clipped);
// The planes separating A (nearer the source) from B (beyond it). False when
// either is blocked or they do not face each other.
bool BuildSeparators(SightWindow& window, const Portal& a, const Portal& b);
// Narrows the window through the next portal; false when nothing is seen.
bool NextWindow(SightWindow& next, const SightWindow& window, const Portal& portal);

}  // namespace vexra

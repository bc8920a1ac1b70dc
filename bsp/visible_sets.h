// Potentially visible sets: for every reached leaf, the leaves a sight line
// from it can enter through a chain of portals.
#pragma once

#include "bsp/bsp_tree.h"
#include "bsp/portals.h"

namespace vexra {

// Pre-order over the tree: every reached leaf gets its set, one Step each.
void BuildVisibleSets(BspNode* root);
void ComputeLeafVisibility(BspNode& leaf);

}  // namespace vexra

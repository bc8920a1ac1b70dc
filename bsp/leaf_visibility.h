// The flood from the start location that marks the leaves of the playable
// space; everything it does not reach is dropped from the compile.
#pragma once

#include "base/error.h"
#include "bsp/bsp_tree.h"
#include "bsp/solid_leaves.h"

namespace vexra {

// The fixed start of the flood.
inline constexpr Vector3 START_LOCATION{0.0f, 0.0f, 0.0f};

// Adds "     Setting Visibility" and marks every node reachable from the
// start's node; throws CError "Start location is not in the tree." for an
// empty tree.
void SetVisibility(BspNode* root, Vector3 start);
// The same flood with the solid leaves closed off first (CloseSolidLeaves):
// it never enters one, and a start inside one reaches nothing.
void SetVisibility(BspNode* root, Vector3 start, const SolidLeaves& solid);
// The node holding the point: a leaf, or an interior node whose side holding
// the point is empty. Null for a null node.
BspNode* FindStartLeaf(BspNode* node, Vector3 point);
// Marks node and everything reachable through unblocked portals, one Step per
// marked node. Iterative.
void FloodReached(BspNode* node);

}  // namespace vexra

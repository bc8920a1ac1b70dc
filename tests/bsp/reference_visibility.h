// The straightforward visible-set search, kept as the reference that the
// optimised stage is compared with: every chain of portals that keeps a
// window open, with no shortcut, on one thread, marking chains in the tree's
// own onPath fields.
#pragma once

#include <unordered_map>
#include <vector>

#include "bsp/bsp_tree.h"

namespace vexra::test {

using ReferenceSets = std::unordered_map<const BspNode*, std::vector<BspNode*>>;

// The set of every reached leaf with portals, as the full search builds and
// flattens it; the tree's own sets are left alone.
ReferenceSets ReferenceVisibleSets(BspNode* root);

}  // namespace vexra::test

// The line-of-sight test of the lighting stages over a compact copy of the
// BSP tree: planes and child references in one array, evaluated with an
// explicit stack that is sized once, so a test neither recurses nor
// allocates.
#pragma once

#include <cstdint>
#include <vector>

#include "bsp/bsp_tree.h"
#include "geometry/vector.h"

namespace vexra {

// Child references: 0 or more is an interior node's index; a leaf is only
// its answer.
inline constexpr int32_t SIGHT_OPEN = -1;     // a reached leaf
inline constexpr int32_t SIGHT_BLOCKED = -2;  // an unreached leaf or a missing child

struct SightNode {
    Plane plane;
    int32_t front = SIGHT_BLOCKED;
    int32_t back = SIGHT_BLOCKED;
};

struct SightTree {
    std::vector<SightNode> nodes;
    int32_t root = SIGHT_BLOCKED;
    int32_t depth = 0;  // interior nodes on the longest path from the root
};

// One deferred half of a test: the front child still to be tried with its
// own segment, once the back child's answer is known.
struct SightPending {
    Vector3 a;
    Vector3 b;
    int32_t node = SIGHT_BLOCKED;
    bool needsClear = false;  // true: tried when the first half is clear (both halves must be);
                              // false: tried when the first half is blocked (either may be)
};

// Scratch space of one thread: room for one pending entry per level.
struct SightStack {
    std::vector<SightPending> pending;
};

SightTree BuildSightTree(const BspNode* tree);
// Gives the stack room for the deepest descent of tree.
void PrepareSightStack(const SightTree& tree, SightStack& stack);
// Whether segment a..b runs only through reached leaves: the same answer as
// LineOfSight on the tree the copy was made from.
bool LineOfSight(const SightTree& tree, Vector3 a, Vector3 b, SightStack& stack);
// The same test begun at reference start (a node index or a leaf answer):
// the same answer when every node above start that the test passes sends
// a..b whole to the child on start's path (see BundleStart).
bool LineOfSightFrom(const SightTree& tree, int32_t start, Vector3 a, Vector3 b, SightStack& stack);

}  // namespace vexra

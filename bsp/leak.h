// Leaks: after the flood, whether the playable space reaches the outside of
// the level, the chain of leaves that shows the way out, and the point file
// that level editors load to draw that way.
//
// The outside is everything beyond the world box, the box of every face
// vertex of the tree. Every brush's clipped sides end up as fragments in the
// leaves, so this is the box of all world brushes together. A reached leaf is
// outside when one of its portals has a vertex more than LEAK_BOX_MARGIN
// beyond that box.
//
// Why this finds exactly the open levels: a face lies on the plane of a
// splitter above the leaf that holds it, so no face crosses the inside of a
// leaf, and the flood only crosses portals. In a sealed level the reached
// leaves therefore stay within the walls, and so within the box, and so do
// their portals. The space beyond the box holds no face at all, so once the
// flood gets out it enters leaves that reach as far as the portals' base
// squares, far beyond the box.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bsp/bsp_tree.h"
#include "geometry/vector.h"

namespace vexra {

// Slack for portal vertices that the clipping left a little past a wall.
inline constexpr float LEAK_BOX_MARGIN = 1.0f;
// How far beyond the world box the drawn path ends.
inline constexpr float LEAK_OUTSIDE_DISTANCE = 64.0f;
// Distance between two points of the point file.
inline constexpr float LEAK_POINT_SPACING = 8.0f;

struct WorldBox {
    Vector3 mins;
    Vector3 maxs;
    bool empty = true;

    // Beyond the box by more than margin on some axis.
    bool IsOutside(Vector3 point, float margin) const;
};

// The box of every face vertex of every leaf, reached or not.
WorldBox ComputeWorldBox(BspNode* root);

struct LeakReport {
    bool leaks = false;
    // From the start leaf to the first reached leaf found outside, with the
    // fewest leaves; each leaf entered through a portal of the one before.
    std::vector<BspNode*> chain;
    // One point per leaf of the chain, where the chain enters it (the start
    // for the first leaf, the centre of the portal crossed for the others),
    // then the end point LEAK_OUTSIDE_DISTANCE beyond the box (or the
    // outside portal vertex, when that is nearer; none when the start is
    // already that far out). Each segment lies inside one convex leaf, so
    // the drawn path crosses no face.
    std::vector<Vector3> path;
};

// Looks for a leak after the flood. Follows the flood's own rule (unblocked
// portals from the start's node) breadth first, so the chain is a shortest
// one and the same on every run. No leak for an empty tree or a start in
// solid (nothing reached). The portals must still be linked.
LeakReport FindLeak(BspNode* root, Vector3 start);

// The path with points LEAK_POINT_SPACING (or less) apart: every segment cut
// into equal steps, the end point included once.
std::vector<Vector3> LeakPoints(const std::vector<Vector3>& path);

// A point as the map file writes it: "x y z" with the loader's swap undone
// (the file's second number is our z, the third our y).
std::string FormatMapPoint(Vector3 point);

// The stage lines of a leak: what happened, and the chain with the leaf
// numbers the compiled map gives those leaves (reached leaves numbered from
// 1 in tree order) and where the chain enters each.
std::vector<std::string> DescribeLeak(const LeakReport& leak, BspNode* root);

// Writes the points, one "x y z" line each in map file coordinates. False
// when the file cannot be written.
bool WritePointFile(const std::filesystem::path& path, const std::vector<Vector3>& points);

}  // namespace vexra

// Openings between the tree's leaves, cut from every map plane in both
// orientations and linked into the leaves they join.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bsp/bsp_tree.h"
#include "geometry/polygon.h"

namespace vexra {

struct Portal {
    Plane plane;        // the plane of the pass that cut it, in that orientation
    Polygon polygon;    // at least 3 vertices, in plane
    BspNode* leaves[2] = {nullptr, nullptr};  // in the order found
    int32_t leafCount = 0;
    bool blocked = false;  // ignored by the flood and the visible-set search
};

// The finished portals: the last pass's portals first.
using PortalArray = std::vector<Portal>;

// Creates the portals of every plane (reversed orientation first) and links
// them into their leaves. The array is null only when there is no plane.
// Returns the portal count. The planes are cut side by side on `threads`
// threads (0: every core); the portals are the same for every count. Each
// plane's portals are cut from a square of `halfSize` (the map's
// baseHalfSize, which its faces were cut from).
int32_t LinkPortals(const std::vector<Plane>& planes, BspNode* root,
                    std::unique_ptr<PortalArray>& portals, int threads = 0,
                    float halfSize = BASE_POLYGON_HALF_SIZE);

// Clears every portal out of its leaves (entries become null, counts stay),
// releases the array and resets the owner. A second call does nothing.
void FreePortals(std::unique_ptr<PortalArray>& portals);

// Internal stages, exposed for tests.
std::unique_ptr<PortalArray> CreatePortals(const std::vector<Plane>& planes, BspNode* root, int threads = 0,
                                           float halfSize = BASE_POLYGON_HALF_SIZE);
std::vector<Portal> PortalsOnPlane(const Plane& plane, BspNode* root, float halfSize = BASE_POLYGON_HALF_SIZE);
std::vector<Polygon> ClipPolygonsThroughTree(std::vector<Polygon> list, BspNode* node);
void AssignPortalToLeaves(BspNode* node, Portal& portal);
// The leaves AssignPortalToLeaves visits for the polygon, in its order,
// walls or not: a portal can only take leaves from this list. `stack` is
// storage the walk reuses.
void LeavesUnder(BspNode* node, const Polygon& polygon, std::vector<BspNode*>& leaves,
                 std::vector<BspNode*>& stack);
// AssignPortalToLeaves over the leaves LeavesUnder found.
void AssignPortalToListedLeaves(const std::vector<BspNode*>& leaves, Portal& portal);
bool PortalInsideFace(const Portal& portal, const Polygon& face);

}  // namespace vexra

/*
 * Takes a map file through loading, tree, portals and flood in the constructor, each step using
 * the results of the one before, and offers queries on the flooded tree.
 */
#include "tests/support/fixture_levels.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/worker_thread.h"

namespace vexra::test {

FloodedLevel::FloodedLevel(const std::string& path, Vector3 start) {
    // Either early return leaves root and portals null and both counts at 0.
    if (!LoadMap(path, map)) return;
    root = BuildTree(map);
    if (!root) return;
    planeCount = NumberEntries(map.planes);
    std::vector<Plane> planes;
    FillPlaneArray(planes, map.planes);
    portalCount = LinkPortals(planes, root.get(), portals);
    SetVisibility(root.get(), start);
}

// Runs before the members are destroyed, so the tree still exists while the portals are freed.
FloodedLevel::~FloodedLevel() { FreePortals(portals); }

BspNode* FloodedLevel::LeafAt(Vector3 point) const { return FindStartLeaf(root.get(), point); }

void FloodedLevel::ClearSets() {
    WalkInOrder(root.get(), [](BspNode& node) { node.visibleLeaves.clear(); });
}

int FloodedLevel::ReachedLeaves() const {
    int count = 0;
    // The bool adds 1 for a reached leaf and 0 for any other node.
    WalkInOrder(root.get(), [&](BspNode& node) { count += node.IsLeaf() && node.reached; });
    return count;
}

std::unique_ptr<FloodedLevel> FloodOnWorkerThread(const std::string& path, Vector3 start) {
    std::unique_ptr<FloodedLevel> level;
    // The lambda fills the local level by reference, so it must have finished when this call
    // returns.
    RunOnWorkerThread([&] { level = std::make_unique<FloodedLevel>(path, start); });
    EXPECT_TRUE(level->root && level->portals) << path;
    return level;
}

}  // namespace vexra::test

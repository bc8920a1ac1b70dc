// Levels from map files, taken as far as the compile takes them before the
// visible sets: tree, portals and flood.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bsp/bsp_tree.h"
#include "bsp/leaf_visibility.h"
#include "bsp/portals.h"
#include "mapinput/map_data.h"

namespace vexra::test {

// Tree, portals and flood of a map file, called as the compile calls them
// (without its stage lines); the portals stay linked, for the visible sets
// and the tests, until the level goes. The root stays null when the file
// cannot be read or gives no tree. Deep levels want the worker thread.
struct FloodedLevel {
    MapData map;
    std::unique_ptr<BspNode> root;
    std::unique_ptr<PortalArray> portals;
    int32_t planeCount = 0;   // numbered plane entries
    int32_t portalCount = 0;  // linked portals

    explicit FloodedLevel(const std::string& path, Vector3 start = START_LOCATION);
    ~FloodedLevel();
    FloodedLevel(const FloodedLevel&) = delete;
    FloodedLevel& operator=(const FloodedLevel&) = delete;

    // The leaf or node where the flood's descent for the point stops.
    BspNode* LeafAt(Vector3 point) const;
    void ClearSets();
    int ReachedLeaves() const;
};

// A FloodedLevel made on the worker thread; a level without a tree or
// portals fails the test.
std::unique_ptr<FloodedLevel> FloodOnWorkerThread(const std::string& path, Vector3 start = START_LOCATION);

}  // namespace vexra::test

// The pillar-room fixture level up to its light maps: the tree, the compact
// sight tree and every face's light-map grid, for tests of sight tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/compile_job.h"
#include "bsp/portals.h"
#include "mapinput/map_data.h"
#include "radiosity/lighting.h"
#include "radiosity/sight_tree.h"

namespace vexra::test {

struct FixtureLevel {
    MapData map;
    std::unique_ptr<BspNode> root;
    std::vector<const LightMap*> grids;
    SightTree sight;

    // Fails the test (and leaves grids empty) when the level does not build.
    FixtureLevel() {
        const std::string fixtures = std::string(VEXRA_SOURCE_DIR) + "/tests/radiosity/fixtures/";
        EXPECT_TRUE(LoadMap(fixtures + "pillar_room_two_lights.map", map));
        std::unique_ptr<PortalArray> portals;
        CompileLog noLog({});
        const bool built = RunTreeStages(map, START_LOCATION, portals, root, noLog);
        EXPECT_TRUE(built);
        FreePortals(portals);
        if (!built) return;
        BuildLightMaps(root.get(), LightTable{});
        WalkInOrder(root.get(), [&](BspNode& node) {
            for (const LightMap& lightMap : node.lightMaps) grids.push_back(&lightMap);
        });
        sight = BuildSightTree(root.get());
    }
    ~FixtureLevel() {
        FreeMapData(map);
        DestroyTree(root);
    }
    FixtureLevel(const FixtureLevel&) = delete;
    FixtureLevel& operator=(const FixtureLevel&) = delete;
};

}  // namespace vexra::test

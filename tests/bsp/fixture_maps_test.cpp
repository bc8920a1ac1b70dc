// The tree and visibility stages on small fixture maps, loaded as the
// compile loads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/worker_thread.h"
#include "bsp/leaf_visibility.h"
#include "bsp/visible_sets.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"
#include "tests/support/fixture_levels.h"

namespace vexra {
namespace {

using test::FixturePath;
using test::FloodedLevel;
using test::RecordingSink;

// Tree, portals, flood and visible sets, called as the compile calls them.
std::unique_ptr<FloodedLevel> CompileLevel(const std::string& path) {
    std::unique_ptr<FloodedLevel> level;
    RunOnWorkerThread([&] {
        level = std::make_unique<FloodedLevel>(path);
        if (level->root) BuildVisibleSets(level->root.get());
    });
    return level;
}

bool Sees(const BspNode* from, const BspNode* to) {
    return std::find(from->visibleLeaves.begin(), from->visibleLeaves.end(), to) !=
           from->visibleLeaves.end();
}

TEST(FixtureMaps, TwoRoomsJoinedByADoorwaySeeEachOtherWithTheStagesSweepingAsSpecified) {
    RecordingSink sink;
    const auto level = CompileLevel(FixturePath("bsp", "two_rooms_doorway.map"));
    ASSERT_TRUE(level->root);

    BspNode* first = level->LeafAt({0, -16, 0});
    BspNode* second = level->LeafAt({72, -16, 0});
    ASSERT_TRUE(first->IsLeaf() && second->IsLeaf());
    EXPECT_TRUE(first->reached && second->reached);
    EXPECT_TRUE(Sees(first, second));
    EXPECT_TRUE(Sees(second, first));

    int reached = 0;
    WalkInOrder(level->root.get(), [&](BspNode& node) {
        if (node.IsLeaf() && node.reached) ++reached;
        // Nothing of the outside, where every leaf holds an outer face.
        if (node.reached) {
            for (const Polygon& face : node.faces) {
                for (const Vector3& v : face.vertices) {
                    EXPECT_TRUE(v.x >= -32 && v.x <= 104 && std::abs(v.y) <= 32 && std::abs(v.z) <= 32);
                }
            }
        }
    });

    EXPECT_EQ(sink.stages, (std::vector<std::string>{"     Creating Portals", "     Linking Portals",
                                                     "     Setting Visibility"}));
    std::vector<int32_t> creating{0}, linking{0};
    for (int32_t i = 0; i < 2 * level->planeCount; ++i) {
        creating.push_back(static_cast<int32_t>(static_cast<double>(i) / level->planeCount * 50.0));
    }
    for (int32_t s = 0; s < 2 * level->portalCount; ++s) {
        linking.push_back(static_cast<int32_t>(static_cast<double>(s) / (2.0 * level->portalCount) * 100.0));
    }
    EXPECT_EQ(sink.PositionsIn("     Creating Portals"), creating);
    EXPECT_EQ(sink.PositionsIn("     Linking Portals"), linking);
    EXPECT_LE(creating.back(), 99);
    // The flood steps once per marked node (only leaves here), then the sets
    // once per reached leaf; no stage line comes between them in this test.
    EXPECT_EQ(sink.PositionsIn("     Setting Visibility").size(), static_cast<size_t>(1 + 2 * reached));
}

TEST(FixtureMaps, StaggeredDoorwaysHideTheLastRoomAndAlignedOnesShowIt) {
    // The first room's leaf at the origin and the last room's leaf on the
    // rooms' axis. Aligned, the axis itself is a sight line between them.
    // Staggered, no line passes the three doorways (see the fixture), and
    // the windows of the chain close before the last room.
    for (const char* name : {"corridor_staggered.map", "corridor_aligned.map"}) {
        SCOPED_TRACE(name);
        const bool aligned = std::string(name) == "corridor_aligned.map";
        const auto level = CompileLevel(FixturePath("bsp", name));
        ASSERT_TRUE(level->root);
        BspNode* first = level->LeafAt({0, 0, 0});
        BspNode* last = level->LeafAt({216, 0, 0});
        BspNode* next = level->LeafAt({72, 0, aligned ? 0.0f : 28.0f});  // just past the first doorway
        ASSERT_TRUE(first->IsLeaf() && last->IsLeaf() && next->IsLeaf());
        EXPECT_TRUE(first->reached && last->reached);
        EXPECT_TRUE(Sees(first, next));
        EXPECT_EQ(Sees(first, last), aligned);
        EXPECT_EQ(Sees(last, first), aligned);
        EXPECT_TRUE(Sees(first, first));
    }
}

}  // namespace
}  // namespace vexra

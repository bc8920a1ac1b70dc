// Leaks: the way from the start to the outside of a level with one hole, its
// absence in a sealed level, the point file and the report lines.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bsp/leaf_visibility.h"
#include "bsp/leak.h"
#include "bsp/portals.h"
#include "tests/support/files.h"
#include "tests/support/fixture_levels.h"

namespace vexra {
namespace {

namespace fs = std::filesystem;

using test::FixturePath;
using test::FloodOnWorkerThread;

bool SharePortal(const BspNode* a, const BspNode* b) {
    for (const Portal* portal : a->portals) {
        if (!portal || portal->blocked) continue;
        if ((portal->leaves[0] == a && portal->leaves[1] == b) || (portal->leaves[0] == b && portal->leaves[1] == a))
            return true;
    }
    return false;
}

TEST(Leak, SealedRoomHasNoneFromInsideTheRoomOrInsideAWall) {
    const auto level = FloodOnWorkerThread(FixturePath("bsp", "sealed_room.map"), START_LOCATION);
    EXPECT_FALSE(FindLeak(level->root.get(), START_LOCATION).leaks);
    EXPECT_TRUE(DescribeLeak(FindLeak(level->root.get(), START_LOCATION), level->root.get()).empty());

    // In the floor slab (file z -48..-32, our y): a pocket closed by the
    // slab's own sides.
    const auto solid = FloodOnWorkerThread(FixturePath("bsp", "sealed_room.map"), Vector3(0, -40, 0));
    EXPECT_FALSE(FindLeak(solid->root.get(), Vector3(0, -40, 0)).leaks);
}

TEST(Leak, RoomWithAHoleLeaksThroughTheHoleAlongReachedLeaves) {
    const auto level = FloodOnWorkerThread(FixturePath("bsp", "room_with_hole.map"), START_LOCATION);
    const LeakReport leak = FindLeak(level->root.get(), START_LOCATION);
    ASSERT_TRUE(leak.leaks);

    // The chain: from the start's leaf, leaf to leaf through open portals.
    ASSERT_GE(leak.chain.size(), 2u);
    EXPECT_EQ(leak.chain.front(), FindStartLeaf(level->root.get(), START_LOCATION));
    for (size_t i = 0; i + 1 < leak.chain.size(); ++i) {
        EXPECT_TRUE(leak.chain[i]->reached);
        EXPECT_TRUE(SharePortal(leak.chain[i], leak.chain[i + 1])) << "link " << i;
    }
    ASSERT_EQ(leak.path.size(), leak.chain.size() + 1);
    EXPECT_TRUE(Equals(leak.path.front(), START_LOCATION));

    // The walls' outer faces end at x, z = +-80 and y = -48..112: the end
    // point is out of that box, by no more than the drawing distance.
    const WorldBox box = ComputeWorldBox(level->root.get());
    ASSERT_FALSE(box.empty);
    EXPECT_TRUE(Equals(box.mins, Vector3(-80, -48, -80)));
    EXPECT_TRUE(Equals(box.maxs, Vector3(80, 112, 80)));
    const Vector3 end = leak.path.back();
    EXPECT_TRUE(box.IsOutside(end, LEAK_BOX_MARGIN));
    EXPECT_FALSE(box.IsOutside(end, LEAK_OUTSIDE_DISTANCE + 0.01f));

    // The drawn points go through the slot (x 64..80, z -16..16), and every
    // one of them lies in a leaf the flood reached: the path crosses no wall.
    const std::vector<Vector3> points = LeakPoints(leak.path);
    bool throughSlot = false;
    for (const Vector3& p : points) {
        const BspNode* leaf = FindStartLeaf(level->root.get(), p);
        EXPECT_TRUE(leaf->IsLeaf() && leaf->reached) << FormatMapPoint(p);
        if (p.x > 64.5f && p.x < 79.5f) {
            throughSlot = true;
            EXPECT_LE(std::abs(p.z), 16.0f) << FormatMapPoint(p);
        }
    }
    EXPECT_TRUE(throughSlot);

    const std::vector<std::string> lines = DescribeLeak(leak, level->root.get());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Leak: the level is open: the flood goes from the start to the outside through " +
                            std::to_string(leak.chain.size()) + " leaves.");
    EXPECT_EQ(lines[1].rfind("Leak: leaf ", 0), 0u);
    EXPECT_NE(lines[1].find(" at (0 0 0) -> leaf "), std::string::npos);
    EXPECT_NE(lines[1].find("-> outside at (" + FormatMapPoint(end) + ")"), std::string::npos);
}

TEST(Leak, StartInTheVoidIsItsOwnOutsideLeaf) {
    // 200 units east of the sealed room.
    const Vector3 start(200, 0, 0);
    const auto level = FloodOnWorkerThread(FixturePath("bsp", "sealed_room.map"), start);
    const LeakReport leak = FindLeak(level->root.get(), start);
    ASSERT_TRUE(leak.leaks);
    ASSERT_EQ(leak.chain.size(), 1u);
    // Already more than the drawing distance out: the path is the start.
    ASSERT_EQ(leak.path.size(), 1u);
    const std::vector<std::string> lines = DescribeLeak(leak, level->root.get());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Leak: the start point (200 0 0) lies outside the level, in leaf ", 0), 0u);
    EXPECT_EQ(LeakPoints(leak.path).size(), 1u);
}

TEST(Leak, PointsAreAtMostTheSpacingApartWithEveryCorner) {
    // 20 units: three steps of 6.67; 4 units: one step; then the end.
    const std::vector<Vector3> points = LeakPoints({{0, 0, 0}, {20, 0, 0}, {20, 0, 4}});
    ASSERT_EQ(points.size(), 5u);
    EXPECT_TRUE(Equals(points[0], Vector3(0, 0, 0)));
    EXPECT_NEAR(points[1].x, 20.0f / 3.0f, 1e-4f);
    EXPECT_NEAR(points[2].x, 40.0f / 3.0f, 1e-4f);
    EXPECT_TRUE(Equals(points[3], Vector3(20, 0, 0)));
    EXPECT_TRUE(Equals(points[4], Vector3(20, 0, 4)));
    EXPECT_TRUE(LeakPoints({}).empty());
}

TEST(Leak, PointFileLinesAreMapFileCoordinates) {
    // Our y is the map file's third number.
    EXPECT_EQ(FormatMapPoint(Vector3(1, 2, 3)), "1 3 2");
    EXPECT_EQ(FormatMapPoint(Vector3(-0.0f, 0.5f, -64)), "0 -64 0.5");

    const test::ScratchFolder folder;
    const fs::path file = folder / "level.pts";
    ASSERT_TRUE(WritePointFile(file, {{1, 2, 3}, {4.25f, 5, 6}}));
    EXPECT_EQ(test::ReadText(file), "1 3 2\n4.25 6 5\n");
    // A folder in the way.
    EXPECT_FALSE(WritePointFile(folder.Path(), {{1, 2, 3}}));
}

}  // namespace
}  // namespace vexra

// Solid leaves: a level whose flood goes down into its floor brush and out
// into the void under a wall seals once the leaves inside brushes are
// closed; the visible sets of the sealed level stay clear of those leaves
// and keep their guarantees; the compile gives the same bytes for every
// thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/compile_job.h"
#include "base/worker_thread.h"
#include "bsp/leaf_visibility.h"
#include "bsp/leak.h"
#include "bsp/portals.h"
#include "bsp/solid_leaves.h"
#include "bsp/visible_sets.h"
#include "tests/bsp/reference_visibility.h"
#include "tests/bsp/sight_sampling.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"
#include "tests/support/fixture_levels.h"

namespace vexra {
namespace {

using test::FixturePath;
using test::FloodedLevel;

const std::string FLOOR_LEAK = FixturePath("bsp", "leak_through_floor_brush.map");

// Points in the loader's frame (the map file's y and z swapped).
const Vector3 START(0, 32, 0);         // in the first room
const Vector3 SECOND_ROOM(144, 32, 0);
const Vector3 DOORWAY(72, 32, 0);
const Vector3 FLOOR_UNDER_ROOM(0, -8, 0);
const Vector3 FLOOR_UNDER_WALL(-72, -8, 0);
const Vector3 FLOOR_IN_THE_VOID(-100, -8, 100);
const Vector3 VOID_OVER_FLOOR(-100, 64, 0);

void ClearReached(BspNode* root) {
    WalkInOrder(root, [](BspNode& node) { node.reached = false; });
}

// The level flooded again from `start` with its solid leaves closed.
SolidLeaves FloodWithSolidLeaves(FloodedLevel& level, Vector3 start) {
    ClearReached(level.root.get());
    const SolidLeaves solid = FindSolidLeaves(level.root.get(), level.map);
    SetVisibility(level.root.get(), start, solid);
    return solid;
}

bool IsReachedLeaf(const FloodedLevel& level, Vector3 point) {
    const BspNode* node = level.LeafAt(point);
    return node && node->IsLeaf() && node->reached;
}

TEST(SolidLeaves, KeepTheFloodOutOfTheFloorBrushSoTheRoomsSeal) {
    const auto level = test::FloodOnWorkerThread(FLOOR_LEAK, START);

    // Today's flood: down into the floor, under the wall, out into the void.
    const LeakReport open = FindLeak(level->root.get(), START);
    ASSERT_TRUE(open.leaks);
    for (const Vector3 p : {FLOOR_UNDER_ROOM, FLOOR_UNDER_WALL, VOID_OVER_FLOOR})
        EXPECT_TRUE(IsReachedLeaf(*level, p)) << FormatMapPoint(p);
    const int reachedBefore = level->ReachedLeaves();

    const SolidLeaves solid = FloodWithSolidLeaves(*level, START);
    EXPECT_EQ(solid.openBrushes, 0);
    EXPECT_EQ(solid.betweenPlaneCopies, 0);
    EXPECT_EQ(solid.insideBrushes, static_cast<int32_t>(solid.leaves.size()));
    for (const Vector3 p : {FLOOR_UNDER_ROOM, FLOOR_UNDER_WALL, FLOOR_IN_THE_VOID}) {
        BspNode* leaf = level->LeafAt(p);
        ASSERT_TRUE(leaf && leaf->IsLeaf()) << FormatMapPoint(p);
        EXPECT_TRUE(solid.Holds(leaf)) << FormatMapPoint(p);
        EXPECT_FALSE(leaf->reached) << FormatMapPoint(p);
        // Closed on every side; the leaf keeps its faces and its portals.
        EXPECT_FALSE(leaf->faces.empty());
        for (const Portal* portal : leaf->portals) EXPECT_TRUE(!portal || portal->blocked);
    }
    // The rooms and the doorway between them, and nothing else.
    for (const Vector3 p : {START, SECOND_ROOM, DOORWAY}) {
        EXPECT_FALSE(solid.Holds(level->LeafAt(p))) << FormatMapPoint(p);
        EXPECT_TRUE(IsReachedLeaf(*level, p)) << FormatMapPoint(p);
    }
    EXPECT_FALSE(IsReachedLeaf(*level, VOID_OVER_FLOOR));
    EXPECT_FALSE(FindLeak(level->root.get(), START).leaks);
    EXPECT_LT(level->ReachedLeaves(), reachedBefore);
    WalkInOrder(level->root.get(), [&](BspNode& node) {
        if (node.IsLeaf() && node.reached) {
            EXPECT_FALSE(solid.Holds(&node));
        }
    });

    // A start inside the floor reaches nothing at all.
    FloodWithSolidLeaves(*level, FLOOR_UNDER_ROOM);
    EXPECT_EQ(level->ReachedLeaves(), 0);
    EXPECT_FALSE(FindLeak(level->root.get(), FLOOR_UNDER_ROOM).leaks);
}

// Every mode on the sealed level: no set holds a leaf the flood did not
// reach, and closed leaves get none; the exact sets are the reference
// search's, the beam sets hold every sampled sight line, and the draft sets
// hold the exact ones; none depends on the thread count.
TEST(SolidLeaves, LeaveTheVisibleSetsTheirGuarantees) {
    RunOnWorkerThread([] {
        FloodedLevel level(FLOOR_LEAK, START);
        ASSERT_TRUE(level.root && level.portals);
        const SolidLeaves solid = FloodWithSolidLeaves(level, START);
        ASSERT_GT(level.ReachedLeaves(), 2);
        const test::ReferenceSets reference = test::ReferenceVisibleSets(level.root.get());

        for (const VisMode mode : {VisMode::Exact, VisMode::Beam, VisMode::Fast}) {
            SCOPED_TRACE(std::string(VisModeName(mode)));
            std::vector<std::vector<BspNode*>> first;
            for (const int threads : {1, 2, 3}) {
                level.ClearSets();
                VisibilityOptions options;
                options.mode = mode;
                options.threads = threads;
                BuildVisibleSets(level.root.get(), options);
                std::vector<std::vector<BspNode*>> sets;
                WalkInOrder(level.root.get(), [&](BspNode& node) { sets.push_back(node.visibleLeaves); });
                if (first.empty()) first = sets;
                EXPECT_TRUE(sets == first) << "threads " << threads;
            }
            WalkInOrder(level.root.get(), [&](BspNode& node) {
                if (!node.IsLeaf()) return;
                if (!node.reached) {
                    EXPECT_TRUE(node.visibleLeaves.empty());
                }
                for (const BspNode* other : node.visibleLeaves) {
                    EXPECT_TRUE(other->reached);
                    EXPECT_FALSE(solid.Holds(other));
                }
                if (!node.reached) return;
                const auto exact = reference.find(&node);
                ASSERT_NE(exact, reference.end());
                if (mode == VisMode::Exact) {
                    EXPECT_EQ(node.visibleLeaves, exact->second);
                }
                if (mode == VisMode::Fast) {
                    for (BspNode* leaf : exact->second) {
                        EXPECT_NE(std::find(node.visibleLeaves.begin(), node.visibleLeaves.end(), leaf),
                                  node.visibleLeaves.end());
                    }
                }
            });
            if (mode != VisMode::Exact) {
                const test::SamplingReport report = test::CheckSightLines(level.root.get(), 4000, 11);
                EXPECT_GT(report.valid, 400);
                EXPECT_EQ(report.misses, 0);
            }
        }
    });
}

// The whole compile with the option: sealed (no leak line, the closed
// leaves said), and the same bytes on 1, 2 and 3 threads for each way of
// computing the sets.
TEST(SolidLeaves, CompileToTheSameBytesOnEveryThreadCount) {
    const test::ScratchFolder folder;
    for (const VisMode mode : {VisMode::Exact, VisMode::Beam}) {
        std::string first;
        for (const int threads : {1, 2, 3}) {
            test::RecordingSink sink;
            sink.input = FLOOR_LEAK;
            sink.output = (folder / "floor.vxm").string();
            CompileSettings settings;
            settings.solidBrushes = true;
            settings.threads = threads;
            settings.visMode = mode;
            settings.start = START;
            ASSERT_EQ(test::RunCompileJob(sink, settings), CompileOutcome::Finished);
            for (const std::string& line : sink.stages) EXPECT_EQ(line.rfind("Leak:", 0), std::string::npos) << line;
            EXPECT_NE(std::find_if(sink.stages.begin(), sink.stages.end(),
                                   [](const std::string& line) { return line.rfind("Solid brushes: ", 0) == 0; }),
                      sink.stages.end());
            test::ReadValidMap(sink.output);
            const std::string bytes = test::ReadText(sink.output);
            ASSERT_FALSE(bytes.empty());
            if (first.empty()) first = bytes;
            EXPECT_TRUE(bytes == first) << VisModeName(mode) << ", threads " << threads;
        }
    }
}

}  // namespace
}  // namespace vexra

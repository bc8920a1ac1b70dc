// What the dialog's Stop relies on: every long stage looks at the sink's
// stop request between its items and skips the rest. Asked for before the
// stage, the stage does none of its work; asked for at its first progress
// report after some work, it does less than all of it. Work is counted
// (portals, chain steps, sets, receiving patches), never timed; one thread,
// so that the reports come in a fixed order.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/compile_job.h"
#include "base/progress_sink.h"
#include "bsp/portals.h"
#include "bsp/visible_sets.h"
#include "radiosity/light_table.h"
#include "radiosity/lighting.h"
#include "tests/support/fixture_levels.h"

namespace vexra {
namespace {

const std::string MAP = VEXRA_SOURCE_DIR "/examples/three_rooms.map";
const std::string RAD = VEXRA_SOURCE_DIR "/examples/three_rooms.rad";

// A sink that asks for a stop at its n-th progress report (never for 0).
class StoppingSink : public SilentSink {
public:
    explicit StoppingSink(int stopAt) : m_stopAt(stopAt) { PublishCurrentSink(this); }
    ~StoppingSink() override { PublishCurrentSink(nullptr); }

protected:
    void ShowPosition(int32_t) override {
        if (++m_reports == m_stopAt) RequestStop();
    }

private:
    int m_stopAt;
    int m_reports = 0;
};

// The portals a fresh tree of the map gets, with the sink asking for a stop
// at report `stopAt`, or before the stage (-1).
size_t PortalsMade(int stopAt) {
    StoppingSink sink(stopAt);
    if (stopAt < 0) sink.RequestStop();
    MapData map;
    EXPECT_TRUE(LoadMap(MAP, map));
    std::unique_ptr<BspNode> root = BuildTree(map);
    NumberEntries(map.planes);
    std::vector<Plane> planes;
    FillPlaneArray(planes, map.planes);
    std::unique_ptr<PortalArray> portals;
    LinkPortals(planes, root.get(), portals, 1);
    const size_t made = portals ? portals->size() : 0;
    FreePortals(portals);
    FreeMapData(map);
    return made;
}

TEST(StopStages, PortalPassesLeftAreSkipped) {
    const size_t all = PortalsMade(0);
    ASSERT_GT(all, 0u);
    EXPECT_EQ(PortalsMade(-1), 0u);
    // Report 1 opens the first pass, report 2 follows it.
    const size_t some = PortalsMade(2);
    EXPECT_LT(some, all);
}

// The work of the visible sets of one mode: chain steps (none for the fast
// sets) and the leaves that got a set.
struct SetsWork {
    uint64_t chainSteps = 0;
    int leavesWithSets = 0;
};

SetsWork BuildSets(test::FloodedLevel& level, VisMode mode, int stopAt) {
    StoppingSink sink(stopAt);
    if (stopAt < 0) sink.RequestStop();
    level.ClearSets();
    VisibilityStats stats;
    VisibilityOptions options;
    options.mode = mode;
    options.threads = 1;
    options.stats = &stats;
    BuildVisibleSets(level.root.get(), options);
    SetsWork work;
    work.chainSteps = stats.chainSteps;
    WalkInOrder(level.root.get(), [&](BspNode& node) {
        if (node.IsLeaf() && !node.visibleLeaves.empty()) ++work.leavesWithSets;
    });
    return work;
}

TEST(StopStages, VisibleSetLeavesLeftAreSkipped) {
    std::unique_ptr<test::FloodedLevel> level = test::FloodOnWorkerThread(MAP);
    ASSERT_TRUE(level && level->root);
    for (const VisMode mode : {VisMode::Exact, VisMode::Beam, VisMode::Fast}) {
        SCOPED_TRACE(std::string(VisModeName(mode)));
        const SetsWork all = BuildSets(*level, mode, 0);
        ASSERT_GT(all.leavesWithSets, 2);
        const SetsWork none = BuildSets(*level, mode, -1);
        EXPECT_EQ(none.chainSteps, 0u);
        // The beam sets' last pass gives every leaf with portals its own
        // leaf at least; the others give a skipped leaf no set.
        if (mode != VisMode::Beam) {
            EXPECT_EQ(none.leavesWithSets, 0);
        }
        // Stopped at the report of the first leaf done.
        const SetsWork some = BuildSets(*level, mode, 1);
        if (mode == VisMode::Fast) {
            EXPECT_GT(some.leavesWithSets, 0);
            EXPECT_LT(some.leavesWithSets, all.leavesWithSets);
        } else {
            EXPECT_GT(some.chainSteps, 0u);
            EXPECT_LT(some.chainSteps, all.chainSteps);
        }
    }
}

// The receiving patches the lighting works out, direct and bounce, with
// the sink asking for a stop at report `stopAt` of that stage, or before it
// (-1); the other stage runs whole.
struct LightWork {
    uint64_t direct = 0;
    uint64_t bounce = 0;
};

LightWork Light(test::FloodedLevel& level, int directStopAt, int bounceStopAt) {
    LightWork work;
    LightTable table = LoadLightTable(level.map.textures, RAD);
    BuildLightMaps(level.root.get(), table);
    FreeLightTable(table);
    auto run = [&](int stopAt, bool direct) {
        StoppingSink sink(stopAt);
        if (stopAt < 0) sink.RequestStop();
        LightingStats stats;
        LightingOptions options;
        options.threads = 1;
        options.stats = &stats;
        if (direct) {
            DirectLighting(level.root.get(), level.root.get(), options);
            work.direct = stats.receiverPatches;
        } else {
            ComputeFaceAverages(level.root.get());
            BounceLighting(level.root.get(), level.root.get(), options);
            work.bounce = stats.receiverPatches;
        }
    };
    run(directStopAt, true);
    run(bounceStopAt, false);
    return work;
}

TEST(StopStages, LightingRoundsLeftAreSkipped) {
    std::unique_ptr<test::FloodedLevel> level = test::FloodOnWorkerThread(MAP);
    ASSERT_TRUE(level && level->root);
    {
        StoppingSink sink(0);
        VisibilityOptions options;
        options.threads = 1;
        BuildVisibleSets(level->root.get(), options);
    }
    const LightWork all = Light(*level, 0, 0);
    ASSERT_GT(all.direct, 0u);
    ASSERT_GT(all.bounce, 0u);
    const LightWork none = Light(*level, -1, -1);
    EXPECT_EQ(none.direct, 0u);
    EXPECT_EQ(none.bounce, 0u);
    // Stopped at the report of the first round done.
    const LightWork some = Light(*level, 1, 1);
    EXPECT_GT(some.direct, 0u);
    EXPECT_LT(some.direct, all.direct);
    EXPECT_GT(some.bounce, 0u);
    EXPECT_LT(some.bounce, all.bounce);
}

}  // namespace
}  // namespace vexra

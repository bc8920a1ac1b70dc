// The optimised visible-set stage against the straightforward search: the
// same lists, in the same order, on many small levels, with one and several
// threads; and the draft mode's sets around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/worker_thread.h"
#include "bench/level_generator.h"
#include "bsp/leaf_visibility.h"
#include "bsp/visible_sets.h"
#include "tests/bsp/reference_visibility.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"
#include "tests/support/fixture_levels.h"

namespace vexra {
namespace {

using test::FloodedLevel;

// Every reached leaf's list equals the reference list exactly; leaves
// without a reference set have none.
void ExpectSetsAsReference(BspNode* root, const test::ReferenceSets& reference) {
    WalkInOrder(root, [&](BspNode& node) {
        const auto found = reference.find(&node);
        if (found == reference.end()) {
            EXPECT_TRUE(node.visibleLeaves.empty());
        } else {
            EXPECT_EQ(node.visibleLeaves, found->second);
        }
    });
}

// The exact stage with 1 and 2 threads, then the draft mode: each draft
// set holds its own leaf and the whole exact set, and does not depend on the
// thread count either.
void CheckAgainstReference(FloodedLevel& level, bool draftIsLooser) {
    ASSERT_TRUE(level.root && level.portals);
    const test::ReferenceSets reference = test::ReferenceVisibleSets(level.root.get());
    ASSERT_GT(reference.size(), 2u);
    for (int threads : {1, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        level.ClearSets();
        VisibilityOptions options;
        options.threads = threads;
        BuildVisibleSets(level.root.get(), options);
        ExpectSetsAsReference(level.root.get(), reference);
    }
    std::vector<std::vector<BspNode*>> draft;
    for (int threads : {1, 2}) {
        level.ClearSets();
        VisibilityOptions options;
        options.threads = threads;
        options.mode = VisMode::Fast;
        BuildVisibleSets(level.root.get(), options);
        std::vector<std::vector<BspNode*>> sets;
        WalkInOrder(level.root.get(), [&](BspNode& node) { sets.push_back(node.visibleLeaves); });
        if (draft.empty()) draft = sets;
        EXPECT_EQ(sets, draft);
    }
    int larger = 0;
    for (const auto& [leaf, exact] : reference) {
        std::vector<BspNode*> fast = leaf->visibleLeaves;
        EXPECT_EQ(std::count(fast.begin(), fast.end(), leaf), 1);
        std::sort(fast.begin(), fast.end());
        EXPECT_EQ(std::adjacent_find(fast.begin(), fast.end()), fast.end());
        std::vector<BspNode*> sorted = exact;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_TRUE(std::includes(fast.begin(), fast.end(), sorted.begin(), sorted.end()));
        larger += fast.size() > exact.size();
    }
    // The draft is a bound, not the exact answer, on levels of rooms.
    if (draftIsLooser) {
        EXPECT_GT(larger, 0);
    }
}

struct GeneratedCase {
    const char* name;
    int rows, columns;
    bool pillars, slopes, rotations;
    uint64_t seed;
};

class GeneratedLevels : public testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedLevels, GiveTheReferenceSetsInTheReferenceOrder) {
    const GeneratedCase& c = GetParam();
    bench::LevelSettings settings;
    settings.rows = c.rows;
    settings.columns = c.columns;
    settings.pillars = c.pillars;
    settings.slopes = c.slopes;
    settings.rotations = c.rotations;
    settings.seed = c.seed;
    const bench::GeneratedLevel generated = bench::GenerateLevel(settings);
    const test::TemporaryMap file(generated.map, std::string("vis-") + c.name);
    RunOnWorkerThread([&] {
        FloodedLevel level(file.path);
        CheckAgainstReference(level, true);
    });
}

// Small enough that the reference search takes well under a second.
INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedLevels,
                         testing::Values(GeneratedCase{"plain2x2", 2, 2, false, false, false, 1},
                                         GeneratedCase{"pillars1x2", 1, 2, true, false, false, 2},
                                         GeneratedCase{"slopes2x1", 2, 1, false, true, false, 3},
                                         GeneratedCase{"both1x2", 1, 2, true, true, false, 1},
                                         GeneratedCase{"rotated2x1", 2, 1, true, true, true, 4},
                                         GeneratedCase{"pillars2x1seed7", 2, 1, true, false, true, 7},
                                         GeneratedCase{"plain1x3", 1, 3, false, false, false, 5}),
                         [](const testing::TestParamInfo<GeneratedCase>& info) { return info.param.name; });

TEST(RealMaps, WhoseOriginIsInOpenSpaceGiveTheReferenceSets) {
    for (const char* name : {"q1_sky_window.map", "q1_edge_sharing_software.map"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(VEXRA_TEST_DATA_DIR) + "/real/ericw-tools/" + name;
        ASSERT_TRUE(std::filesystem::exists(path)) << "missing test data file " << path;
        RunOnWorkerThread([&] {
            FloodedLevel level(path);
            CheckAgainstReference(level, false);
        });
    }
}

TEST(BuildVisibleSets, StepsOncePerReachedLeafFromTheCallingThreadOnly) {
    bench::LevelSettings settings;
    settings.rows = 1;
    settings.columns = 2;
    const test::TemporaryMap file(bench::GenerateLevel(settings).map, "vis-steps");
    RunOnWorkerThread([&] {
        FloodedLevel level(file.path);
        ASSERT_TRUE(level.root);
        for (const auto& [mode, threads] : {std::pair{VisMode::Exact, 2}, std::pair{VisMode::Exact, 0},
                                            std::pair{VisMode::Beam, 2}, std::pair{VisMode::Beam, 1}}) {
            SCOPED_TRACE(mode == VisMode::Beam ? "beam" : "exact");
            test::RecordingSink sink;
            sink.SetStep(1.0f);
            const std::thread::id caller = std::this_thread::get_id();
            bool otherThread = false;
            sink.onShow = [&] { otherThread |= std::this_thread::get_id() != caller; };
            sink.AddStage("<Portal Visibility Skeleton>");
            VisibilityOptions options;
            options.threads = threads;
            options.mode = mode;
            VisibilityStats stats;
            options.stats = &stats;
            BuildVisibleSets(level.root.get(), options);
            // The reset to 0 of the stage line, then one position per step,
            // never going back; the beam's bar counts the leaves' work itself
            // and ends full.
            const std::vector<int32_t> positions = sink.PositionsIn("<Portal Visibility Skeleton>");
            EXPECT_EQ(positions.size(), static_cast<size_t>(level.ReachedLeaves()) + 1);
            EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
            if (mode == VisMode::Beam && !positions.empty()) {
                EXPECT_EQ(positions.back(), 100);
            }
            EXPECT_FALSE(otherThread);
            EXPECT_GT(stats.chainSteps, 0u);
            EXPECT_GT(stats.windowsBuilt, 0u);
        }
    });
}

}  // namespace
}  // namespace vexra

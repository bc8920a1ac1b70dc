// Visible sets against sight lines sampled through the tree: when a straight
// segment runs from a point inside one reached leaf to a point inside
// another through openings only, each leaf must be in the other's set.
// First the sampler itself on small fixtures, then the beam sets (and the
// draft sets) on generated and real levels, and the beam sets against the
// exact search's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mapinput/map_entities.h"
#include "base/worker_thread.h"
#include "bench/level_generator.h"
#include "bsp/beam_visibility.h"
#include "bsp/exact_visibility.h"
#include "bsp/leaf_visibility.h"
#include "bsp/visible_sets.h"
#include "tests/bsp/sight_sampling.h"
#include "tests/support/files.h"
#include "tests/support/fixture_levels.h"

namespace vexra {
namespace {

namespace fs = std::filesystem;
using test::CellSpan;
using test::FloodedLevel;
using test::SightSampler;

const std::string BSP_FIXTURES = VEXRA_SOURCE_DIR "/tests/bsp/fixtures/";

// Segments sampled per level and mode: a few thousand sight lines in a few
// hundredths of a second (a second under the address sanitizer).
constexpr int SEGMENTS = 8000;
// Attempts at a sight line between two given leaves.
constexpr int SIGHT_LINE_TRIES = 300;

void BuildSets(FloodedLevel& level, VisMode mode) {
    level.ClearSets();
    VisibilityOptions options;
    options.mode = mode;
    BuildVisibleSets(level.root.get(), options);
}

// The leaf holding a point, null for solid (the descent of the flood,
// for points well away from every plane).
BspNode* LeafAt(const FloodedLevel& level, Vector3d p) {
    BspNode* node = FindStartLeaf(level.root.get(), Vector3(static_cast<float>(p.x), static_cast<float>(p.y),
                                                             static_cast<float>(p.z)));
    return node && node->IsLeaf() ? node : nullptr;
}

bool InSet(const BspNode* leaf, const BspNode* other) {
    return std::find(leaf->visibleLeaves.begin(), leaf->visibleLeaves.end(), other) != leaf->visibleLeaves.end();
}

// ---------------------------------------------------------------------------
// The sampler

// Two rooms, x -32..32 and 40..104, joined through the wall x 32..40 by a
// doorway at height y -32..0, depth z -8..8 (the loader's frame).
TEST(SightSampler, FollowsSegmentsThroughOpeningsOnly) {
    struct Case {
        const char* name;
        Vector3d a, b;
        bool sightLine;
    };
    const Case cases[] = {
        {"through the doorway", {0, -16, 0}, {72, -16, 0}, true},
        {"through the doorway, slanting", {96, -24, 6}, {-24, -24, -6}, true},
        {"within the first room", {-16, -16, -16}, {16, 16, 16}, true},
        {"through the wall above the doorway", {0, 16, 0}, {72, 16, 0}, false},
        {"through the wall beside the doorway", {0, -16, 20}, {72, -16, 20}, false},
        {"through the ceiling into the void", {4, 4, 4}, {4, 60, 4}, false},
    };
    RunOnWorkerThread([&] {
        FloodedLevel level(BSP_FIXTURES + "two_rooms_doorway.map");
        ASSERT_TRUE(level.root && level.portals);
        const SightSampler sampler(level.root.get());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(sampler.IsSightLine(c.a, c.b), c.sightLine);
            // The cells cover the segment in order, from the leaf of one end
            // to the leaf of the other.
            const std::vector<CellSpan> cells = sampler.Walk(c.a, c.b);
            ASSERT_FALSE(cells.empty());
            EXPECT_EQ(cells.front().t0, 0.0);
            EXPECT_EQ(cells.back().t1, 1.0);
            for (size_t i = 0; i + 1 < cells.size(); ++i) EXPECT_EQ(cells[i].t1, cells[i + 1].t0);
            EXPECT_EQ(cells.front().leaf, LeafAt(level, c.a));
            EXPECT_EQ(cells.back().leaf, LeafAt(level, c.b));
            // Every blocked case here runs into a brush, whose inside the
            // flood never reaches.
            const bool walled = std::any_of(cells.begin(), cells.end(),
                                            [](const CellSpan& cell) { return !cell.leaf || !cell.leaf->reached; });
            EXPECT_EQ(walled, !c.sightLine);
        }
    });
}

// Every sample point of a leaf lies on the side of each splitting plane
// above it that leads to the leaf, with sloped and rotated planes too.
TEST(SightSampler, PlacesSamplePointsInsideTheirLeaves) {
    bench::LevelSettings settings;
    settings.rows = 2;
    settings.columns = 1;
    settings.rotations = true;
    settings.seed = 4;
    const test::TemporaryMap file(bench::GenerateLevel(settings).map, "sight-cells");
    RunOnWorkerThread([&] {
        FloodedLevel level(file.path);
        ASSERT_TRUE(level.root && level.portals);
        const SightSampler sampler(level.root.get());
        int reached = 0;
        WalkInOrder(level.root.get(), [&](BspNode& leaf) {
            if (!leaf.IsLeaf() || !leaf.reached) return;
            ++reached;
            for (uint64_t seed = 0; seed < 16; ++seed) {
                const std::optional<Vector3d> p = sampler.PointIn(&leaf, seed);
                if (!p) return;
                const Vector3 point(static_cast<float>(p->x), static_cast<float>(p->y), static_cast<float>(p->z));
                for (const BspNode* node = &leaf; node->parent; node = node->parent) {
                    const float distance = Distance(node->parent->plane, point);
                    if (node == node->parent->front.get()) {
                        EXPECT_GT(distance, 0.0f) << "leaf " << sampler.LeafNumber(&leaf);
                    } else {
                        EXPECT_LT(distance, 0.0f) << "leaf " << sampler.LeafNumber(&leaf);
                    }
                }
                EXPECT_EQ(sampler.Walk(*p, *p).front().leaf, &leaf);
            }
        });
        // Only slivers thinner than the clearance hold no point.
        EXPECT_GE(sampler.SampleableLeaves(), reached * 9 / 10);
    });
}

// Taking one leaf out of one set on purpose is caught, in either direction,
// with a sight line between the two: from high in the first room down
// through the doorway to low in the second.
TEST(SightSampler, ReportsALeafDroppedFromASet) {
    const Vector3d high{-24, 24, -24};
    const Vector3d low{100, -30, 28};
    RunOnWorkerThread([&] {
        FloodedLevel level(BSP_FIXTURES + "two_rooms_doorway.map");
        ASSERT_TRUE(level.root && level.portals);
        BuildSets(level, VisMode::Exact);
        const SightSampler sampler(level.root.get());
        ASSERT_TRUE(sampler.IsSightLine(high, low));
        const test::SamplingReport whole = sampler.CheckSightLines(2000, 1);
        EXPECT_EQ(whole.misses, 0);
        EXPECT_GT(whole.valid, 500);

        BspNode* first = LeafAt(level, high);
        BspNode* second = LeafAt(level, low);
        ASSERT_TRUE(first && second && first != second);
        for (auto [from, to] : {std::pair{first, second}, std::pair{second, first}}) {
            SCOPED_TRACE("leaf " + std::to_string(sampler.LeafNumber(from)) + " without leaf " +
                         std::to_string(sampler.LeafNumber(to)));
            const std::vector<BspNode*> kept = from->visibleLeaves;
            ASSERT_TRUE(InSet(from, to));
            from->visibleLeaves.erase(std::find(from->visibleLeaves.begin(), from->visibleLeaves.end(), to));
            const test::SamplingReport report = sampler.CheckSightLines(2000, 1);
            ASSERT_EQ(report.missed.size(), 1u);
            EXPECT_GT(report.misses, 0);
            const test::SightSample& missed = report.missed.front();
            EXPECT_EQ(missed.from, from);
            EXPECT_EQ(missed.to, to);
            EXPECT_TRUE(sampler.IsSightLine(missed.a, missed.b)) << sampler.Describe(missed);
            EXPECT_EQ(sampler.Walk(missed.a, missed.b).back().leaf, to);
            from->visibleLeaves = kept;
        }
    });
}

// Four rooms in a row: staggered doorways hide the last room from the first,
// aligned ones let a line along the axis reach it; the room just past the
// first doorway is seen either way.
TEST(SightSampler, FindsSightLinesOnlyWhereThereAreSome) {
    struct Case {
        const char* map;
        Vector3d from, to;
        bool seen;
    };
    const Case cases[] = {
        {"corridor_staggered.map", {0, 0, 0}, {72, 0, 28}, true},
        {"corridor_staggered.map", {0, 0, 0}, {216, 0, 0}, false},
        {"corridor_aligned.map", {0, 0, 20}, {72, 0, -20}, true},
        {"corridor_aligned.map", {0, 0, 20}, {72, 0, 20}, false},
        {"corridor_aligned.map", {0, 0, 0}, {216, 0, 20}, true},
    };
    for (const Case& c : cases) {
        RunOnWorkerThread([&] {
            FloodedLevel level(BSP_FIXTURES + c.map);
            ASSERT_TRUE(level.root && level.portals);
            const SightSampler sampler(level.root.get());
            BspNode* from = LeafAt(level, c.from);
            BspNode* to = LeafAt(level, c.to);
            ASSERT_TRUE(from && to && from != to) << c.map;
            for (const bool forward : {true, false}) {
                test::SightSample found;
                const bool seen = forward ? sampler.FindSightLine(from, to, 2000, 3, &found)
                                          : sampler.FindSightLine(to, from, 2000, 5, &found);
                EXPECT_EQ(seen, c.seen) << c.map << " leaf " << sampler.LeafNumber(forward ? from : to) << " to "
                                        << sampler.LeafNumber(forward ? to : from);
                if (seen) {
                    EXPECT_TRUE(sampler.IsSightLine(found.a, found.b)) << sampler.Describe(found);
                }
            }
        });
    }
}

// ---------------------------------------------------------------------------
// Levels

struct LevelCase {
    const char* name;
    enum Source { Generated, Example, RealMap } source;
    const char* file;  // Example: under the project; RealMap: under the test data's real/
    bool startEntity;  // flood from info_player_start instead of the origin
    bench::LevelSettings settings;
    // Also compared with the exact search: only where that takes under 0.5 s,
    // as the tests run under the address sanitizer too.
    bool againstExact;
    // Pairs the beam sets hold beyond the exact ones with no sight line to
    // be found (bench/RESULTS.md, section 5): the beams through a source and
    // a pass, and pieces joined into their hull, are wider there than the
    // exact search's windows.
    size_t beamExcess = 0;
};

bench::LevelSettings Rooms(int rows, int columns, bool pillars, bool slopes, bool rotations, uint64_t seed) {
    bench::LevelSettings settings;
    settings.rows = rows;
    settings.columns = columns;
    settings.pillars = pillars;
    settings.slopes = slopes;
    settings.rotations = rotations;
    settings.seed = seed;
    return settings;
}

const LevelCase LEVELS[] = {
    {"plain2x2", LevelCase::Generated, "", false, Rooms(2, 2, false, false, false, 1), true},
    {"pillars1x2", LevelCase::Generated, "", false, Rooms(1, 2, true, false, false, 2), true},
    {"slopes2x1", LevelCase::Generated, "", false, Rooms(2, 1, false, true, false, 3), true},
    {"rotated2x1", LevelCase::Generated, "", false, Rooms(2, 1, true, true, true, 4), true},
    {"plain3x2", LevelCase::Generated, "", false, Rooms(3, 2, false, false, false, 2), true},
    {"rotated2x2", LevelCase::Generated, "", false, Rooms(2, 2, true, true, true, 9), false},
    {"three_rooms", LevelCase::Example, "examples/three_rooms.map", false, {}, true},
    {"q1_sky_window", LevelCase::RealMap, "ericw-tools/q1_sky_window.map", false, {}, true},
    {"q1_edge_sharing_software", LevelCase::RealMap, "ericw-tools/q1_edge_sharing_software.map", false, {}, true},
    {"hl_currents", LevelCase::RealMap, "ericw-tools/hl_currents.map", true, {}, true, 10},
    {"test_dmg_types", LevelCase::RealMap, "hlu-assets/test_dmg_types.map", true, {}, true},
    {"qbsp_tjunc_many_sided_face", LevelCase::RealMap, "ericw-tools/qbsp_tjunc_many_sided_face.map", true, {}, false},
};

std::vector<LevelCase> LevelsAgainstExact() {
    std::vector<LevelCase> levels;
    for (const LevelCase& c : LEVELS) {
        if (c.againstExact) levels.push_back(c);
    }
    return levels;
}

std::string CaseName(const testing::TestParamInfo<LevelCase>& info) { return info.param.name; }
void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }

// A level of the table flooded, its map file kept while it lives.
struct LoadedLevel {
    std::unique_ptr<test::TemporaryMap> file;
    std::unique_ptr<FloodedLevel> level;
    std::string error;  // why there is no level

    explicit LoadedLevel(const LevelCase& c) {
        std::string path;
        if (c.source == LevelCase::Generated) {
            file = std::make_unique<test::TemporaryMap>(bench::GenerateLevel(c.settings).map,
                                                        std::string("beam-") + c.name);
            path = file->path;
        } else {
            path = c.source == LevelCase::Example ? std::string(VEXRA_SOURCE_DIR "/") + c.file
                                                  : std::string(VEXRA_TEST_DATA_DIR "/real/") + c.file;
            if (!fs::exists(path)) {
                error = "missing test data file " + path;
                return;
            }
        }
        Vector3 start = START_LOCATION;
        if (c.startEntity) {
            const std::optional<Vector3> origin = FindEntityOrigin(path, "info_player_start");
            if (!origin) {
                error = "no info_player_start in " + path;
                return;
            }
            start = *origin;
        }
        level = std::make_unique<FloodedLevel>(path, start);
        if (!level->root || !level->portals) error = "no tree or no portals from " + path;
    }
};

// The sets of `mode` hold every sight line that the sampler finds; beam sets
// are made within `limits`.
void ExpectSetsHoldSightLines(const LevelCase& c, VisMode mode, const BeamLimits& limits = {}) {
    RunOnWorkerThread([&] {
        LoadedLevel loaded(c);
        ASSERT_EQ(loaded.error, "");
        FloodedLevel& level = *loaded.level;
        if (mode == VisMode::Beam) {
            level.ClearSets();
            BuildBeamSets(level.root.get(), VisibilityOptions{}, limits);
        } else {
            BuildSets(level, mode);
        }
        const SightSampler sampler(level.root.get());
        const test::SamplingReport report = sampler.CheckSightLines(SEGMENTS, 17);
        // So few sight lines would judge nothing.
        EXPECT_GE(report.valid, SEGMENTS / 10) << report.discarded << " discarded";
        EXPECT_EQ(report.misses, 0) << report.missed.size() << " leaf pairs, of " << report.distinctPairs
                                    << " seen along " << report.valid << " sight lines";
        for (size_t i = 0; i < std::min<size_t>(report.missed.size(), 10); ++i) {
            ADD_FAILURE() << c.name << ": " << sampler.Describe(report.missed[i]) << ", which its set lacks";
        }
    });
}

// Beam mode (VisMode::Beam): sound on every level of the table.
class BeamSets : public testing::TestWithParam<LevelCase> {};

TEST_P(BeamSets, HoldEverySampledSightLine) { ExpectSetsHoldSightLines(GetParam(), VisMode::Beam); }

// With the tightest limits a flow widens its pieces at once: the whole exit
// after the first piece through it, and no exit rows of their own. The
// widened pieces must stay sound.
TEST_P(BeamSets, HoldEverySampledSightLineWhenWidenedAtOnce) {
    BeamLimits tightest;
    tightest.joinRounds = 1;
    tightest.pieceRowBytes = 0;
    ExpectSetsHoldSightLines(GetParam(), VisMode::Beam, tightest);
}

INSTANTIATE_TEST_SUITE_P(Levels, BeamSets, testing::ValuesIn(LEVELS), CaseName);

// The beam sets do not depend on the thread count, order included; every
// list starts with its own leaf and holds no leaf twice, and sight runs both
// ways: each leaf is in the set of every leaf of its own set.
TEST_P(BeamSets, AreTheSameForEveryThreadCountAndSymmetric) {
    RunOnWorkerThread([&] {
        LoadedLevel loaded(GetParam());
        ASSERT_EQ(loaded.error, "");
        FloodedLevel& level = *loaded.level;
        std::vector<std::vector<BspNode*>> first;
        for (const int threads : {1, 2, 3}) {
            level.ClearSets();
            VisibilityOptions options;
            options.mode = VisMode::Beam;
            options.threads = threads;
            BuildVisibleSets(level.root.get(), options);
            std::vector<std::vector<BspNode*>> sets;
            WalkInOrder(level.root.get(), [&](BspNode& node) { sets.push_back(node.visibleLeaves); });
            if (first.empty()) {
                first = sets;
            } else {
                EXPECT_TRUE(sets == first) << "threads " << threads;
            }
        }
        WalkInOrder(level.root.get(), [&](BspNode& node) {
            if (!node.IsLeaf() || !node.reached || node.portals.empty()) return;
            ASSERT_FALSE(node.visibleLeaves.empty());
            EXPECT_EQ(node.visibleLeaves.front(), &node);
            std::vector<BspNode*> sorted = node.visibleLeaves;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
            for (BspNode* other : node.visibleLeaves) EXPECT_TRUE(InSet(other, &node));
        });
    });
}

// The draft mode is a bound of the exact search and sound as well.
class FastSets : public testing::TestWithParam<LevelCase> {};

TEST_P(FastSets, HoldEverySampledSightLine) { ExpectSetsHoldSightLines(GetParam(), VisMode::Fast); }

INSTANTIATE_TEST_SUITE_P(Levels, FastSets, testing::ValuesIn(LEVELS), CaseName);

// The draft sets hold the exact sets, row by row.
class FastSetsAgainstExact : public testing::TestWithParam<LevelCase> {};

TEST_P(FastSetsAgainstExact, HoldEveryExactSet) {
    RunOnWorkerThread([&] {
        LoadedLevel loaded(GetParam());
        ASSERT_EQ(loaded.error, "");
        FloodedLevel& level = *loaded.level;
        BuildSets(level, VisMode::Exact);
        std::unordered_map<BspNode*, std::vector<BspNode*>> exact;
        WalkInOrder(level.root.get(), [&](BspNode& node) { exact[&node] = node.visibleLeaves; });
        BuildSets(level, VisMode::Fast);
        int rows = 0;
        WalkInOrder(level.root.get(), [&](BspNode& node) {
            for (BspNode* other : exact[&node]) {
                if (!InSet(&node, other)) {
                    ++rows;
                    ADD_FAILURE() << "the draft set of a leaf lacks a leaf of its exact set";
                    break;
                }
            }
        });
        EXPECT_EQ(rows, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Levels, FastSetsAgainstExact, testing::ValuesIn(LevelsAgainstExact()), CaseName);

// A leaf none of whose portals has the leaf's faces in front starts no
// chain: its draft set is the leaf alone, and so is its exact set, though
// chains from other leaves enter it. qbsp_faces.map has such slivers: an
// opening linked both ways into a thin leaf whose faces lie behind both of
// its planes by more than the 0.2 band.
TEST(FastSets, OfALeafThatStartsNoChainAreItsExactSet) {
    const std::string path = std::string(VEXRA_TEST_DATA_DIR) + "/real/ericw-tools/qbsp_faces.map";
    ASSERT_TRUE(fs::exists(path)) << "missing test data file " << path;
    RunOnWorkerThread([&] {
        FloodedLevel level(path);
        ASSERT_TRUE(level.root && level.portals);
        BuildSets(level, VisMode::Fast);
        std::vector<BspNode*> alone;
        WalkInOrder(level.root.get(), [&](BspNode& node) {
            if (node.IsLeaf() && node.reached && node.visibleLeaves.size() == 1) alone.push_back(&node);
        });
        ASSERT_FALSE(alone.empty());
        int heldByOthers = 0;
        WalkInOrder(level.root.get(), [&](BspNode& node) {
            for (BspNode* leaf : alone) heldByOthers += &node != leaf && InSet(&node, leaf);
        });
        EXPECT_GT(heldByOthers, 0);
        for (BspNode* leaf : alone) {
            const std::vector<BspNode*> draft = leaf->visibleLeaves;
            ComputeLeafVisibility(*leaf);
            EXPECT_EQ(leaf->visibleLeaves, draft);
        }
    });
}

// Beam mode against the exact search: the beam sets hold no more pairs, and
// every pair they leave out of the exact sets has no sight line to be found.
class BeamSetsAgainstExact : public testing::TestWithParam<LevelCase> {};

TEST_P(BeamSetsAgainstExact, DropOnlyPairsWithoutASightLine) {
    const LevelCase& c = GetParam();
    RunOnWorkerThread([&] {
        LoadedLevel loaded(c);
        ASSERT_EQ(loaded.error, "");
        FloodedLevel& level = *loaded.level;
        BuildSets(level, VisMode::Exact);
        std::unordered_map<BspNode*, std::vector<BspNode*>> exact;
        size_t exactPairs = 0;
        WalkInOrder(level.root.get(), [&](BspNode& node) {
            if (!node.IsLeaf() || !node.reached) return;
            exact[&node] = node.visibleLeaves;
            exactPairs += node.visibleLeaves.size();
        });
        BuildSets(level, VisMode::Beam);
        size_t beamPairs = 0;
        WalkInOrder(level.root.get(), [&](BspNode& node) { beamPairs += node.visibleLeaves.size(); });

        // Beam pairs beyond the exact ones are allowed only where the exact
        // sets miss a sight line; each such pair is named.
        const SightSampler sampler(level.root.get());
        size_t exactMisses = 0;
        WalkInOrder(level.root.get(), [&](BspNode& node) {
            if (!node.IsLeaf() || !node.reached) return;
            const std::vector<BspNode*>& held = exact[&node];
            for (BspNode* other : node.visibleLeaves) {
                if (std::find(held.begin(), held.end(), other) != held.end()) continue;
                test::SightSample found;
                if (!sampler.FindSightLine(&node, other, SIGHT_LINE_TRIES, 31, &found)) continue;
                ++exactMisses;
                std::printf("%s: the exact sets miss %s\n", c.name, sampler.Describe(found).c_str());
            }
        });
        EXPECT_LE(beamPairs, exactPairs + exactMisses + c.beamExcess) << exactMisses << " pairs the exact sets miss";

        int dropped = 0;
        int seen = 0;
        WalkInOrder(level.root.get(), [&](BspNode& node) {
            if (!node.IsLeaf() || !node.reached) return;
            for (BspNode* other : exact[&node]) {
                if (InSet(&node, other)) continue;
                ++dropped;
                test::SightSample found;
                if (!sampler.FindSightLine(&node, other, SIGHT_LINE_TRIES, 29, &found)) continue;
                if (++seen <= 10) ADD_FAILURE() << c.name << ": " << sampler.Describe(found) << ", which beam drops";
            }
        });
        EXPECT_EQ(seen, 0) << "of " << dropped << " pairs dropped from " << exactPairs << " exact ones";
    });
}

INSTANTIATE_TEST_SUITE_P(Levels, BeamSetsAgainstExact, testing::ValuesIn(LevelsAgainstExact()), CaseName);

}  // namespace
}  // namespace vexra

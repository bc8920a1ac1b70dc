// The scored tree (--tree scored): the splitter its score picks on small
// hand-made face sets, and every later stage on its trees: the flood and the
// leak report, beam sets sound by sampled sight lines, exact sets equal to
// the straightforward search, and whole compiles that give the same valid
// file for every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/worker_thread.h"
#include "bench/level_generator.h"
#include "bsp/bsp_tree.h"
#include "bsp/leaf_visibility.h"
#include "bsp/leak.h"
#include "bsp/portals.h"
#include "bsp/visible_sets.h"
#include "tests/bsp/reference_visibility.h"
#include "tests/bsp/sight_sampling.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"
#include "tests/support/hand_built.h"

namespace vexra {
namespace {

using test::AddBox;
using test::MakePolygon;
using test::PlaneEntryOf;

// ---------------------------------------------------------------------------
// The score's choice

struct SetFace {
    const char* name;
    std::vector<Vector3> corners;  // counter-clockwise about the normal
};

// The faces in list order, each on the plane its first three corners give.
MapData SetOf(const std::vector<SetFace>& faces) {
    MapData set;
    for (const SetFace& face : faces) {
        Face added;
        added.polygon = MakePolygon(face.corners);
        const std::vector<Vector3>& v = added.polygon.vertices;
        added.plane = PlaneEntryOf(set, Plane::FromPoints(v[0], v[1], v[2]));
        set.faces.push_back(std::move(added));
    }
    return set;
}

// The name of the face whose plane the scored rule takes for the set.
std::string ScoredChoice(const std::vector<SetFace>& faces) {
    MapData set = SetOf(faces);
    BspNode node;
    const int32_t entry = ChooseScoredSplitter(set, set.planes, node);
    for (size_t i = 0; i < faces.size(); ++i) {
        if (set.faces[i].plane == entry) return faces[i].name;
    }
    return "none";
}

// Squares of half-size 4: across x (facing +x or -x) and floors facing up.
SetFace WallAtX(const char* name, float x, bool facingPositive, float y0 = -4, float y1 = 4) {
    if (facingPositive) return {name, {{x, y0, -4}, {x, y1, -4}, {x, y1, 4}, {x, y0, 4}}};
    return {name, {{x, y0, 4}, {x, y1, 4}, {x, y1, -4}, {x, y0, -4}}};
}
SetFace FloorAtY(const char* name, float y, float x0, float x1) {
    return {name, {{x0, y, -4}, {x0, y, 4}, {x1, y, 4}, {x1, y, -4}}};
}

TEST(ScoredSplitter, TakesThePlaneThatCutsLeastThenBalancesAndHoldsMost) {
    // A sloped face far off to the east, facing away: its plane cuts nothing
    // and has everything else behind it, like the west wall's plane.
    const SetFace slope = {"slope", {{40, 4, -4}, {44, 0, -4}, {44, 0, 4}, {40, 4, 4}}};
    struct Case {
        const char* name;
        std::vector<SetFace> faces;
        const char* expected;
    };
    const std::vector<Case> cases = {
        // The wall's plane x = 10 would cut the floor in two.
        {"a plane that cuts a face is avoided",
         {WallAtX("wall", 10, true, 1, 5), FloorAtY("floor", 0, 0, 20)},
         "floor"},
        // Three walls across x at -8, 0 and 8, facing east: the middle one
        // has a wall on either side.
        {"the balanced plane wins among planes that cut nothing",
         {WallAtX("west", -8, true), WallAtX("east", 8, true), WallAtX("middle", 0, true)},
         "middle"},
        // Two floor tiles share the plane y = 0; the post stands on them.
        {"a plane that holds more faces wins",
         {WallAtX("post", 30, true, 0.5f, 5), FloorAtY("tile", 0, 0, 8), FloorAtY("other tile", 0, 8, 16)},
         "tile"},
        // Equal scores: the plane along an axis, then the face met first.
        {"ties go to the axial plane", {slope, WallAtX("west", -8, false)}, "west"},
        {"then to the first in the list", {WallAtX("west", -8, false), WallAtX("east", 8, true)}, "west"},
        {"whichever comes first", {WallAtX("east", 8, true), WallAtX("west", -8, false)}, "east"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScoredChoice(c.faces), c.expected);
        // The same answer on every call.
        EXPECT_EQ(ScoredChoice(c.faces), c.expected);
    }
}

// Two boxes side by side, touching at x = 8: the two sides there are buried
// (each covered by the other box). Their planes would balance the set
// perfectly and cut nothing, but they divide no open space from solid, so
// the other planes come first.
TEST(ScoredSplitter, LeavesBuriedFacesToTheEnd) {
    MapData map;
    AddBox(map, {0, 0, 0}, {8, 8, 8});
    AddBox(map, {8, 0, 0}, {16, 8, 8});
    const int32_t buriedEast = PlaneEntryOf(map, Plane(1, 0, 0, -8));
    const int32_t buriedWest = PlaneEntryOf(map, Plane(-1, 0, 0, 8));
    ASSERT_EQ(map.planes.entries.size(), 8u);  // the two buried planes were there already

    BspNode node;
    const int32_t chosen = ChooseScoredSplitter(map, map.planes, node);
    EXPECT_NE(chosen, NO_ENTRY);
    EXPECT_NE(chosen, buriedEast);
    EXPECT_NE(chosen, buriedWest);

    // Without their outer ends (x = 0 and x = 16) the boxes are open shells,
    // not brushes: every face counts as open, and the buried planes win by
    // the score.
    MapData shells;
    for (const Face& face : map.faces) {
        const Plane& plane = map.planes.entries[static_cast<size_t>(face.plane)].plane;
        if (plane.normal.x == 0.0f || std::fabs(plane.d) == 8.0f) shells.faces.push_back(face);
    }
    ASSERT_EQ(shells.faces.size(), 10u);
    BspNode shellNode;
    const int32_t shellChoice = ChooseScoredSplitter(shells, map.planes, shellNode);
    EXPECT_TRUE(shellChoice == buriedEast || shellChoice == buriedWest) << shellChoice;

    // The whole tree: every plane serves, each face ends in a leaf.
    std::unique_ptr<BspNode> root = BuildTree(map, TreeRule::Scored);
    ASSERT_TRUE(root);
    int faces = 0;
    WalkInOrder(root.get(), [&](BspNode& leaf) { faces += leaf.FaceCount(); });
    EXPECT_EQ(faces, 12);
}

// ---------------------------------------------------------------------------
// Later stages on scored trees

// Tree (either rule), portals and the flood of a map file, as the compile
// runs them.
struct RuledLevel {
    MapData map;
    std::unique_ptr<BspNode> root;
    std::unique_ptr<PortalArray> portals;

    RuledLevel(const std::string& path, TreeRule rule, Vector3 start = START_LOCATION) {
        if (!LoadMap(path, map)) return;
        root = BuildTree(map, rule);
        if (!root) return;
        NumberEntries(map.planes);
        std::vector<Plane> planes;
        FillPlaneArray(planes, map.planes);
        LinkPortals(planes, root.get(), portals);
        SetVisibility(root.get(), start);
    }
    ~RuledLevel() { FreePortals(portals); }
    RuledLevel(const RuledLevel&) = delete;
    RuledLevel& operator=(const RuledLevel&) = delete;

    int ReachedLeaves() const {
        int count = 0;
        WalkInOrder(root.get(), [&](BspNode& node) { count += node.IsLeaf() && node.reached; });
        return count;
    }
    void BuildSets(VisMode mode, int threads = 0) {
        WalkInOrder(root.get(), [](BspNode& node) { node.visibleLeaves.clear(); });
        VisibilityOptions options;
        options.mode = mode;
        options.threads = threads;
        BuildVisibleSets(root.get(), options);
    }
};

struct LevelFile {
    const char* name;
    std::string map;  // text of the map
    std::string rad;  // text of its light table
};

std::vector<LevelFile> Levels() {
    bench::LevelSettings rooms;  // pillars, ramps and lights
    rooms.rows = 2;
    rooms.columns = 3;
    rooms.rotations = true;
    rooms.seed = 4;
    const bench::GeneratedLevel generated = bench::GenerateLevel(rooms);
    return {
        {"three_rooms", test::ReadText(VEXRA_SOURCE_DIR "/examples/three_rooms.map"),
         test::ReadText(VEXRA_SOURCE_DIR "/examples/three_rooms.rad")},
        {"rooms3x2", generated.map, generated.rad},
    };
}

constexpr int SEGMENTS = 8000;

TEST(ScoredTree, GivesSoundBeamSetsAndTheReferenceExactSets) {
    for (const LevelFile& file : Levels()) {
        SCOPED_TRACE(file.name);
        ASSERT_FALSE(file.map.empty());
        const test::TemporaryMap map(file.map, std::string("scored-") + file.name);
        RunOnWorkerThread([&] {
            RuledLevel level(map.path, TreeRule::Scored);
            ASSERT_TRUE(level.root && level.portals);
            // What the rule is for.
            const RuledLevel first(map.path, TreeRule::First);
            EXPECT_LT(level.ReachedLeaves(), first.ReachedLeaves());

            level.BuildSets(VisMode::Beam);
            const test::SamplingReport report = test::CheckSightLines(level.root.get(), SEGMENTS, 23);
            EXPECT_GE(report.valid, SEGMENTS / 10) << report.discarded << " discarded";
            EXPECT_EQ(report.misses, 0) << report.missed.size() << " leaf pairs missed";

            const test::ReferenceSets reference = test::ReferenceVisibleSets(level.root.get());
            ASSERT_GT(reference.size(), 2u);
            for (const int threads : {1, 2}) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                level.BuildSets(VisMode::Exact, threads);
                WalkInOrder(level.root.get(), [&](BspNode& node) {
                    const auto found = reference.find(&node);
                    if (found == reference.end()) {
                        EXPECT_TRUE(node.visibleLeaves.empty());
                    } else {
                        EXPECT_EQ(node.visibleLeaves, found->second);
                    }
                });
            }
        });
    }
}

// A room with a hole in its east wall leaks along reached leaves joined by
// open portals; the sealed room does not.
TEST(ScoredTree, FloodAndLeakReportAsOnAnyTree) {
    RunOnWorkerThread([&] {
        const RuledLevel sealed(test::FixturePath("bsp", "sealed_room.map"), TreeRule::Scored);
        ASSERT_TRUE(sealed.root && sealed.portals);
        EXPECT_GT(sealed.ReachedLeaves(), 0);
        EXPECT_FALSE(FindLeak(sealed.root.get(), START_LOCATION).leaks);

        const RuledLevel open(test::FixturePath("bsp", "room_with_hole.map"), TreeRule::Scored);
        ASSERT_TRUE(open.root && open.portals);
        const LeakReport leak = FindLeak(open.root.get(), START_LOCATION);
        ASSERT_TRUE(leak.leaks);
        ASSERT_GE(leak.chain.size(), 2u);
        EXPECT_EQ(leak.chain.front(), FindStartLeaf(open.root.get(), START_LOCATION));
        for (const BspNode* leaf : leak.chain) EXPECT_TRUE(leaf->reached);
        const WorldBox box = ComputeWorldBox(open.root.get());
        EXPECT_TRUE(box.IsOutside(leak.path.back(), LEAK_BOX_MARGIN));
        EXPECT_EQ(DescribeLeak(leak, open.root.get()).size(), 2u);
    });
}

// Whole compiles with the scored tree, exact and beam sets: one valid file,
// byte for byte, for 1, 2 and 3 threads.
TEST(ScoredTree, CompilesToTheSameValidFileForEveryThreadCount) {
    for (const LevelFile& file : Levels()) {
        test::ScratchFolder folder;
        test::WriteText(folder / "level.map", file.map);
        test::WriteText(folder / "level.rad", file.rad);
        for (const VisMode mode : {VisMode::Exact, VisMode::Beam}) {
            SCOPED_TRACE(std::string(file.name) + (mode == VisMode::Beam ? ", beam" : ", exact"));
            std::vector<uint8_t> expected;
            for (const int threads : {1, 2, 3}) {
                test::RecordingSink sink;
                sink.input = (folder / "level.map").string();
                sink.rad = (folder / "level.rad").string();
                sink.output = (folder / ("out" + std::to_string(threads) + ".vxm")).string();
                CompileSettings settings;
                settings.threads = threads;
                settings.visMode = mode;
                settings.tree = TreeRule::Scored;
                ASSERT_EQ(test::RunCompileJob(sink, settings), CompileOutcome::Finished);
                const CompiledMap compiled = test::ReadValidMap(sink.output);
                EXPECT_GT(compiled.faces.size(), 0u);
                const std::vector<uint8_t> bytes = test::ReadFileBytes(sink.output);
                if (expected.empty()) {
                    expected = bytes;
                } else {
                    EXPECT_TRUE(bytes == expected) << "threads " << threads;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vexra

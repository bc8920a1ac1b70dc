#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/worker_thread.h"
#include "bench/level_generator.h"
#include "bsp/portals.h"
#include "mapinput/map_data.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"
#include "tests/support/hand_built.h"

namespace vexra {
namespace {

using test::AddFace;
using test::BoxSide;
using test::MakePolygon;
using test::RecordingSink;

Portal PortalOf(std::vector<Vector3> vertices) {
    Portal portal;
    portal.polygon = MakePolygon(std::move(vertices));
    return portal;
}

TEST(PortalInsideFace, ToleranceOfThePlaneAndOfEveryEdgeForBothWindings) {
    const Polygon face = MakePolygon({{0, 0, 0}, {0, 4, 0}, {0, 4, 4}, {0, 0, 4}});
    Polygon reversed = face;
    std::reverse(reversed.vertices.begin(), reversed.vertices.end());
    struct Case {
        const char* name;
        float x, yMax;
        bool inside;
    };
    const Case cases[] = {
        {"inside", 0.0f, 3.0f, true},
        {"0.1 beyond an edge", 0.0f, 4.1f, true},
        {"0.3 beyond an edge", 0.0f, 4.3f, false},
        {"0.15 off the plane", 0.15f, 3.0f, true},
        {"0.25 off the plane", 0.25f, 3.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Portal portal = PortalOf({{c.x, 1, 1}, {c.x, c.yMax, 1}, {c.x, c.yMax, 3}, {c.x, 1, 3}});
        EXPECT_EQ(PortalInsideFace(portal, face), c.inside);
        EXPECT_EQ(PortalInsideFace(portal, reversed), c.inside);
    }
    const Portal small = PortalOf({{0, 1, 1}, {0, 2, 1}, {0, 2, 2}});
    EXPECT_FALSE(PortalInsideFace(small, MakePolygon({{0, 0, 0}, {0, 4, 0}})));
    EXPECT_FALSE(PortalInsideFace(small, MakePolygon({{0, 0, 0}, {0, 0, 0.0005f}, {0, 4, 4}, {0, 0, 4}})));
}

// Root x = 0 (the wall face W, facing +x); W is its front leaf. Behind the
// root a node x = -2 whose front leaf holds a face F; its back is empty.
struct TwoLeafTree {
    MapData map;
    std::unique_ptr<BspNode> root;
    BspNode* wallLeaf = nullptr;
    BspNode* backLeaf = nullptr;

    explicit TwoLeafTree(Polygon wall) {
        AddFace(map, BoxSide({-2, -4, -4}, {-2, 4, 4}, 0, true), Plane(1, 0, 0, 2), 1);
        AddFace(map, std::move(wall), Plane(1, 0, 0, 0), 2);
        root = BuildTree(map);
        wallLeaf = root->front.get();
        backLeaf = root->back->front.get();
    }
};

Polygon SmallWall() { return BoxSide({0, -4, -4}, {0, 4, 4}, 0, true); }

TEST(LinkPortals, BothOrientationsOfAnOpeningAreLinkedIntoBothLeavesLastPassFirst) {
    TwoLeafTree tree(SmallWall());
    ASSERT_TRUE(tree.wallLeaf && tree.wallLeaf->IsLeaf() && tree.backLeaf && tree.backLeaf->IsLeaf());
    RecordingSink sink;
    std::unique_ptr<PortalArray> portals;
    // The whole plane x = 0 separates the two leaves: one fragment, the base
    // square, per pass.
    ASSERT_EQ(LinkPortals({Plane(1, 0, 0, 0)}, tree.root.get(), portals), 2);
    ASSERT_TRUE(portals);
    const Portal& stored = (*portals)[0];  // the second pass, the plane as stored
    const Portal& reversed = (*portals)[1];
    EXPECT_EQ(stored.plane.normal.x, 1.0f);
    EXPECT_EQ(reversed.plane.normal.x, -1.0f);
    for (const Portal* portal : {&stored, &reversed}) {
        EXPECT_EQ(portal->leafCount, 2);
        EXPECT_EQ(portal->leaves[0], tree.backLeaf);  // back side searched first
        EXPECT_EQ(portal->leaves[1], tree.wallLeaf);
        EXPECT_FALSE(portal->blocked);
        EXPECT_EQ(portal->polygon.VertexCount(), 4);
    }
    const std::vector<Portal*> expected = {&(*portals)[0], &(*portals)[1]};
    EXPECT_EQ(tree.backLeaf->portals, expected);
    EXPECT_EQ(tree.wallLeaf->portals, expected);
    EXPECT_TRUE(tree.root->portals.empty());

    EXPECT_EQ(sink.stages, (std::vector<std::string>{"     Creating Portals", "     Linking Portals"}));
    EXPECT_EQ(sink.PositionsIn("     Creating Portals"), (std::vector<int32_t>{0, 0, 50}));
    EXPECT_EQ(sink.PositionsIn("     Linking Portals"), (std::vector<int32_t>{0, 0, 25, 50, 75}));

    FreePortals(portals);
    EXPECT_EQ(portals, nullptr);
    EXPECT_EQ(tree.backLeaf->portals, (std::vector<Portal*>{nullptr, nullptr}));
    EXPECT_EQ(tree.wallLeaf->portals, (std::vector<Portal*>{nullptr, nullptr}));
    FreePortals(portals);
}

TEST(LinkPortals, AWallOverTheOpeningDropsThePortal) {
    // The wall face is as large as the fragment: the fragment lies inside a
    // face of the wall's leaf, which is therefore not linked.
    Plane wallPlane(1, 0, 0, 0);
    Polygon wall;
    MakeBasePolygon(BASE_POLYGON_HALF_SIZE, wallPlane, wall);
    TwoLeafTree tree(wall);

    Portal covered = PortalOf({{0, -1, -1}, {0, 1, -1}, {0, 1, 1}});
    AssignPortalToLeaves(tree.root.get(), covered);
    EXPECT_EQ(covered.leafCount, 1);
    EXPECT_EQ(covered.leaves[0], tree.backLeaf);
    EXPECT_TRUE(covered.blocked);

    std::unique_ptr<PortalArray> portals;
    EXPECT_EQ(LinkPortals({wallPlane}, tree.root.get(), portals), 0);
    ASSERT_TRUE(portals);  // present although empty
    EXPECT_TRUE(tree.wallLeaf->portals.empty());
    EXPECT_TRUE(tree.backLeaf->portals.empty());
}

TEST(LinkPortals, NearlyIdenticalPlanesGiveCopiesThatAreBlockedAndUnlinked) {
    TwoLeafTree tree(SmallWall());
    RecordingSink sink;
    std::unique_ptr<PortalArray> portals;
    // x = 0.1 lies within the band of the root's plane: the same opening
    // again. Array: x = 0.1 stored, reversed, then x = 0 stored, reversed.
    ASSERT_EQ(LinkPortals({Plane(1, 0, 0, 0), Plane(1, 0, 0, -0.1f)}, tree.root.get(), portals), 4);
    const PortalArray& a = *portals;
    EXPECT_EQ(a[0].plane.d, -0.1f);
    EXPECT_EQ(a[3].plane.normal.x, -1.0f);
    const std::vector<Portal*> firstTwo = {&(*portals)[0], &(*portals)[1]};
    EXPECT_EQ(tree.backLeaf->portals, firstTwo);
    EXPECT_EQ(tree.wallLeaf->portals, firstTwo);
    EXPECT_FALSE(a[0].blocked);
    EXPECT_FALSE(a[1].blocked);
    EXPECT_TRUE(a[2].blocked);
    EXPECT_TRUE(a[3].blocked);
    EXPECT_EQ(sink.PositionsIn("     Creating Portals"), (std::vector<int32_t>{0, 0, 25, 50, 75}));
    EXPECT_EQ(sink.PositionsIn("     Linking Portals"),
              (std::vector<int32_t>{0, 0, 12, 25, 37, 50, 62, 75, 87}));
    FreePortals(portals);
}

TEST(LinkPortals, NoPlaneGivesNoArrayAndASingleLeafGivesAnEmptyOne) {
    RecordingSink sink;
    MapData set;
    AddFace(set, SmallWall(), Plane(1, 0, 0, 0));
    set.faces.front().plane = NO_ENTRY;
    set.isLeafSet = true;
    std::unique_ptr<BspNode> leaf = BuildTree(set);
    ASSERT_TRUE(leaf && leaf->IsLeaf());

    std::unique_ptr<PortalArray> portals;
    EXPECT_EQ(LinkPortals({}, leaf.get(), portals), 0);
    EXPECT_EQ(portals, nullptr);
    EXPECT_EQ(sink.stages, (std::vector<std::string>{"     Creating Portals", "     Linking Portals"}));

    // Every fragment reaches the one leaf only.
    EXPECT_EQ(LinkPortals({Plane(1, 0, 0, 0), Plane(0, 1, 0, 3)}, leaf.get(), portals), 0);
    ASSERT_TRUE(portals);
    EXPECT_TRUE(portals->empty());
    EXPECT_TRUE(leaf->portals.empty());
}

TEST(ClipPolygonsThroughTree, FragmentsComeFrontFirstAndPassEmptySidesUnchanged) {
    // List W0 (x = 0), W5 (x = 5), floor piece FL (y = 0, x in [-4, -1]).
    // Root x = 0; its front is node x = 5 with leaves {W5} and {W0}; its
    // back is node y = 0 with front leaf {FL} and an empty back side.
    MapData map;
    AddFace(map, BoxSide({-4, 0, -4}, {-1, 0, 4}, 1, true), Plane(0, 1, 0, 0), 1);
    AddFace(map, BoxSide({5, -4, -4}, {5, 4, 4}, 0, true), Plane(1, 0, 0, -5), 2);
    AddFace(map, BoxSide({0, -4, -4}, {0, 4, 4}, 0, true), Plane(1, 0, 0, 0), 3);
    std::unique_ptr<BspNode> root = BuildTree(map);
    ASSERT_TRUE(root && root->front && root->back);
    ASSERT_EQ(root->back->back, nullptr);

    // A square in z = 0 over x, y in [-10, 10]: cut at x = 0, then at x = 5
    // in front and at y = 0 behind. The part behind y = 0 meets the empty
    // side and comes back as it is; assignment, not clipping, drops it.
    std::vector<Polygon> list;
    list.push_back(BoxSide({-10, -10, 0}, {10, 10, 0}, 2, true));
    const std::vector<Polygon> fragments = ClipPolygonsThroughTree(std::move(list), root.get());
    ASSERT_EQ(fragments.size(), 4u);
    struct Range {
        float xMin, xMax, yMin, yMax;
    };
    const Range expected[] = {{5, 10, -10, 10}, {0, 5, -10, 10}, {-10, 0, 0, 10}, {-10, 0, -10, 0}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        for (const Vector3& v : fragments[i].vertices) {
            EXPECT_GE(v.x, expected[i].xMin);
            EXPECT_LE(v.x, expected[i].xMax);
            EXPECT_GE(v.y, expected[i].yMin);
            EXPECT_LE(v.y, expected[i].yMax);
        }
    }
    Portal lost;
    lost.polygon = fragments[3];
    AssignPortalToLeaves(root.get(), lost);
    EXPECT_EQ(lost.leafCount, 0);
}

// Every plane cut and assigned on its own, one pass after the other, by the
// plain clip and walk: what CreatePortals must give, portal for portal.
std::vector<Portal> PortalsOneByOne(const std::vector<Plane>& planes, BspNode* root) {
    std::vector<std::vector<Portal>> passes;
    for (size_t i = 0; i < 2 * planes.size(); ++i) {
        const Plane plane = i % 2 == 0 ? Reversed(planes[i / 2]) : planes[i / 2];
        std::vector<Portal> kept;
        for (Portal& portal : PortalsOnPlane(plane, root)) {
            AssignPortalToLeaves(root, portal);
            if (portal.leafCount == 2) kept.push_back(std::move(portal));
        }
        passes.push_back(std::move(kept));
    }
    std::vector<Portal> all;
    for (auto pass = passes.rbegin(); pass != passes.rend(); ++pass) {
        for (Portal& portal : *pass) all.push_back(std::move(portal));
    }
    return all;
}

bool SameBits(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// The passes skip the walk of most pieces and cut the tree in their own
// way; on levels with slanted cuts, nearly coinciding planes and thin
// leaves, where pieces of one plane lie within the band of another, they
// must still give every portal bit for bit, in the same order.
TEST(CreatePortals, GivesWhatEachPlaneCutAndAssignedAloneGives) {
    struct Level {
        const char* name;
        std::string text;
    };
    bench::LevelSettings rotated;
    rotated.rows = 2;
    rotated.columns = 3;
    rotated.rotations = true;
    rotated.seed = 5;
    const Level levels[] = {
        {"thin slanted boxes", test::ReadText(test::FixturePath("bsp", "thin_slanted_boxes.map"))},
        {"rooms with pillars and ramps", bench::GenerateLevel(rotated).map},
        {"staggered corridor", test::ReadText(test::FixturePath("bsp", "corridor_staggered.map"))},
    };
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        ASSERT_FALSE(level.text.empty());
        test::TemporaryMap file(level.text, "portals");
        RunOnWorkerThread([&] {
            MapData map;
            ASSERT_TRUE(LoadMap(file.path, map));
            std::unique_ptr<BspNode> root = BuildTree(map);
            ASSERT_TRUE(root);
            NumberEntries(map.planes);
            std::vector<Plane> planes;
            FillPlaneArray(planes, map.planes);

            const std::vector<Portal> expected = PortalsOneByOne(planes, root.get());
            RecordingSink sink;
            for (const int threads : {1, 2}) {
                SCOPED_TRACE(threads);
                const std::unique_ptr<PortalArray> portals = CreatePortals(planes, root.get(), threads);
                ASSERT_TRUE(portals);
                ASSERT_EQ(portals->size(), expected.size());
                for (size_t i = 0; i < expected.size(); ++i) {
                    const Portal& a = (*portals)[i];
                    const Portal& b = expected[i];
                    SCOPED_TRACE(i);
                    ASSERT_TRUE(SameBits(&a.plane, &b.plane, sizeof(Plane)));
                    ASSERT_EQ(a.polygon.VertexCount(), b.polygon.VertexCount());
                    ASSERT_TRUE(SameBits(a.polygon.vertices.data(), b.polygon.vertices.data(),
                                         sizeof(Vector3) * b.polygon.vertices.size()));
                    ASSERT_EQ(a.leaves[0], b.leaves[0]);
                    ASSERT_EQ(a.leaves[1], b.leaves[1]);
                    ASSERT_EQ(a.blocked, b.blocked);
                }
            }
        });
    }
}

}  // namespace
}  // namespace vexra

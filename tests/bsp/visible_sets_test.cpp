#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "base/worker_thread.h"
#include "bsp/leaf_visibility.h"
#include "bsp/exact_visibility.h"
#include "bsp/visible_sets.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/hand_built.h"

namespace vexra {
namespace {

using test::BoxSide;
using test::MakePolygon;
using test::RecordingSink;

TEST(LeafSet, KeepsEachKeyOnceAndFlattensNodeSmallerGreater) {
    BspNode leaves[6];
    LeafSet set;
    const int keys[] = {5, 3, 8, 4, 9};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(set.Insert(&leaves[i], keys[i]));
    EXPECT_FALSE(set.Insert(&leaves[5], 3));
    EXPECT_EQ(set.Size(), 5);
    EXPECT_EQ(set.Flatten(),
              (std::vector<BspNode*>{&leaves[0], &leaves[1], &leaves[3], &leaves[2], &leaves[4]}));
    EXPECT_TRUE(LeafSet{}.Flatten().empty());
}

Portal BasePortal(float halfSize, Plane plane) {
    Portal portal;
    MakeBasePolygon(halfSize, plane, portal.polygon);
    portal.plane = plane;
    return portal;
}

TEST(BuildSeparators, TwoFacingSquaresGiveTwelvePlanesThatNarrowAFarSquare) {
    const Portal a = BasePortal(1, Plane(-1, 0, 0, 0));
    const Portal b = BasePortal(1, Plane(-1, 0, 0, 4));
    SightWindow window;
    ASSERT_TRUE(BuildSeparators(window, a, b));
    ASSERT_EQ(window.clipPlanes.size(), 12u);
    const float r5 = 1.0f / std::sqrt(5.0f);
    const Vector3 normals[] = {{r5, 0, 2 * r5}, {r5, 0, -2 * r5}, {r5, 2 * r5, 0}, {r5, -2 * r5, 0}};
    for (const Vector3& n : normals) {
        int count = 0;
        for (const Plane& p : window.clipPlanes) {
            if (std::abs(p.normal.x - n.x) < 1e-5f && std::abs(p.normal.y - n.y) < 1e-5f &&
                std::abs(p.normal.z - n.z) < 1e-5f) {
                ++count;
                EXPECT_NEAR(p.d, -2 * r5, 1e-5f);
            }
        }
        EXPECT_EQ(count, 3);
    }
    EXPECT_EQ(window.source.polygon.VertexCount(), 4);
    EXPECT_EQ(window.pass.plane.d, 4.0f);

    Portal clipped;
    ASSERT_TRUE(ClipByWindow(BasePortal(10, Plane(-1, 0, 0, 8)), window, true, clipped));
    ASSERT_EQ(clipped.polygon.VertexCount(), 4);
    for (const Vector3& v : clipped.polygon.vertices) {
        EXPECT_FLOAT_EQ(v.x, 8.0f);
        EXPECT_NEAR(std::abs(v.y), 3.0f, 1e-4f);
        EXPECT_NEAR(std::abs(v.z), 3.0f, 1e-4f);
    }

    // Portals that do not face each other, or a blocked one, give nothing.
    EXPECT_FALSE(BuildSeparators(window, b, a));
    Portal blocked = b;
    blocked.blocked = true;
    EXPECT_FALSE(BuildSeparators(window, a, blocked));
}

// Four slab leaves along x: leaf k spans x in [10k, 10k + 10], with a floor
// face at y = -20. Openings at x = 10, 20, 30, each a 2 x 2 square at the
// given height, cut as two portals of opposite planes linked into both
// leaves (as linking leaves them). The leaves hang in a small tree so that
// the search keys come from a real in-order walk: L0, N10, L1, N20, L2, N30,
// L3.
struct Corridor {
    std::unique_ptr<BspNode> root;
    BspNode* leaf[4] = {};
    std::vector<std::unique_ptr<Portal>> portals;

    explicit Corridor(const float (&openingY)[3]) {
        auto slab = [this](int k) {
            auto node = std::make_unique<BspNode>();
            const float x0 = 10.0f * static_cast<float>(k);
            node->faces.push_back(BoxSide({x0, -20, -20}, {x0 + 10, -20, 20}, 1, true));
            node->reached = true;
            leaf[k] = node.get();
            return node;
        };
        auto split = [](float x, std::unique_ptr<BspNode> back, std::unique_ptr<BspNode> front) {
            auto node = std::make_unique<BspNode>();
            node->plane = Plane(1, 0, 0, -x);
            back->parent = node.get();
            front->parent = node.get();
            node->back = std::move(back);
            node->front = std::move(front);
            return node;
        };
        root = split(20, split(10, slab(0), slab(1)), split(30, slab(2), slab(3)));
        for (int k = 0; k < 3; ++k) {
            const float x = 10.0f * static_cast<float>(k + 1);
            const float y = openingY[k];
            for (bool positive : {true, false}) {
                auto portal = std::make_unique<Portal>();
                portal->plane = positive ? Plane(1, 0, 0, -x) : Plane(-1, 0, 0, x);
                portal->polygon = BoxSide({x, y, -1}, {x, y + 2, 1}, 0, positive);
                portal->leaves[0] = leaf[k];
                portal->leaves[1] = leaf[k + 1];
                portal->leafCount = 2;
                leaf[k]->portals.push_back(portal.get());
                leaf[k + 1]->portals.push_back(portal.get());
                portals.push_back(std::move(portal));
            }
        }
    }

    std::vector<BspNode*> Set(int k) const { return leaf[k]->visibleLeaves; }
    std::vector<BspNode*> Leaves(std::initializer_list<int> ks) const {
        std::vector<BspNode*> result;
        for (int k : ks) result.push_back(leaf[k]);
        return result;
    }
};

TEST(BuildVisibleSets, ALeafBeyondOpeningsNoSightLinePassesIsLeftOut) {
    // Staggered: lines through the opening at x = 10 (y in [8, 10]) and the
    // one at x = 20 (y in [0, 2]) reach x = 30 at y = 2 * y20 - y10, within
    // [-10, -4]; the opening at x = 30 is at y in [8, 10]. So nothing of L3 is
    // seen from L0 (and nothing of L0 from L3); the middle leaves see every
    // leaf, since one opening pair always has a sight line.
    Corridor staggered({8, 0, 8});
    RecordingSink sink;
    sink.SetStep(25.0f);
    BuildVisibleSets(staggered.root.get());
    // Sets flattened in key order by their search tree: the source first.
    EXPECT_EQ(staggered.Set(0), staggered.Leaves({0, 1, 2}));
    EXPECT_EQ(staggered.Set(1), staggered.Leaves({1, 0, 2, 3}));
    EXPECT_EQ(staggered.Set(2), staggered.Leaves({2, 1, 0, 3}));
    EXPECT_EQ(staggered.Set(3), staggered.Leaves({3, 2, 1}));
    EXPECT_EQ(sink.positions.back(), 100);
    EXPECT_EQ(sink.positions.size(), 4u);  // one step per reached leaf

    // Aligned openings: the axis of the corridor passes through all three.
    Corridor aligned({0, 0, 0});
    BuildVisibleSets(aligned.root.get());
    EXPECT_EQ(aligned.Set(0), aligned.Leaves({0, 1, 2, 3}));
    EXPECT_EQ(aligned.Set(3), aligned.Leaves({3, 2, 1, 0}));
    for (BspNode* leaf : aligned.leaf) EXPECT_FALSE(leaf->onPath);

    // A blocked opening is never passed.
    Corridor shut({0, 0, 0});
    shut.portals[2]->blocked = true;
    shut.portals[3]->blocked = true;
    BuildVisibleSets(shut.root.get());
    EXPECT_EQ(shut.Set(0), shut.Leaves({0, 1}));
    EXPECT_EQ(shut.Set(3), shut.Leaves({3, 2}));
}

TEST(ComputeLeafVisibility, ALeafWithoutPortalsHasNoSetAndOneWithUnusablePortalsOnlyItself) {
    Corridor corridor({0, 0, 0});
    BspNode& first = *corridor.leaf[0];
    // Only portals facing away from the leaf's faces: no chain starts.
    first.portals = {corridor.portals[0].get()};  // plane x = 10 facing +x, away from L0
    ComputeLeafVisibility(first);
    EXPECT_EQ(first.visibleLeaves, (std::vector<BspNode*>{&first}));
    first.portals.clear();
    first.visibleLeaves.clear();
    ComputeLeafVisibility(first);
    EXPECT_TRUE(first.visibleLeaves.empty());
}

// Two rooms, inside y, z in [-32, 32], x in [-32, 32] and [40, 104], joined
// through the 8-thick wall at x in [32, 40] by a doorway y in [-32, 0],
// z in [-8, 8].
std::vector<test::Box> TwoRooms(bool doorway) {
    std::vector<test::Box> boxes = test::RoomWalls({-32, -32, -32}, {104, 32, 32}, 8);
    // The middle wall beside the doorway.
    boxes.push_back({{32, -32, -32}, {40, 32, -8}});
    boxes.push_back({{32, -32, 8}, {40, 32, 32}});
    boxes.push_back(doorway ? test::Box{{32, 0, -8}, {40, 32, 8}} : test::Box{{32, -32, -8}, {40, 32, 8}});
    return boxes;
}

TEST(BuildVisibleSets, TwoRoomsJoinedByADoorwaySeeEachOther) {
    RunOnWorkerThread([] {
        for (bool doorway : {true, false}) {
            SCOPED_TRACE(doorway ? "doorway" : "solid wall");
            MapData map = test::MapOfBoxes(TwoRooms(doorway));
            std::unique_ptr<BspNode> root = BuildTree(map);
            ASSERT_TRUE(root);
            std::unique_ptr<PortalArray> portals;
            RecordingSink sink;
            LinkPortals(test::PlaneArray(map), root.get(), portals);
            SetVisibility(root.get(), START_LOCATION);

            // Both orientations of every opening, each linked into both of
            // its leaves; blocked copies in neither.
            for (const Portal& portal : *portals) {
                ASSERT_EQ(portal.leafCount, 2);
                for (const BspNode* leaf : portal.leaves) {
                    const bool linked =
                        std::count(leaf->portals.begin(), leaf->portals.end(), &portal) == 1;
                    EXPECT_EQ(linked, !portal.blocked);
                }
                if (portal.blocked) continue;
                const bool partner = std::any_of(portals->begin(), portals->end(), [&](const Portal& p) {
                    return !p.blocked && Equals(p.plane.normal, Negate(portal.plane.normal)) &&
                           NearlyEqual(p.plane.d, -portal.plane.d, PLANE_EPSILON) &&
                           ((p.leaves[0] == portal.leaves[0] && p.leaves[1] == portal.leaves[1]) ||
                            (p.leaves[0] == portal.leaves[1] && p.leaves[1] == portal.leaves[0]));
                });
                EXPECT_TRUE(partner);
            }

            sink.AddStage("<Portal Visibility Skeleton>");
            BuildVisibleSets(root.get());
            FreePortals(portals);

            BspNode* roomA = FindStartLeaf(root.get(), {0, -16, 0});
            BspNode* roomB = FindStartLeaf(root.get(), {72, -16, 0});
            ASSERT_TRUE(roomA->IsLeaf() && roomB->IsLeaf());
            EXPECT_TRUE(roomA->reached);
            EXPECT_EQ(roomB->reached, doorway);
            auto sees = [](const BspNode* from, const BspNode* to) {
                return std::find(from->visibleLeaves.begin(), from->visibleLeaves.end(), to) !=
                       from->visibleLeaves.end();
            };
            if (doorway) {
                EXPECT_TRUE(sees(roomA, roomB));
                EXPECT_TRUE(sees(roomB, roomA));
            } else {
                EXPECT_FALSE(sees(roomA, roomB));
            }
            // Every set holds its own leaf once and only reached leaves.
            int reached = 0;
            WalkInOrder(root.get(), [&](BspNode& node) {
                if (!node.IsLeaf() || !node.reached) {
                    EXPECT_TRUE(node.visibleLeaves.empty());
                    return;
                }
                ++reached;
                std::vector<BspNode*> set = node.visibleLeaves;
                EXPECT_EQ(std::count(set.begin(), set.end(), &node), 1);
                std::sort(set.begin(), set.end());
                EXPECT_EQ(std::adjacent_find(set.begin(), set.end()), set.end());
                for (const BspNode* other : set) EXPECT_TRUE(other->reached);
            });
            EXPECT_EQ(sink.PositionsIn("<Portal Visibility Skeleton>").size(),
                      static_cast<size_t>(reached) + 1);
        }
    });
}

}  // namespace
}  // namespace vexra

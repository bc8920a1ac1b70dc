/*
 * Checks where a start point lands in the tree and which leaves the flood marks from there, first
 * on nodes and portal links built by hand, then on box maps taken through BuildTree and
 * LinkPortals. FloodReached needs just linked leaves, while SetVisibility also needs the tree,
 * since it looks up its start node itself. A RecordingSink created right before the call under
 * test records the progress, so steps can be compared with marked nodes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bsp/leaf_visibility.h"
#include "bsp/portals.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/hand_built.h"

namespace vexra {
namespace {

using test::Box;
using test::MakePolygon;
using test::RecordingSink;

std::unique_ptr<BspNode> LeafWithAFace() {
    auto leaf = std::make_unique<BspNode>();
    leaf->faces.push_back(MakePolygon({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
    return leaf;
}

TEST(FindStartLeaf, PointsInTheBandGoFrontAndEmptySidesStopAtTheNode) {
    BspNode root;
    root.plane = Plane(1, 0, 0, 0);
    root.front = LeafWithAFace();
    root.back = LeafWithAFace();
    struct Case {
        float x;
        bool front;
    };
    // x = 0 lies on the plane and x = -0.1 slightly behind it, yet both go to the front; x = -0.2
    // already goes to the back.
    for (const Case c : {Case{5, true}, Case{0, true}, Case{-0.1f, true}, Case{-0.2f, false},
                         Case{-0.3f, false}}) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(FindStartLeaf(&root, {c.x, 0, 0}), c.front ? root.front.get() : root.back.get());
    }
    // With no back child the descent for x = -1 returns the node it stopped at, so a caller can
    // get an inner node instead of a leaf. A null tree gives null.
    root.back.reset();
    EXPECT_EQ(FindStartLeaf(&root, {-1, 0, 0}), &root);
    EXPECT_EQ(FindStartLeaf(nullptr, {0, 0, 0}), nullptr);
}

// Leaves joined by hand-made portals (the flood reads only the links).
struct PortalGraph {
    std::vector<std::unique_ptr<BspNode>> leaves;
    // Owns the portals, while the leaves hold raw pointers to them. Each portal is its own
    // allocation, so those pointers and the reference from Join stay valid while this vector
    // grows.
    std::vector<std::unique_ptr<Portal>> portals;

    explicit PortalGraph(int count) {
        for (int i = 0; i < count; ++i) leaves.push_back(LeafWithAFace());
    }
    BspNode* operator[](int i) { return leaves[static_cast<size_t>(i)].get(); }
    Portal& Join(int a, int b, bool blocked = false) {
        auto portal = std::make_unique<Portal>();
        portal->leaves[0] = (*this)[a];
        portal->leaves[1] = (*this)[b];
        portal->leafCount = 2;
        portal->blocked = blocked;
        (*this)[a]->portals.push_back(portal.get());
        (*this)[b]->portals.push_back(portal.get());
        portals.push_back(std::move(portal));
        return *portals.back();
    }
};

TEST(FloodReached, MarksDepthFirstWithOneStepEachAndNeverCrossesABlockedPortal) {
    // S(0) - A(1) - C(3); S - B(2) =blocked= D(4). Depth first from S marks
    // S, A, C, then B; D is only behind the blocked portal.
    PortalGraph graph(5);
    graph.Join(0, 1);
    graph.Join(0, 2);
    graph.Join(1, 3);
    graph.Join(2, 4, true);

    RecordingSink sink;
    sink.SetStep(10.0f);
    std::vector<int> order;
    sink.onShow = [&] {
        // Each Step shows before its node is marked: the newest mark so far
        // belongs to the previous step.
        for (int i = 0; i < 5; ++i) {
            if (graph[i]->reached && std::find(order.begin(), order.end(), i) == order.end()) {
                order.push_back(i);
            }
        }
    };
    FloodReached(graph[0]);
    // The last leaf is marked after the last step has shown, so one more poll by hand is needed to
    // pick up B.
    sink.onShow();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 2}));
    EXPECT_FALSE(graph[4]->reached);
    // Four marked leaves at a step of 10 end at 40. No stage is started here, so no reset to 0 is
    // recorded as it is for SetVisibility.
    EXPECT_EQ(sink.positions.size(), 4u);
    EXPECT_EQ(sink.positions.back(), 40);
}

TEST(FloodReached, ALongChainOfLeavesNeedsNoDeepStack) {
    constexpr int kLeaves = 20000;
    PortalGraph graph(kLeaves);
    for (int i = 0; i + 1 < kLeaves; ++i) graph.Join(i, i + 1);
    // A flood that called itself once per leaf would be 20000 calls deep at the end of this chain.
    // The graph is built outside, so just the flood has to fit the small stack.
    ASSERT_TRUE(test::RunOnSmallStack([&] { FloodReached(graph[0]); }));
    for (int i = 0; i < kLeaves; ++i) ASSERT_TRUE(graph[i]->reached) << i;
}

// A sealed room, inside x, y, z in [-32, 32], walls 8 thick that only touch.
std::vector<Box> SealedRoom() { return test::RoomWalls({-32, -32, -32}, {32, 32, 32}, 8); }

// A leaf of the room's inside holds only faces on the inside surface.
bool InsideRoom(const BspNode& leaf) {
    // One vertex beyond 32 is enough to reject, as the outer wall faces lie at 40. A leaf without
    // faces would count as inside.
    for (const Polygon& face : leaf.faces) {
        for (const Vector3& v : face.vertices) {
            if (std::abs(v.x) > 32.0f || std::abs(v.y) > 32.0f || std::abs(v.z) > 32.0f) return false;
        }
    }
    return true;
}

TEST(SetVisibility, FloodsTheInsideOfASealedRoomOrItsOutsideButNeverBoth) {
    struct Case {
        const char* name;
        Vector3 start;
        bool inside;
    };
    for (const Case c : {Case{"from the origin", START_LOCATION, true},
                         Case{"from outside", {100, 0, 0}, false}}) {
        SCOPED_TRACE(c.name);
        MapData map = test::MapOfBoxes(SealedRoom());
        std::unique_ptr<BspNode> root = BuildTree(map);
        std::unique_ptr<PortalArray> portals;
        LinkPortals(test::PlaneArray(map), root.get(), portals);

        RecordingSink sink;
        sink.SetStep(1.0f);
        SetVisibility(root.get(), c.start);
        EXPECT_EQ(sink.stages, (std::vector<std::string>{"     Setting Visibility"}));

        int marked = 0, insideLeaves = 0, insideReached = 0, outsideReached = 0;
        WalkInOrder(root.get(), [&](BspNode& node) {
            if (node.reached) ++marked;
            if (!node.IsLeaf()) {
                EXPECT_FALSE(node.reached);
                return;
            }
            const bool inside = InsideRoom(node);
            insideLeaves += inside;
            if (node.reached) ++(inside ? insideReached : outsideReached);
        });
        EXPECT_EQ(insideLeaves, 1);  // no plane of the walls cuts the room
        if (c.inside) {
            EXPECT_EQ(insideReached, 1);
            EXPECT_EQ(outsideReached, 0);
        } else {
            EXPECT_EQ(insideReached, 0);
            EXPECT_GT(outsideReached, 0);
        }
        // One step per marked node, after the stage's reset to 0.
        EXPECT_EQ(sink.positions.size(), static_cast<size_t>(marked) + 1);
        EXPECT_EQ(sink.positions.back(), marked);
        // This also nulls the portal pointers held by the leaves, so it has to run while the tree
        // still exists.
        FreePortals(portals);
    }
}

TEST(SetVisibility, FromInsideABrushOnlyTheNodeWithTheEmptySideIsMarked) {
    MapData map = test::MapOfBoxes({{{-16, -16, -16}, {16, 16, 16}}});
    std::unique_ptr<BspNode> root = BuildTree(map);
    std::unique_ptr<PortalArray> portals;
    LinkPortals(test::PlaneArray(map), root.get(), portals);
    RecordingSink sink;
    sink.SetStep(5.0f);
    // The origin is behind all six sides of the box, so the descent ends at the node whose back
    // side is empty. That node is marked, and with no portals to follow the flood ends after one
    // step of 5.
    SetVisibility(root.get(), START_LOCATION);
    int nodes = 0, leaves = 0;
    WalkInOrder(root.get(), [&](BspNode& node) {
        if (node.reached) ++(node.IsLeaf() ? leaves : nodes);
    });
    EXPECT_EQ(nodes, 1);
    EXPECT_EQ(leaves, 0);
    EXPECT_EQ(sink.positions.back(), 5);

    // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
    // exception and can check its type.
    EXPECT_THROW(
        {
            try {
                SetVisibility(nullptr, START_LOCATION);
            } catch (const CError& error) {
                EXPECT_EQ(error.Message(), "Start location is not in the tree.");
                throw;
            }
        },
        CError);
    FreePortals(portals);
}

}  // namespace
}  // namespace vexra

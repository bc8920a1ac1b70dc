#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsp/bsp_tree.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/hand_built.h"

namespace vexra {
namespace {

using test::AddBox;
using test::AddFace;
using test::BoxSide;
using test::MakePolygon;
using test::PlaneEntryOf;

// A square of half-size 4 in the plane x = `x`, facing +x or -x.
Polygon SquareAtX(float x, bool facingPositive) {
    return BoxSide({x, -4, -4}, {x, 4, 4}, 0, facingPositive);
}

struct PartitionCase {
    const char* name;
    Plane splitter;
    Polygon face;
    Plane facePlane;
    int frontCount;
    int backCount;
    bool keepsReference;  // the pieces still refer to the face's plane
};

TEST(PartitionFaces, SortsEachFaceByItsPositionAndOwnPlaneConstant) {
    const Plane atEight(1, 0, 0, -8);
    const Plane throughOrigin(1, 0, 0, 0);
    const std::vector<PartitionCase> cases = {
        {"in front", atEight, SquareAtX(12, true), Plane(1, 0, 0, -12), 1, 0, true},
        {"behind", atEight, SquareAtX(4, true), Plane(1, 0, 0, -4), 0, 1, true},
        {"coplanar, same entry", atEight, SquareAtX(8, true), atEight, 1, 0, false},
        {"coplanar, reversed", atEight, SquareAtX(8, false), Plane(-1, 0, 0, 8), 0, 1, true},
        {"within the band, other entry", atEight, SquareAtX(8.15f, true), Plane(1, 0, 0, -8.15f), 1, 0,
         true},
        {"reversed through the origin", throughOrigin, SquareAtX(0, false), Plane(-1, 0, 0, 0), 1, 0,
         true},
        {"straddling", atEight, BoxSide({4, -4, 0}, {12, 4, 0}, 2, true), Plane(0, 0, 1, 0), 1, 1, true},
        {"empty polygon", atEight, Polygon{}, Plane(0, 1, 0, 0), 0, 0, true},
        {"coplanar, collinear start", atEight, MakePolygon({{8, 0, 0}, {8, 1, 0}, {8, 2, 0}, {8, 2, 2}}),
         Plane(1, 0, 0, -8.5f), 0, 1, true},
    };
    for (const PartitionCase& c : cases) {
        SCOPED_TRACE(c.name);
        MapData set;
        const int32_t splitter = PlaneEntryOf(set, c.splitter);
        AddFace(set, c.face, c.facePlane, 5);
        set.faces.front().texInfo = 6;
        set.faces.front().polygon.texInfoIndex = 9;
        const int32_t facePlane = set.faces.front().plane;

        BspNode node;
        node.plane = c.splitter;
        MapData front, back;
        ASSERT_TRUE(PartitionFaces(node, splitter, set, front, back));
        ASSERT_EQ(front.FaceCount(), c.frontCount);
        ASSERT_EQ(back.FaceCount(), c.backCount);
        for (const MapData* child : {&front, &back}) {
            for (const Face& face : child->faces) {
                EXPECT_GT(face.polygon.VertexCount(), 2);
                EXPECT_EQ(face.plane, c.keepsReference ? facePlane : NO_ENTRY);
                EXPECT_EQ(child->isLeafSet, !c.keepsReference);
                EXPECT_EQ(face.texture, 5);
                EXPECT_EQ(face.texInfo, 6);
                EXPECT_EQ(face.polygon.textureIndex, 5);
                EXPECT_EQ(face.polygon.texInfoIndex, 9);
            }
        }
        // The splitter's entry never survives into a child set.
        EXPECT_NE(facePlane == splitter, c.keepsReference);
    }
}

TEST(PartitionFaces, ChildSetsListFacesInReverseProcessingOrder) {
    MapData set;
    const Plane splitter(1, 0, 0, -100);
    const int32_t entry = PlaneEntryOf(set, splitter);
    // Read as F4, F3, F2, F1, so the list from the head is F1, F2, F3, F4.
    AddFace(set, SquareAtX(200, true), Plane(1, 0, 0, -200), 4);
    AddFace(set, SquareAtX(3, true), Plane(1, 0, 0, -3), 3);
    AddFace(set, SquareAtX(2, true), Plane(1, 0, 0, -2), 2);
    AddFace(set, SquareAtX(1, true), Plane(1, 0, 0, -1), 1);

    BspNode node;
    node.plane = splitter;
    MapData front, back;
    ASSERT_TRUE(PartitionFaces(node, entry, set, front, back));
    std::vector<int32_t> backOrder;
    for (const Face& face : back.faces) backOrder.push_back(face.texture);
    EXPECT_EQ(backOrder, (std::vector<int32_t>{3, 2, 1}));
    ASSERT_EQ(front.FaceCount(), 1);
    EXPECT_EQ(front.faces.front().texture, 4);
    EXPECT_FALSE(PartitionFaces(node, NO_ENTRY, set, front, back));
}

// "L" or "N" and the axis of the face normal or the splitter normal.
std::string Describe(const BspNode& node) {
    Vector3 n = node.plane.normal;
    if (node.IsLeaf()) {
        const std::vector<Vector3>& v = node.faces.front().vertices;
        n = Plane::FromPoints(v[0], v[1], v[2]).normal;
    }
    std::string axis = n.x > 0.5f ? "+x" : n.x < -0.5f ? "-x" : n.y > 0.5f ? "+y"
                     : n.y < -0.5f ? "-y" : n.z > 0.5f ? "+z" : n.z < -0.5f ? "-z" : "?";
    return (node.IsLeaf() ? "L" : "N") + axis;
}

void ExpectParentsConsistent(BspNode* root) {
    ASSERT_EQ(root->parent, nullptr);
    WalkPreOrder(root, [](BspNode& node) {
        if (node.front) {
            EXPECT_EQ(node.front->parent, &node);
        }
        if (node.back) {
            EXPECT_EQ(node.back->parent, &node);
        }
    });
}

TEST(BuildTree, BoxBrushIsAChainOfSplittersEachWithItsFaceAsFrontLeaf) {
    // Sides read -x, +x, -y, +y, -z, +z: the list is +z, -z, +y, -y, +x, -x.
    // Each splitter sends its own face to the front and every other face,
    // whose edge on the splitter lies in the band, whole to the back, in
    // reverse order: so the splitters come as +z, -x, -z, +x, +y, -y, and
    // the box's inside is the last splitter's missing back child.
    MapData map;
    AddBox(map, {-16, -16, -16}, {16, 16, 16});
    std::unique_ptr<BspNode> root = BuildTree(map);
    ASSERT_TRUE(root);

    std::vector<std::string> splitters;
    BspNode* node = root.get();
    BspNode* last = nullptr;
    for (; node; node = node->back.get()) {
        ASSERT_FALSE(node->IsLeaf());
        ASSERT_TRUE(node->front);
        ASSERT_TRUE(node->front->IsLeaf());
        ASSERT_EQ(node->front->FaceCount(), 1);
        EXPECT_EQ(Describe(*node->front), "L" + Describe(*node).substr(1));
        EXPECT_EQ(node->front->plane.d, 0.0f);
        EXPECT_EQ(node->front->plane.normal.x, 0.0f);
        splitters.push_back(Describe(*node));
        last = node;
    }
    EXPECT_EQ(splitters, (std::vector<std::string>{"N+z", "N-x", "N-z", "N+x", "N+y", "N-y"}));
    EXPECT_EQ(last->back, nullptr);
    ExpectParentsConsistent(root.get());

    std::vector<std::string> inOrder, preOrder;
    WalkInOrder(root.get(), [&](BspNode& n) { inOrder.push_back(Describe(n)); });
    WalkPreOrder(root.get(), [&](BspNode& n) { preOrder.push_back(Describe(n)); });
    EXPECT_EQ(inOrder, (std::vector<std::string>{"N-y", "L-y", "N+y", "L+y", "N+x", "L+x", "N-z", "L-z",
                                                 "N-x", "L-x", "N+z", "L+z"}));
    EXPECT_EQ(preOrder, (std::vector<std::string>{"N+z", "N-x", "N-z", "N+x", "N+y", "N-y", "L-y", "L+y",
                                                  "L+x", "L-z", "L-x", "L+z"}));

    // The map itself is only read.
    EXPECT_EQ(map.FaceCount(), 6);
    for (const Face& face : map.faces) EXPECT_NE(face.plane, NO_ENTRY);

    DestroyTree(root);
    EXPECT_EQ(root, nullptr);
    DestroyTree(root);
}

std::vector<int32_t> LeafTextures(const BspNode* leaf) {
    std::vector<int32_t> textures;
    if (leaf) {
        for (const Polygon& face : leaf->faces) textures.push_back(face.textureIndex);
    }
    return textures;
}

TEST(BuildTree, CutPiecesKeepTheirTextureAndSplitAgainByTheirOwnPlane) {
    // List: wall (x = 0, texture 3), floor (z = 0 across x = 0, texture 7).
    // Root x = 0: the wall goes front without its entry; the floor is cut,
    // both pieces keep the floor's entry. Front set: floor piece, wall. Its
    // splitter is the floor: the wall is cut at z = 0, so the front leaf
    // lists the upper wall half, then the floor piece; the lower half is the
    // back leaf. Back set: the other floor piece alone, front leaf of a
    // node whose back side is empty.
    MapData map;
    AddFace(map, BoxSide({-8, -8, 0}, {8, 8, 0}, 2, true), Plane(0, 0, 1, 0), 7);
    AddFace(map, SquareAtX(0, true), Plane(1, 0, 0, 0), 3);
    std::unique_ptr<BspNode> root = BuildTree(map);
    ASSERT_TRUE(root);
    EXPECT_EQ(Describe(*root), "N+x");
    ASSERT_TRUE(root->front && root->back);
    EXPECT_EQ(Describe(*root->front), "N+z");
    EXPECT_EQ(LeafTextures(root->front->front.get()), (std::vector<int32_t>{3, 7}));
    EXPECT_EQ(LeafTextures(root->front->back.get()), (std::vector<int32_t>{3}));
    EXPECT_EQ(Describe(*root->back), "N+z");
    EXPECT_EQ(LeafTextures(root->back->front.get()), (std::vector<int32_t>{7}));
    EXPECT_EQ(root->back->back, nullptr);
    for (const Polygon* floor : {&root->front->front->faces[1], &root->back->front->faces[0]}) {
        ASSERT_EQ(floor->VertexCount(), 4);
        for (const Vector3& v : floor->vertices) EXPECT_EQ(v.z, 0.0f);
    }
    for (const Vector3& v : root->back->front->faces[0].vertices) EXPECT_LE(v.x, 0.0f);
    ExpectParentsConsistent(root.get());
}

TEST(BuildTree, EdgeCasesOfTheFaceSet) {
    {
        SCOPED_TRACE("no face: no tree");
        MapData empty;
        EXPECT_EQ(BuildTree(empty), nullptr);
    }
    {
        SCOPED_TRACE("a leaf set becomes one leaf with copies in list order");
        MapData set;
        AddFace(set, SquareAtX(1, true), Plane(1, 0, 0, -1), 1);
        AddFace(set, SquareAtX(2, true), Plane(1, 0, 0, -2), 2);
        for (Face& face : set.faces) face.plane = NO_ENTRY;
        set.isLeafSet = true;
        std::unique_ptr<BspNode> leaf = BuildTree(set);
        ASSERT_TRUE(leaf && leaf->IsLeaf());
        ASSERT_EQ(leaf->FaceCount(), 2);
        EXPECT_EQ(leaf->faces[0].textureIndex, 2);
        EXPECT_EQ(leaf->faces[1].textureIndex, 1);
        EXPECT_EQ(set.FaceCount(), 2);
        EXPECT_EQ(set.faces.front().polygon.VertexCount(), 4);
    }
    {
        SCOPED_TRACE("an empty face at the head still gives the root its plane");
        MapData map;
        AddFace(map, SquareAtX(5, true), Plane(1, 0, 0, -5), 1);
        AddFace(map, Polygon{}, Plane(0, 1, 0, 0), 2);
        std::unique_ptr<BspNode> root = BuildTree(map);
        ASSERT_TRUE(root);
        EXPECT_EQ(Describe(*root), "N+y");
        // The x = 5 square spans y = 0: cut into two pieces, one per side.
        ASSERT_TRUE(root->front && root->back);
        EXPECT_EQ(Describe(*root->front), "N+x");
        EXPECT_EQ(Describe(*root->back), "N+x");
    }
    {
        SCOPED_TRACE("only empty faces: a root without children");
        MapData map;
        AddFace(map, Polygon{}, Plane(0, 1, 0, 0));
        AddFace(map, Polygon{}, Plane(1, 0, 0, 0));
        std::unique_ptr<BspNode> root = BuildTree(map);
        ASSERT_TRUE(root);
        EXPECT_FALSE(root->IsLeaf());
        EXPECT_EQ(root->front, nullptr);
        EXPECT_EQ(root->back, nullptr);
    }
    {
        SCOPED_TRACE("two faces on one plane entry both go front and lose it");
        MapData map;
        AddFace(map, BoxSide({0, 0, 0}, {0, 4, 4}, 0, true), Plane(1, 0, 0, 0), 1);
        AddFace(map, BoxSide({0, 10, 0}, {0, 14, 4}, 0, true), Plane(1, 0, 0, 0), 2);
        std::unique_ptr<BspNode> root = BuildTree(map);
        ASSERT_TRUE(root && root->front);
        EXPECT_EQ(root->back, nullptr);
        ASSERT_TRUE(root->front->IsLeaf());
        EXPECT_EQ(root->front->FaceCount(), 2);
        EXPECT_EQ(root->front->faces[0].textureIndex, 1);  // processed last, listed first
    }
}

TEST(BuildTree, DeepTreeBuildsWalksAndTearsDownOnASmallStack) {
    // A staircase of parallel faces, each on its own plane: every level uses
    // up one plane and sends all other faces to one side, so the tree is as
    // deep as there are faces. 96 KiB of stack is far less than one frame
    // per level would take.
    constexpr int kFaces = 700;
    MapData map;
    for (int k = kFaces - 1; k >= 0; --k) {
        const float x = static_cast<float>(k);
        AddFace(map, MakePolygon({{x, 0, 0}, {x, 1, 0}, {x, 0, 1}}), Plane(1, 0, 0, -x), k);
    }
    bool finished = false;
    ASSERT_TRUE(test::RunOnSmallStack(
        [&] {
            std::unique_ptr<BspNode> root = BuildTree(map);
            ASSERT_TRUE(root);
            int leaves = 0, nodes = 0, depth = 0;
            WalkInOrder(root.get(), [&](BspNode& node) { (node.IsLeaf() ? leaves : nodes)++; });
            int preOrderCount = 0;
            WalkPreOrder(root.get(), [&](BspNode&) { ++preOrderCount; });
            // Every level has at most one interior child; follow it down.
            for (BspNode* n = root.get(); n;) {
                ++depth;
                BspNode* front = n->front.get();
                BspNode* back = n->back.get();
                n = (front && !front->IsLeaf()) ? front : (back && !back->IsLeaf()) ? back : nullptr;
            }
            EXPECT_EQ(leaves, kFaces);
            EXPECT_EQ(nodes, kFaces);
            EXPECT_EQ(preOrderCount, 2 * kFaces);
            EXPECT_EQ(depth, kFaces);
            DestroyTree(root);
            // The same depth freed by a node's own destructor.
            std::unique_ptr<BspNode> again = BuildTree(map);
            again.reset();
            finished = true;
        },
        96 * 1024));
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vexra

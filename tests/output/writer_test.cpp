// The bytes of the compiled map: header arithmetic, numbering, references,
// bit rows, vertex order and light map texels, worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "output/compiled_map.h"
#include "output/compiled_map_reader.h"
#include "tests/support/hand_built.h"

namespace vexra::test {
namespace {

// The corners of the cube [-1, 1]^3, numbered as the vertex lump must list
// them (descending x, then y, then z), with the origin between the x = 1
// and the x = -1 corners.
const Vector3 P111{1, 1, 1}, P11m{1, 1, -1}, P1m1{1, -1, 1}, P1mm{1, -1, -1};
const Vector3 Pm11{-1, 1, 1}, Pm1m{-1, 1, -1}, Pmm1{-1, -1, 1}, Pmmm{-1, -1, -1};

// One written leaf holding the cube's six faces, under a chain of six
// interior nodes (node k has node k + 1 as its back child; node 6 has the
// leaf as its front child); six texture-axis records and two textures.
struct HeaderExample {
    MapData map;
    std::unique_ptr<BspNode> root;
    BspNode* leaf = nullptr;

    HeaderExample() {
        for (int i = 0; i < 6; ++i) {
            TexInfo axes;
            axes.uAxis = {1, 0, static_cast<float>(i)};
            axes.vAxis = {0, 0, -1};
            axes.uOffset = -2;
            axes.vOffset = i;
            axes.uScale = 0.5f;
            axes.vScale = 2;
            axes.rotation = 90;
            AddTexInfo(map, axes);
        }
        // Table order and index differ: slots follow the index.
        AddTexture(map, "BRICK");
        AddTexture(map, "a_texture_name_much_longer_than_31_bytes");
        map.textures.entries[0].index = 1;
        map.textures.entries[1].index = 0;

        auto cube = Leaf({MakePolygon({P1mm, P11m, P111, P1m1}, 1, 5),  // +x
                          MakePolygon({Pmmm, Pmm1, Pm11, Pm1m}, 0, 4),  // -x
                          MakePolygon({Pm1m, Pm11, P111, P11m}, 1, 3),  // +y
                          MakePolygon({Pmmm, P1mm, P1m1, Pmm1}, 0, 2),  // -y
                          MakePolygon({Pmm1, P1m1, P111, Pm11}, 1, 1),  // +z
                          MakePolygon({Pmmm, Pm1m, P11m, P1mm}, 0, 0)});  // -z
        leaf = cube.get();
        leaf->visibleLeaves = {leaf};
        leaf->lightMaps.resize(6);  // faces 1..5: no patches
        LightMap& lit = leaf->lightMaps[0];
        lit.patches.resize(256);
        for (Patch& patch : lit.patches) {
            patch.light.red = 300;  // low byte 44
            patch.light.green = -1;  // low byte 255
            patch.light.blue = 7;
        }
        lit.PatchAt(3, 5)->light.red = 10;

        std::unique_ptr<BspNode> tail = Node(6, {0, 0, 1}, nullptr, std::move(cube));
        for (int k = 5; k >= 1; --k) tail = Node(static_cast<float>(k), {0, 0, 1}, std::move(tail), nullptr);
        root = std::move(tail);
    }
};

TEST(CompiledMapWriter, HeaderArithmeticOfTheWorkedExample) {
    HeaderExample example;
    const std::vector<uint8_t> bytes = Compile(example.root.get(), example.map);

    ASSERT_EQ(bytes.size(), 5477u);
    EXPECT_EQ(std::memcmp(bytes.data(), "VXPJ", 4), 0);
    const int32_t expected[8][2] = {{68, 108}, {176, 264}, {440, 64}, {504, 168},
                                    {672, 28}, {700, 168}, {868, 1},  {869, 4608}};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(LumpOffset(bytes, k), expected[k][0]) << "lump " << k;
        EXPECT_EQ(LumpLength(bytes, k), expected[k][1]) << "lump " << k;
    }

    // Vertices: descending x, then y, then z; the origin sits between.
    const Vector3 order[9] = {P111, P11m, P1m1, P1mm, {0, 0, 0}, Pm11, Pm1m, Pmm1, Pmmm};
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(F32(bytes, 68 + 12 * i), order[i].x) << i;
        EXPECT_EQ(F32(bytes, 72 + 12 * i), order[i].y) << i;
        EXPECT_EQ(F32(bytes, 76 + 12 * i), order[i].z) << i;
    }

    // TexInfo record 5: axes, offsets (two's complement), scales, rotation.
    const size_t t5 = 176 + 5 * 44;
    EXPECT_EQ(F32(bytes, t5 + 8), 5.0f);
    EXPECT_EQ(F32(bytes, t5 + 20), -1.0f);
    EXPECT_EQ(bytes[t5 + 24], 0xFE);
    EXPECT_EQ(bytes[t5 + 27], 0xFF);
    EXPECT_EQ(I32(bytes, t5 + 28), 5);
    EXPECT_EQ(F32(bytes, t5 + 32), 0.5f);
    EXPECT_EQ(F32(bytes, t5 + 36), 2.0f);
    EXPECT_EQ(F32(bytes, t5 + 40), 90.0f);

    // Texture slot 0: the long name cut to 31 bytes and its zero; slot 1:
    // "BRICK" followed by zeros only.
    const std::string cut(reinterpret_cast<const char*>(&bytes[440]), 31);
    EXPECT_EQ(cut, std::string("a_texture_name_much_longer_than_31_bytes").substr(0, 31));
    EXPECT_EQ(bytes[471], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[472]), 5), "BRICK");
    for (size_t i = 472 + 5; i < 504; ++i) EXPECT_EQ(bytes[i], 0) << i;

    // Faces 0 and 1: count, texInfo, texture, vertex numbers in winding order.
    const int32_t face0[7] = {4, 5, 1, 3, 1, 0, 2};
    const int32_t face1[7] = {4, 4, 0, 8, 7, 5, 6};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(I32(bytes, 504 + 4 * i), face0[i]) << i;
        EXPECT_EQ(I32(bytes, 532 + 4 * i), face1[i]) << i;
    }

    // The leaf: faces 0..5, parent node 6, a zero plane.
    EXPECT_EQ(I32(bytes, 672), 0);
    EXPECT_EQ(I32(bytes, 676), 6);
    EXPECT_EQ(I32(bytes, 680), 6);
    for (size_t i = 684; i < 700; ++i) EXPECT_EQ(bytes[i], 0);

    // Nodes 1..6 in pre-order: plane, front, back, parent.
    for (int k = 1; k <= 6; ++k) {
        const size_t at = 700 + 28 * static_cast<size_t>(k - 1);
        EXPECT_EQ(F32(bytes, at), static_cast<float>(k));
        EXPECT_EQ(F32(bytes, at + 12), 1.0f);
        EXPECT_EQ(I32(bytes, at + 16), k == 6 ? -1 : 0) << "front of node " << k;
        EXPECT_EQ(I32(bytes, at + 20), k == 6 ? 0 : k + 1) << "back of node " << k;
        EXPECT_EQ(I32(bytes, at + 24), k == 1 ? -1 : k - 1) << "parent of node " << k;
    }

    EXPECT_EQ(bytes[868], 0x01);

    // Face 0's light map: low bytes, texel (u, v) at v * 48 + u * 3.
    EXPECT_EQ(bytes[869], 44);
    EXPECT_EQ(bytes[870], 255);
    EXPECT_EQ(bytes[871], 7);
    EXPECT_EQ(bytes[869 + 5 * 48 + 3 * 3], 10);
    EXPECT_EQ(bytes[869 + 5 * 48 + 3 * 3 + 1], 255);
    // Faces 1..5 have no patches: marker red throughout.
    for (size_t at = 869 + 768; at < bytes.size(); at += 3) {
        ASSERT_EQ(bytes[at], 255) << at;
        ASSERT_EQ(bytes[at + 1], 0) << at;
        ASSERT_EQ(bytes[at + 2], 0) << at;
    }

    CompiledMap read;
    const auto error = ReadCompiledMap(bytes, read);
    EXPECT_FALSE(error) << error->Describe();
}

TEST(CompiledMapWriter, EmptyTreeHoldsTheOriginAndTheTables) {
    MapData map = SimpleMap();
    const std::vector<uint8_t> bytes = Compile(nullptr, map);

    ASSERT_EQ(bytes.size(), 68u + 12 + 44 + 32);
    const int32_t expected[8][2] = {{68, 12}, {80, 44}, {124, 32}, {156, 0},
                                    {156, 0}, {156, 0}, {156, 0}, {156, 0}};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(LumpOffset(bytes, k), expected[k][0]) << "lump " << k;
        EXPECT_EQ(LumpLength(bytes, k), expected[k][1]) << "lump " << k;
    }
    for (size_t i = 68; i < 80; ++i) EXPECT_EQ(bytes[i], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[124])), "WALL");

    CompiledMap read;
    const auto error = ReadCompiledMap(bytes, read);
    EXPECT_FALSE(error) << error->Describe();
}

TEST(CompiledMapWriter, RootLeafHasNoNodesAndParentMinusOne) {
    MapData map = SimpleMap();
    auto root = Leaf({Triangle(1), Triangle(2)});
    // Without light maps (the lighting did not run) every texel is marker red.
    const std::vector<uint8_t> bytes = Compile(root.get(), map);

    EXPECT_EQ(LumpLength(bytes, LUMP_LEAVES), 28);
    EXPECT_EQ(LumpLength(bytes, LUMP_NODES), 0);
    EXPECT_EQ(LumpOffset(bytes, LUMP_NODES), LumpOffset(bytes, LUMP_VISIBILITY));
    const size_t leaf = static_cast<size_t>(LumpOffset(bytes, LUMP_LEAVES));
    EXPECT_EQ(I32(bytes, leaf), 0);
    EXPECT_EQ(I32(bytes, leaf + 4), 2);
    EXPECT_EQ(I32(bytes, leaf + 8), -1);
    // No visible set: the leaf's one-byte row is zero.
    EXPECT_EQ(LumpLength(bytes, LUMP_VISIBILITY), 1);
    EXPECT_EQ(bytes[static_cast<size_t>(LumpOffset(bytes, LUMP_VISIBILITY))], 0);
    const size_t light = static_cast<size_t>(LumpOffset(bytes, LUMP_LIGHTMAPS));
    ASSERT_EQ(LumpLength(bytes, LUMP_LIGHTMAPS), 2 * 768);
    for (size_t at = light; at < bytes.size(); at += 3) ASSERT_EQ(bytes[at] * 65536 + bytes[at + 1] * 256 + bytes[at + 2], 255 * 65536);

    CompiledMap read;
    const auto error = ReadCompiledMap(bytes, read);
    EXPECT_FALSE(error) << error->Describe();

    // An unreached root leaf writes no leaf, face or light map, but its
    // vertices are still in the vertex lump.
    root->reached = false;
    const std::vector<uint8_t> unreached = Compile(root.get(), map);
    EXPECT_EQ(LumpLength(unreached, LUMP_VERTICES), 12 * 7);
    for (int k = LUMP_FACES; k < LUMP_COUNT; ++k) EXPECT_EQ(LumpLength(unreached, k), 0) << k;
    EXPECT_FALSE(ReadCompiledMap(unreached, read));
}

TEST(CompiledMapWriter, ChildReferencesOfLeavesNodesMissingAndUnreachedChildren) {
    // node 1 (root): back node 2, front node 3
    // node 2: back leaf 1, front leaf 2
    // node 3: back leaf 3, front node 4
    // node 4: back an unreached leaf, front nothing
    auto unreached = Leaf({Triangle(9)}, false);
    BspNode* unreachedLeaf = unreached.get();
    auto node4 = Node(4, {0, 1, 0}, std::move(unreached), nullptr);
    auto node3 = Node(3, {0, 1, 0}, Leaf({Triangle(3)}), std::move(node4));
    auto node2 = Node(2, {0, 1, 0}, Leaf({Triangle(1)}), Leaf({Triangle(2)}));
    auto root = Node(1, {0, 1, 0}, std::move(node2), std::move(node3));

    const TreeCounts counts = NumberLeavesAndNodes(root.get());
    EXPECT_EQ(counts.leafCount, 3);
    EXPECT_EQ(counts.nodeCount, 4);
    BspNode* n3 = root->front.get();
    EXPECT_EQ(n3->number, 3);
    EXPECT_EQ(n3->backRef, -3);
    EXPECT_EQ(n3->frontRef, 4);
    BspNode* n4 = n3->front.get();
    EXPECT_EQ(n4->backRef, 0);   // unreached leaf
    EXPECT_EQ(n4->frontRef, 0);  // missing child
    EXPECT_EQ(unreachedLeaf->number, 0);
    EXPECT_EQ(unreachedLeaf->parentNumber, 4);
    EXPECT_EQ(root->parentNumber, -1);
    EXPECT_EQ(root->back->backRef, -1);
    EXPECT_EQ(root->back->frontRef, -2);

    MapData map = SimpleMap();
    const std::vector<uint8_t> bytes = Compile(root.get(), map);
    const size_t nodes = static_cast<size_t>(LumpOffset(bytes, LUMP_NODES));
    const int32_t refs[4][3] = {{3, 2, -1}, {-2, -1, 1}, {4, -3, 1}, {0, 0, 3}};  // front, back, parent
    for (size_t k = 0; k < 4; ++k)
        for (size_t f = 0; f < 3; ++f) EXPECT_EQ(I32(bytes, nodes + 28 * k + 16 + 4 * f), refs[k][f]) << k << f;

    CompiledMap read;
    const auto error = ReadCompiledMap(bytes, read);
    EXPECT_FALSE(error) << error->Describe();
}

TEST(CompiledMapWriter, VisibilityBitRows) {
    std::vector<BspNode*> leaves;
    auto root = Comb(10, &leaves);
    for (BspNode* leaf : leaves) leaf->visibleLeaves = {leaf};
    // Leaf 2 sees leaves 1, 2 and 10 (the set is unordered).
    leaves[1]->visibleLeaves = {leaves[9], leaves[1], leaves[0]};
    leaves[4]->visibleLeaves.clear();  // leaf 5 keeps no set

    MapData map = SimpleMap();
    const std::vector<uint8_t> bytes = Compile(root.get(), map);
    ASSERT_EQ(LumpLength(bytes, LUMP_VISIBILITY), 10 * 2);
    const size_t rows = static_cast<size_t>(LumpOffset(bytes, LUMP_VISIBILITY));
    EXPECT_EQ(bytes[rows + 2], 0x03);
    EXPECT_EQ(bytes[rows + 3], 0x02);
    EXPECT_EQ(bytes[rows + 0], 0x01);          // leaf 1 sees itself
    EXPECT_EQ(bytes[rows + 8], 0x00);          // leaf 5: no set
    EXPECT_EQ(bytes[rows + 9], 0x00);
    EXPECT_EQ(bytes[rows + 18], 0x00);         // leaf 10: bit 9 is bit 1 of byte 1
    EXPECT_EQ(bytes[rows + 19], 0x02);

    CompiledMap read;
    const auto error = ReadCompiledMap(bytes, read);
    ASSERT_FALSE(error) << error->Describe();
    EXPECT_TRUE(read.Sees(2, 10));
    EXPECT_FALSE(read.Sees(10, 2));

    // Row sizes: (L + 7) / 8 bytes for L leaves.
    for (const auto& [leafCount, rowBytes] : {std::pair{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}}) {
        auto comb = Comb(leafCount);
        const std::vector<uint8_t> file = Compile(comb.get(), map);
        EXPECT_EQ(LumpLength(file, LUMP_VISIBILITY), leafCount * rowBytes) << leafCount;
    }
}

TEST(CompiledMapWriter, VerticesAreSortedSharedAndKeepTheFirstForm) {
    // Two faces sharing an edge, in a leaf, and a face in an unreached leaf.
    const float minusZero = -0.0f;
    auto shared = Leaf({MakePolygon({{64, 0, 0}, {0, 5, minusZero}, {0, 5, 7}}),
                        MakePolygon({{0, 5, 0.0f}, {-64, 0, 0}, {0, 5, 7}, {0, -5, 0}})});
    auto root = Node(0, {1, 0, 0}, std::move(shared), Leaf({MakePolygon({{0, 5, 7}, {0, 5, 9}, {0, 0, minusZero}})}, false));

    MapData map = SimpleMap();
    const std::vector<uint8_t> bytes = Compile(root.get(), map);
    // (64,0,0) (0,5,9) (0,5,7) (0,5,-0) (0,0,0) (0,-5,0) (-64,0,0): the
    // unreached leaf's (0,5,9) is listed; its (0,0,-0) is the origin, and
    // (0,5,0) is the (0,5,-0) inserted first.
    ASSERT_EQ(LumpLength(bytes, LUMP_VERTICES), 7 * 12);
    const Vector3 order[7] = {{64, 0, 0}, {0, 5, 9}, {0, 5, 7}, {0, 5, 0}, {0, 0, 0}, {0, -5, 0}, {-64, 0, 0}};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(F32(bytes, 68 + 12 * i), order[i].x) << i;
        EXPECT_EQ(F32(bytes, 72 + 12 * i), order[i].y) << i;
        EXPECT_EQ(F32(bytes, 76 + 12 * i), order[i].z) << i;
    }
    EXPECT_TRUE(std::signbit(F32(bytes, 68 + 12 * 3 + 8)));    // -0, as first inserted
    EXPECT_FALSE(std::signbit(F32(bytes, 68 + 12 * 4 + 8)));   // the origin, inserted before all

    const size_t faces = static_cast<size_t>(LumpOffset(bytes, LUMP_FACES));
    const int32_t face0[3] = {0, 3, 2};
    const int32_t face1[4] = {3, 6, 2, 5};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(I32(bytes, faces + 12 + 4 * i), face0[i]);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(I32(bytes, faces + 24 + 12 + 4 * i), face1[i]);

    CompiledMap read;
    const auto error = ReadCompiledMap(bytes, read);
    EXPECT_FALSE(error) << error->Describe();

    VertexTable table;
    InsertVertex(table, {minusZero, 1, 2});
    InsertVertex(table, {0, 1, 2});
    InsertVertex(table, {3, 1, 2});
    EXPECT_EQ(NumberVertices(table), 2);
    EXPECT_EQ(FindVertex(table, {0, 1, 2}), 1);
    EXPECT_EQ(FindVertex(table, {3, 1, 2}), 0);
    EXPECT_EQ(FindVertex(table, {3, 1, 3}), -1);
}

TEST(CompiledMapWriter, APositionThatIsNotANumberTakesTheEntryItsSearchStopsAt) {
    // The search tree the positions build in the order they come: the
    // origin at the root, (5, 1, 1) as its first child (greater), (-3, 2, 2)
    // as its second. A NaN coordinate is neither smaller nor greater, so
    // the next coordinate decides; where none does, or the way ends, the
    // search stops and the position takes that entry's number.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    VertexTable table;
    InsertVertex(table, {0, 0, 0});
    InsertVertex(table, {5, 1, 1});
    InsertVertex(table, {nan, nan, nan});
    InsertVertex(table, {-3, 2, 2});
    InsertVertex(table, {nan, 1, 1});
    InsertVertex(table, {nan, 7, 0});
    InsertVertex(table, {nan, -1, 0});
    ASSERT_EQ(NumberVertices(table), 3);  // no record of their own
    struct Case {
        Vector3 position;
        int32_t number;
    } const cases[] = {
        {{5, 1, 1}, 0}, {{0, 0, 0}, 1}, {{-3, 2, 2}, 2},
        {{nan, nan, nan}, 1},  // neither on all three at the root
        {{nan, 1, 1}, 0},      // y decides at the root, then equal to (5, 1, 1)
        {{nan, 7, 0}, 0},      // past (5, 1, 1) the way ends
        {{nan, -1, 0}, 2},     // to the second child, where the way ends
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindVertex(table, c.position), c.number)
            << c.position.x << " " << c.position.y << " " << c.position.z;
    }
}

TEST(CompiledMapWriter, FacesAndLeavesFollowTheInOrderWalk) {
    // Back subtree first: the front leaf's faces come after the back leaf's
    // although the front leaf was built first.
    auto root = Node(0, {1, 0, 0}, Leaf({Triangle(-1), Triangle(-2)}), Leaf({Triangle(5)}));
    MapData map = SimpleMap();
    const std::vector<uint8_t> bytes = Compile(root.get(), map);
    const size_t leaves = static_cast<size_t>(LumpOffset(bytes, LUMP_LEAVES));
    EXPECT_EQ(I32(bytes, leaves), 0);
    EXPECT_EQ(I32(bytes, leaves + 4), 2);
    EXPECT_EQ(I32(bytes, leaves + 28), 2);
    EXPECT_EQ(I32(bytes, leaves + 32), 1);
    // Face 2 is the triangle at x = 5: its vertices are the first records.
    const size_t face2 = static_cast<size_t>(LumpOffset(bytes, LUMP_FACES)) + 2 * 24;
    EXPECT_EQ(I32(bytes, face2 + 12), 0);
    EXPECT_EQ(F32(bytes, 68), 5.0f);
}

}  // namespace
}  // namespace vexra::test

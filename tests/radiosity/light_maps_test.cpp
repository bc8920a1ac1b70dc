/*
 * Checks how faces become 16 x 16 grids of light patches, and which leaves of a BSP tree receive
 * such grids. A polygon first gives a frame (normal, origin and one step per patch along U and V);
 * patches built from that frame carry area, centre and starting light. Later tests cover
 * rebuilding and releasing a map, index lookup, and the walk over a small hand-built tree.
 * Expected values are worked by hand from the corner coordinates.
 */
#include <gtest/gtest.h>

#include "radiosity/lighting.h"
#include "radiosity_test_util.h"

namespace vexra {
namespace {

using test::ExpectColour;
using test::Light;

// EXPECT_FLOAT_EQ allows a few units of rounding and treats -0 as equal to 0, so the sign of a
// zero component is not checked.
void ExpectVector(Vector3 v, float x, float y, float z) {
    EXPECT_FLOAT_EQ(v.x, x);
    EXPECT_FLOAT_EQ(v.y, y);
    EXPECT_FLOAT_EQ(v.z, z);
}

// Vertex order matters: U runs from the second vertex to the first, and the winding decides which
// way the normal points.
Polygon Face(std::vector<Vector3> vertices, int32_t texture = 0) {
    Polygon face;
    face.vertices = std::move(vertices);
    face.textureIndex = texture;
    return face;
}

TEST(FaceFrame, RectangleThirtyTwoBySixteen) {
    const Polygon face = Face({{32, 0, 0}, {0, 0, 0}, {0, 16, 0}, {32, 16, 0}});
    const FaceFrameResult frame = FaceFrame(face);
    ExpectVector(frame.N, 0, 0, -1);
    // The extents 32 and 16 divided by 16 patches give steps of 2 and 1, hence the patch area of 2
    // below.
    ExpectVector(frame.Ustep, 2, 0, 0);
    ExpectVector(frame.Vstep, 0, 1, 0);
    ExpectVector(frame.origin, 0, 0, 0);

    LightMap map;
    ASSERT_TRUE(BuildPatches(map, face, nullptr));
    // An ASSERT, because PatchAt returns null on an empty map and its result is dereferenced
    // below.
    ASSERT_EQ(map.PatchCount(), 256);
    ExpectVector(map.normal, 0, 0, -1);
    for (const Patch& patch : map.patches) {
        EXPECT_FLOAT_EQ(patch.area, 2.0f);
        ExpectColour(patch.light, 0, 0, 0);
        EXPECT_EQ(patch.light.intensity, 0);
    }
    // Positions are patch centres, half a step in from the origin: (0.5 * 2, 0.5 * 1). The last
    // patch lies 15.5 steps along each axis, at (31, 15.5).
    ExpectVector(map.PatchAt(0, 0)->position, 1, 0.5f, 0);
    ExpectVector(map.PatchAt(15, 15)->position, 31, 15.5f, 0);
    // Columns run along U, rows along V.
    ExpectVector(map.PatchAt(1, 0)->position, 3, 0.5f, 0);
    ExpectVector(map.PatchAt(0, 1)->position, 1, 1.5f, 0);
}

TEST(FaceFrame, OriginIsTheCornerWithSmallestUAndVOffThePlaneOrigin) {
    // Facing +z at z = 5; U runs from the second vertex to the first, so
    // along -x, and the smallest U lies at x = 10.
    const Polygon face = Face({{0, 0, 5}, {10, 0, 5}, {10, 20, 5}, {0, 20, 5}});
    const FaceFrameResult frame = FaceFrame(face);
    ExpectVector(frame.N, 0, 0, 1);
    ExpectVector(frame.Ustep, -0.625f, 0, 0);
    ExpectVector(frame.Vstep, 0, 1.25f, 0);
    ExpectVector(frame.origin, 10, 0, 5);

    LightMap map;
    ASSERT_TRUE(BuildPatches(map, face, nullptr));
    EXPECT_FLOAT_EQ(map.PatchAt(3, 4)->area, 0.78125f);
    // U steps are negative here: 10 - 0.5 * 0.625 = 9.6875, and 10 - 15.5 * 0.625 = 0.3125 for the
    // last patch. The area is 0.625 * 1.25 = 0.78125.
    ExpectVector(map.PatchAt(0, 0)->position, 9.6875f, 0.625f, 5);
    ExpectVector(map.PatchAt(15, 15)->position, 0.3125f, 19.375f, 5);
}

TEST(BuildPatches, TriangleGetsTheWholeUnclippedGrid) {
    const Polygon face = Face({{8, 0, 0}, {0, 0, 0}, {0, 8, 0}});
    LightMap map;
    ASSERT_TRUE(BuildPatches(map, face, nullptr));
    EXPECT_EQ(map.PatchCount(), 256);
    // Beyond the hypotenuse x + y = 8, yet built like any other patch.
    ExpectVector(map.PatchAt(15, 15)->position, 7.75f, 7.75f, 0);
    // The grid spans the 8 x 8 bounding square, so the steps are 0.5 and the area is 0.25, with no
    // reduction for the half outside the triangle.
    EXPECT_FLOAT_EQ(map.PatchAt(15, 15)->area, 0.25f);
}

TEST(BuildPatches, EmissionIsCopiedAndRebuildingStartsAfresh) {
    const Polygon face = Face({{32, 0, 0}, {0, 0, 0}, {0, 16, 0}, {32, 16, 0}});
    const LightValue lamp = Light(255, 200, 100, 10);
    LightMap map;
    ASSERT_TRUE(BuildPatches(map, face, &lamp));
    ASSERT_EQ(map.PatchCount(), 256);
    for (const Patch& patch : map.patches) {
        ExpectColour(patch.light, 255, 200, 100);
        EXPECT_EQ(patch.light.intensity, 10);
    }

    // Leaves a mark in one patch; after the rebuild without a lamp, neither it nor the old
    // emission may remain, and the count must stay 256 rather than grow.
    map.PatchAt(3, 3)->light.red = 7;
    ASSERT_TRUE(BuildPatches(map, face, nullptr));
    ASSERT_EQ(map.PatchCount(), 256);
    for (const Patch& patch : map.patches) {
        ExpectColour(patch.light, 0, 0, 0);
        EXPECT_EQ(patch.light.intensity, 0);
    }

    map.Release();
    EXPECT_EQ(map.PatchCount(), 0);
    EXPECT_EQ(map.PatchAt(0, 0), nullptr);
}

// The index is v * 16 + u, and only that sum is range-checked. A u outside 0..15 can therefore
// land in a neighbouring row: (16, 0) gives 16, the same patch as (0, 1), and (-1, 1) gives 15.
// Callers must keep u and v in range themselves.
TEST(LightMap, PatchAtChecksOnlyTheCombinedIndex) {
    LightMap map = test::UniformMap({0, 0, 1}, {0, 0, 0});
    struct Case {
        int u, v;
        int index;  // -1: none
    } cases[] = {
        {0, 0, 0},    {15, 15, 255}, {16, 15, -1}, {0, 16, -1},  {16, 0, 16},
        {-1, 1, 15},  {-1, 0, -1},   {0, -1, -1},  {255, 0, 255}, {256, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.u << ", " << c.v << ")");
        const Patch* patch = map.PatchAt(c.u, c.v);
        if (c.index < 0) {
            EXPECT_EQ(patch, nullptr);
        } else {
            // Compares addresses, since the patches of a uniform map all hold equal values.
            EXPECT_EQ(patch, &map.patches[c.index]);
        }
    }
    // Index 0 is in range for a full grid, yet a map without patches must still give null.
    EXPECT_EQ(LightMap{}.PatchAt(0, 0), nullptr);
}

TEST(BuildLightMaps, OnlyReachedLeavesGetOneMapPerFaceWithTheirEmission) {
    // back: reached leaf with a lamp face and a plain face; front: a node
    // whose back leaf was not reached and whose front leaf was.
    auto root = test::SplitX(
        0,
        test::MakeLeaf(true, {test::SquareX(-5, true, 3), test::SquareX(-2, false, 1)}),
        test::SplitX(10, test::MakeLeaf(false, {test::SquareX(5, true, 3)}),
                     test::MakeLeaf(true, {test::SquareX(15, false, 2)})));
    LightTable table;
    table[3] = Light(255, 200, 100, 10);

    BuildLightMaps(root.get(), table);

    EXPECT_TRUE(root->lightMaps.empty());
    EXPECT_TRUE(root->front->lightMaps.empty());
    // This leaf's face has the lamp texture 3, so an emitting texture alone does not earn a leaf
    // its maps.
    EXPECT_TRUE(root->front->back->lightMaps.empty());

    const BspNode& lit = *root->back;
    ASSERT_EQ(lit.lightMaps.size(), 2u);
    // Maps follow the order of the leaf's faces: the lamp facing +x first, then the plain face
    // facing -x.
    ExpectVector(lit.lightMaps[0].normal, 1, 0, 0);
    ExpectVector(lit.lightMaps[1].normal, -1, 0, 0);
    for (const Patch& patch : lit.lightMaps[0].patches) {
        ExpectColour(patch.light, 255, 200, 100);
        EXPECT_EQ(patch.light.intensity, 10);
    }
    EXPECT_EQ(lit.lightMaps[1].PatchCount(), 256);
    for (const Patch& patch : lit.lightMaps[1].patches) EXPECT_EQ(patch.light.intensity, 0);

    const BspNode& far = *root->front->front;
    ASSERT_EQ(far.lightMaps.size(), 1u);
    EXPECT_EQ(far.lightMaps[0].PatchCount(), 256);
    EXPECT_EQ(far.lightMaps[0].PatchAt(0, 0)->position.x, 15.0f);

    // With an empty table nothing emits.
    BuildLightMaps(root.get(), LightTable{});
    // The first map held the lamp's light after the previous call, so zeros here show that old
    // maps are replaced, not kept or appended to.
    for (const Patch& patch : root->back->lightMaps[0].patches) {
        ExpectColour(patch.light, 0, 0, 0);
        EXPECT_EQ(patch.light.intensity, 0);
    }
    // A null root must simply return; there is no result to check.
    BuildLightMaps(nullptr, table);
}

}  // namespace
}  // namespace vexra

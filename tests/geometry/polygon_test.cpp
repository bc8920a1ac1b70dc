/*
 * Checks how polygons are cut, classified and copied against a plane, and how the large square
 * that starts a face is made. Most inputs are built by one helper and results compared through
 * another, vertex by vertex and without tolerance, so vertex order and exact values are part of
 * what is pinned. Distances within 0.2 of a plane count as on it, and many cases sit at or just
 * beside that limit.
 */
#include <gtest/gtest.h>

#include <vector>

#include "geometry/polygon.h"

namespace vexra {
namespace {

// The default indexes differ from each other, so a split that swapped or lost one of them would
// show in the checks.
Polygon Make(std::vector<Vector3> vertices, int32_t texture = 7, int32_t texInfo = 9) {
    Polygon p;
    p.vertices = std::move(vertices);
    p.textureIndex = texture;
    p.texInfoIndex = texInfo;
    return p;
}

// ASSERT_EQ leaves only this helper when the counts differ. That keeps the loop from reading past
// the shorter list, but the calling test goes on.
void ExpectVertices(const Polygon& p, const std::vector<Vector3>& expected) {
    ASSERT_EQ(p.VertexCount(), static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p.vertices[i].x, expected[i].x) << "vertex " << i;
        EXPECT_EQ(p.vertices[i].y, expected[i].y) << "vertex " << i;
        EXPECT_EQ(p.vertices[i].z, expected[i].z) << "vertex " << i;
    }
}

// Counter-clockwise seen from +z, in the plane z = 0.
const std::vector<Vector3> kSquare = {{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}};

TEST(PolygonSplit, SquareAcrossAPlaneKeepsOrderAndInsertsCrossingsAfterTheirEdgeStart) {
    Polygon back, front;
    ASSERT_TRUE(Split(Plane(1, 0, 0, 0), Make(kSquare), back, front));
    ExpectVertices(front, {{0, -10, 0}, {10, -10, 0}, {10, 10, 0}, {0, 10, 0}});
    ExpectVertices(back, {{-10, -10, 0}, {0, -10, 0}, {0, 10, 0}, {-10, 10, 0}});
    EXPECT_EQ(front.textureIndex, 7);
    EXPECT_EQ(back.texInfoIndex, 9);
}

// The distances are x - 10.1: -0.1 at x = 10, inside the band, and -20.1 at x = -10. The back thus
// gets all four vertices and no crossing is made. Split still returns true although one piece is
// dropped.
TEST(PolygonSplit, VerticesInsideTheBandGoToBothPiecesAndSmallPiecesAreDropped) {
    Polygon back, front;
    front = Make({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, 1, 1);
    ASSERT_TRUE(Split(Plane(1, 0, 0, -10.1f), Make(kSquare), back, front));
    ExpectVertices(back, kSquare);
    // Only the two vertices at x = 10 reach the front: it stays as it was,
    // but still takes the indexes.
    ExpectVertices(front, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    EXPECT_EQ(front.textureIndex, 7);
}

// All four distances are 0, so each vertex goes to both sides and neither piece is empty.
TEST(PolygonSplit, PolygonInItsOwnPlaneIsCopiedToBothSides) {
    Polygon back, front;
    const Polygon square = Make(kSquare);
    const Plane plane(0, 0, 1, 0);
    ASSERT_TRUE(Split(plane, square, back, front));
    ExpectVertices(back, kSquare);
    ExpectVertices(front, kSquare);
    EXPECT_EQ(Classify(square, plane), SIDE_ON);
    EXPECT_TRUE(IsOnPlane(plane, square));
}

TEST(PolygonSplit, OnlyEdgesCrossingTheWholeBandGetANewVertex) {
    // Distances to x = 0: 5, -5, 0.1.
    Polygon back, front;
    // The edge from 5 to -5 is cut halfway, at (0, 5, 0). The two edges that touch the vertex at
    // 0.1 get no new vertex, as that vertex already belongs to both pieces.
    ASSERT_TRUE(Split(Plane(1, 0, 0, 0), Make({{5, 0, 0}, {-5, 10, 0}, {0.1f, 0, 10}}), back, front));
    ExpectVertices(front, {{5, 0, 0}, {0, 5, 0}, {0.1f, 0, 10}});
    ExpectVertices(back, {{0, 5, 0}, {-5, 10, 0}, {0.1f, 0, 10}});
}

TEST(PolygonSplit, BandEdgesAreInclusive) {
    // A vertex at exactly +0.2 goes to the front only, at exactly -0.2 to the
    // back only.
    const Plane plane(1, 0, 0, 0);
    Polygon back, front;
    // The edges 5 to -0.2 and -5 to 0.2 change sides but each has one end on the band's limit, so
    // no crossing is added and the pieces do not meet at x = 0.
    ASSERT_TRUE(Split(plane, Make({{0.2f, 0, 0}, {5, 0, 0}, {5, 5, 0}, {-0.2f, 5, 0}, {-5, 5, 0}, {-5, 0, 0}}),
                      back, front));
    ExpectVertices(front, {{0.2f, 0, 0}, {5, 0, 0}, {5, 5, 0}});
    ExpectVertices(back, {{-0.2f, 5, 0}, {-5, 5, 0}, {-5, 0, 0}});
}

TEST(PolygonSplit, PolygonWithoutVerticesFailsAndLeavesOutputsAlone) {
    // The back starts with contents and indexes of its own, so that any write by the failing call
    // would be seen.
    Polygon back = Make(kSquare, 1, 2), front;
    EXPECT_FALSE(Split(Plane(1, 0, 0, 0), Polygon(), back, front));
    ExpectVertices(back, kSquare);
    EXPECT_EQ(back.textureIndex, 1);
    EXPECT_TRUE(front.Empty());
}

// Vertices inside the band do not decide a side: 0.1, 3 and -0.1 give front because of the 3
// alone. With no vertex outside the band, or no vertices at all, the answer is SIDE_ON.
TEST(PolygonClassify, SidesAndEarlyReturn) {
    const Plane plane(1, 0, 0, 0);
    struct Case {
        std::vector<Vector3> vertices;
        int side;
    } cases[] = {
        {{{0.1f, 0, 0}, {3, 0, 0}, {-0.1f, 0, 0}}, SIDE_FRONT},
        {{{3, 0, 0}, {-3, 0, 0}}, SIDE_SPANNING},
        {{{0.2f, 0, 0}, {-0.2f, 0, 0}}, SIDE_ON},
        {{{-1, 0, 0}, {0, 0, 0}}, SIDE_BACK},
        {{}, SIDE_ON},
    };
    for (const Case& c : cases) EXPECT_EQ(Classify(Make(c.vertices), plane), c.side);
}

TEST(PolygonOnPlane, BandIsInclusiveAndEmptyPolygonIsNotOnAnyPlane) {
    const Plane plane(1, 0, 0, 0);
    EXPECT_TRUE(IsOnPlane(plane, Make({{0.2f, 0, 0}, {-0.2f, 1, 0}, {0, 0, 1}})));
    EXPECT_FALSE(IsOnPlane(plane, Make({{0.21f, 0, 0}, {0, 1, 0}, {0, 0, 1}})));
    // Differs from Classify, which answers SIDE_ON for a polygon without vertices.
    EXPECT_FALSE(IsOnPlane(plane, Polygon()));
}

TEST(PolygonCopy, DeepCopyAndEmptySourceKeepsIndexes) {
    Polygon source = Make(kSquare, 3, 4);
    Polygon copy;
    ASSERT_TRUE(copy.CopyFrom(source));
    source.vertices[0].x = 99;
    EXPECT_EQ(copy.vertices[0].x, -10);
    EXPECT_EQ(copy.textureIndex, 3);

    // An empty source empties the target's vertices, yet the target keeps 5 and 6 instead of
    // taking the source's indexes.
    Polygon target = Make(kSquare, 5, 6);
    ASSERT_TRUE(target.CopyFrom(Polygon()));
    EXPECT_TRUE(target.Empty());
    EXPECT_EQ(target.textureIndex, 5);
    EXPECT_EQ(target.texInfoIndex, 6);

    target.Clear();
    EXPECT_EQ(target.VertexCount(), 0);
}

TEST(BasePolygon, FloorPlaneSquare) {
    // With d = -64 the plane is z = 64, since a point on it satisfies z + d = 0.
    Plane plane(0, 0, 1, -64);
    Polygon p;
    ASSERT_TRUE(MakeBasePolygon(BASE_POLYGON_HALF_SIZE, plane, p));
    ExpectVertices(p, {{-5800, 5800, 64}, {-5800, -5800, 64}, {5800, -5800, 64}, {5800, 5800, 64}});
    // The first three vertices give the plane's own normal.
    const Plane again = Plane::FromPoints(p.vertices[0], p.vertices[1], p.vertices[2]);
    EXPECT_EQ(again.normal.z, 1.0f);
    EXPECT_EQ(again.d, -64.0f);
}

TEST(BasePolygon, UpFacingPlaneUsesTheXReference) {
    Plane plane(0, 1, 0, 0);
    Polygon p;
    ASSERT_TRUE(MakeBasePolygon(BASE_POLYGON_HALF_SIZE, plane, p));
    // r = (0, 0, -1), u = (1, 0, 0)
    ExpectVertices(p, {{-5800, 0, 5800}, {5800, 0, 5800}, {5800, 0, -5800}, {-5800, 0, -5800}});
}

TEST(BasePolygon, UnnormalisedAxesShrinkTheSquareForSlantedPlanes) {
    Plane plane;
    // Already of unit length (0.64 + 0.36 = 1), so the smaller square comes from the axes and not
    // from a rescaled normal.
    plane.normal = {0.8f, 0.6f, 0};
    plane.d = 0;
    Polygon p;
    ASSERT_TRUE(MakeBasePolygon(BASE_POLYGON_HALF_SIZE, plane, p));
    // r = (0, 0, -0.8), u = (0.48, -0.64, 0): half-extent 4640 along each axis.
    EXPECT_FLOAT_EQ(p.vertices[0].z, 4640.0f);
    EXPECT_FLOAT_EQ(p.vertices[0].x, -0.48f * 5800);
    EXPECT_FLOAT_EQ(p.vertices[0].y, 0.64f * 5800);
}

TEST(BasePolygon, LongNormalIsNormalisedInPlaceAndDIsKept) {
    Plane plane;
    // Set through the fields because the Plane constructor would normalise it before the call.
    plane.normal = {0, 0, 2};
    plane.d = -10;
    Polygon p;
    ASSERT_TRUE(MakeBasePolygon(BASE_POLYGON_HALF_SIZE, plane, p));
    EXPECT_EQ(plane.normal.z, 1.0f);
    EXPECT_EQ(plane.d, -10.0f);
    // Only the normal is rescaled. 2z - 10 = 0 described z = 5, but with the normal at length 1
    // and d still -10 the square lies at z = 10.
    EXPECT_EQ(p.vertices[0].z, 10.0f);
}

}  // namespace
}  // namespace vexra

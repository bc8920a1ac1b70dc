/*
 * Pins the arithmetic the geometry code rests on: tolerant comparison, cross product and
 * normalising, planes built from points or normals, and matrix transforms. The cases fix sign
 * conventions, whether a limit is inclusive, and what degenerate input yields. Several functions
 * change their argument and also return the result, so both are checked.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/vector.h"

namespace vexra {
namespace {

// The default tolerance of 0 demands exact equality, and a NaN component fails at any tolerance.
void ExpectVector(Vector3 v, float x, float y, float z, float tolerance = 0.0f) {
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

TEST(VectorTolerance, EqualsUsesInclusiveBandAndDiffersIsItsNegation) {
    struct Case {
        Vector3 a, b;
        bool equal;
    } cases[] = {
        {{0, 0, 0}, {0.001f, 0, 0}, true},
        {{0, 0, 0}, {0.002f, 0, 0}, false},
        {{5, 5, 5}, {5, 5, 5.0009f}, true},
        {{0, 0, 0}, {0, 0, -0.0011f}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Equals(c.a, c.b), c.equal);
        EXPECT_EQ(Differs(c.a, c.b), !c.equal);
    }
}

TEST(VectorTolerance, NearlyEqualIsStrict) {
    EXPECT_FALSE(NearlyEqual(0.0f, 0.2f, 0.2f));
    EXPECT_TRUE(NearlyEqual(1.0f, 1.1f, 0.2f));
    // A comparison with NaN is false, so NaN is never nearly equal to a number.
    EXPECT_FALSE(NearlyEqual(std::nanf(""), 1.0f, 0.2f));
}

TEST(VectorMath, CrossFollowsTheRightHandRule) {
    ExpectVector(Cross({1, 0, 0}, {0, 1, 0}), 0, 0, 1);
    ExpectVector(Cross({0, 1, 0}, {1, 0, 0}), 0, 0, -1);
}

TEST(VectorMath, NormalizeWorksInPlaceAndZeroGivesNaN) {
    Vector3 v(3, 0, 4);
    const Vector3 copy = Normalize(v);
    ExpectVector(v, 0.6f, 0, 0.8f);
    ExpectVector(copy, 0.6f, 0, 0.8f);
    // The length is 0 and each component becomes 0 / 0; callers get NaN, not an error or a zero
    // vector.
    Vector3 zero(0, 0, 0);
    Normalize(zero);
    EXPECT_TRUE(std::isnan(zero.x) && std::isnan(zero.y) && std::isnan(zero.z));
}

TEST(Planes, FromPointsWindingAndConstant) {
    Plane p = Plane::FromPoints({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    ExpectVector(p.normal, 0, 0, 1);
    EXPECT_EQ(p.d, 0.0f);
    // Swapping the last two points reverses the winding and with it the normal.
    p = Plane::FromPoints({0, 0, 0}, {0, 1, 0}, {1, 0, 0});
    ExpectVector(p.normal, 0, 0, -1);

    // d is minus the dot product of the normal and a point on the plane, here -5, so the distance
    // of z = 7 is 7 - 5 = 2.
    p = Plane::FromPoints({0, 0, 5}, {1, 0, 5}, {0, 1, 5});
    EXPECT_EQ(p.d, -5.0f);
    EXPECT_EQ(Distance(p, {0, 0, 7}), 2.0f);
    EXPECT_EQ(Distance(p, {0, 0, 3}), -2.0f);
}

TEST(Planes, ConstructorsNormaliseTheNormalButKeepD) {
    const Plane p(0, 0, 2, 4);
    ExpectVector(p.normal, 0, 0, 1);
    EXPECT_EQ(p.d, 4.0f);

    // d is computed from the unit normal: -(1 * 3) = -3, where the given length of 2 would yield
    // -6.
    const Plane q = Plane::FromPointNormal({0, 0, 3}, {0, 0, 2});
    ExpectVector(q.normal, 0, 0, 1);
    EXPECT_EQ(q.d, -3.0f);

    const Plane r = Reversed(q);
    ExpectVector(r.normal, 0, 0, -1);
    EXPECT_EQ(r.d, 3.0f);
}

// The edges are parallel, so their cross product is zero and normalising it gives NaN. Both band
// tests then come out false, so a condition rewritten as its negation would behave differently for
// such planes.
TEST(Planes, CollinearPointsGiveAPlaneEveryComparisonRejects) {
    const Plane p = Plane::FromPoints({0, 0, 0}, {1, 1, 1}, {2, 2, 2});
    const float d = Distance(p, {0, 0, 0});
    EXPECT_FALSE(d < 0.2f);
    EXPECT_FALSE(d > -0.2f);
}

TEST(Planes, IntersectSegmentReturnsParameterAndPoint) {
    const Plane p(0, 0, 1, 0);
    Vector3 out;
    // The end distances are -1 and 3, so the plane is met after 1 / (1 + 3) = 0.25 of the way from
    // the first point.
    EXPECT_EQ(IntersectSegment(p, {0, 0, -1}, {0, 0, 3}, out), 0.25f);
    ExpectVector(out, 0, 0, 0);
}

TEST(Matrices, IdentityLeavesPointsUnchanged) {
    const Vector3 p(1.5f, -2.25f, 1e6f);
    const Vector3 q = TransformPoint(p, Matrix4::Identity());
    EXPECT_EQ(q.x, p.x);
    EXPECT_EQ(q.y, p.y);
    EXPECT_EQ(q.z, p.z);
}

TEST(Matrices, AxisRotationTurnsTheOtherWayRound) {
    // A quarter turn about +z maps +x to -y: the rotation is by -angle in the
    // right-handed sense, as texture axes are turned.
    Matrix4 m = Matrix4::Identity();
    // The call turns m itself as well as returning the result. The checks allow 1e-6 because a
    // float quarter turn does not give a cosine of exactly 0.
    const Matrix4 copy = m.AxisRotation({0, 0, 1}, 3.14159265f / 2);
    ExpectVector(TransformPoint({1, 0, 0}, m), 0, -1, 0, 1e-6f);
    ExpectVector(TransformPoint({1, 0, 0}, copy), 0, -1, 0, 1e-6f);
    ExpectVector(TransformPoint({0, 1, 0}, m), 1, 0, 0, 1e-6f);
}

TEST(Matrices, TransformDividesByWOnlyWhenItIsNotOne) {
    Matrix4 m = Matrix4::Identity();
    // Makes w = 2 for the point, so (2, 4, 6) is halved.
    m.m[3][3] = 2.0f;
    ExpectVector(TransformPoint({2, 4, 6}, m), 1, 2, 3);
}

}  // namespace
}  // namespace vexra

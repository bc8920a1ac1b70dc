/*
 * Builds planes and texture-axis rotations and applies them to points, and supplies the tolerance
 * comparisons. Each way of making a plane from a normal or points normalises the normal first, and
 * the two factories then derive d from that unit normal, so Distance reads in world units.
 * AxisRotation fills a matrix that TransformPoint applies to column vectors.
 */
#include "geometry/vector.h"

#include <cmath>

namespace vexra {

Vector3& Vector3::operator*=(float s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
}

bool Equals(Vector3 a, Vector3 b) {
    // The tolerance is the float constant, the differences are taken exactly.
    const double eps = VECTOR_EPSILON;
    // The bound is inclusive and per component; a NaN component fails it, so Equals is false and
    // Differs true even for a vector compared with itself.
    return std::fabs(double(a.x) - double(b.x)) <= eps &&
           std::fabs(double(a.y) - double(b.y)) <= eps &&
           std::fabs(double(a.z) - double(b.z)) <= eps;
}

bool Differs(Vector3 a, Vector3 b) { return !Equals(a, b); }

bool NearlyEqual(float a, float b, float eps) { return std::fabs(a - b) < eps; }

Plane::Plane(float nx, float ny, float nz, float d_) : d(d_), normal(nx, ny, nz) {
    Normalize(normal);
}

Plane Plane::FromPointNormal(Vector3 p, Vector3 n) {
    Plane plane;
    plane.normal = Normalized(n);
    // Uses the unit normal, not n: p = (0, 5, 0) with n = (0, 2, 0) gives normal (0, 1, 0) and d =
    // -5, so p is at distance 0.
    plane.d = -Dot(plane.normal, p);
    return plane;
}

Plane Plane::FromPoints(Vector3 p0, Vector3 p1, Vector3 p2) {
    const Vector3 e1 = Subtract(p1, p0);
    const Vector3 e2 = Subtract(p2, p0);
    Plane plane;
    plane.normal = Cross(e1, e2);
    Normalize(plane.normal);
    plane.d = -Dot(plane.normal, p0);
    return plane;
}

Plane Reversed(const Plane& plane) {
    // Through the normalising constructor, as every reversed plane is built;
    // its bits can differ in the last place from a plain negation.
    const Vector3 n = Negate(plane.normal);
    return Plane(n.x, n.y, n.z, -plane.d);
}

Matrix4 Matrix4::Identity() {
    Matrix4 r;
    for (int i = 0; i < 4; ++i) r.m[i][i] = 1.0f;
    return r;
}

Matrix4 Matrix4::AxisRotation(Vector3 axis, float angle) {
    // Sine and cosine are taken in double from the float angle, rounded once.
    const float c = static_cast<float>(std::cos(static_cast<double>(angle)));
    const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
    const float k = 1.0f - c;
    const float x = axis.x, y = axis.y, z = axis.z;
    *this = Matrix4{};
    // With axis (0, 0, 1) and a quarter turn, c is about 0 and s is 1, so m[0][1] = 1, m[1][0] =
    // -1, and TransformPoint takes (1, 0, 0) to about (0, -1, 0).
    m[0][0] = x * x * k + c;
    m[0][1] = x * y * k + z * s;
    m[0][2] = x * z * k - y * s;
    m[1][0] = x * y * k - z * s;
    m[1][1] = y * y * k + c;
    m[1][2] = y * z * k + x * s;
    m[2][0] = x * z * k + y * s;
    m[2][1] = y * z * k - x * s;
    m[2][2] = z * z * k + c;
    m[3][3] = 1.0f;
    return *this;
}

Vector3 TransformPoint(Vector3 p, const Matrix4& mat) {
    const auto& m = mat.m;
    Vector3 r(p.x * m[0][0] + p.y * m[0][1] + p.z * m[0][2] + m[0][3],
              p.x * m[1][0] + p.y * m[1][1] + p.z * m[1][2] + m[1][3],
              p.x * m[2][0] + p.y * m[2][1] + p.z * m[2][2] + m[2][3]);
    const float w = p.x * m[3][0] + p.y * m[3][1] + p.z * m[3][2] + m[3][3];
    // A matrix from AxisRotation has last row 0, 0, 0, 1, so finite points give w = 1 and skip the
    // division.
    if (w != 1.0f) {
        r.x = r.x / w;
        r.y = r.y / w;
        r.z = r.z / w;
    }
    return r;
}

}  // namespace vexra

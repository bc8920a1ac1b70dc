// Single-precision vectors, planes and the texture-axis rotation matrix.
//
// Every formula is written as plain float arithmetic in the order the
// compiled map's numbers depend on; the project builds with
// -ffp-contract=off so that no multiply-add is fused behind our back.
#pragma once

#include <cmath>
#include <cstdint>

namespace vexra {

// Per-component tolerance of vector equality.
inline constexpr float VECTOR_EPSILON = 0.001f;

struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    Vector3() = default;
    constexpr Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    Vector3& operator*=(float s);
};

// The basic operations are defined here so that the hot loops of the
// visible-set search and the lighting inline them; inlining changes no
// result, as every operation is still one rounded float operation in the
// written order.
inline Vector3 Add(Vector3 a, Vector3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vector3 Subtract(Vector3 a, Vector3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector3 Scale(Vector3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vector3 Scale(float s, Vector3 a) { return Scale(a, s); }
inline Vector3 Negate(Vector3 a) { return Scale(a, -1.0f); }
inline float Dot(Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vector3 Cross(Vector3 a, Vector3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float LengthSquared(Vector3 a) { return Dot(a, a); }
inline float Length(Vector3 a) { return std::sqrt(LengthSquared(a)); }
// Normalises a in place (dividing by its float length) and returns the result.
// A zero vector becomes NaN; nothing checks for it.
inline Vector3 Normalize(Vector3& a) {
    const float length = Length(a);
    a.x = a.x / length;
    a.y = a.y / length;
    a.z = a.z / length;
    return a;
}
inline Vector3 Normalized(Vector3 a) { return Normalize(a); }
bool Equals(Vector3 a, Vector3 b);
bool Differs(Vector3 a, Vector3 b);
// |a - b| < eps, strictly.
bool NearlyEqual(float a, float b, float eps);

inline Vector3 operator+(Vector3 a, Vector3 b) { return Add(a, b); }
inline Vector3 operator-(Vector3 a, Vector3 b) { return Subtract(a, b); }
inline Vector3 operator*(Vector3 a, float s) { return Scale(a, s); }
inline Vector3 operator*(float s, Vector3 a) { return Scale(s, a); }

// Double-precision vectors, for work whose results are not the compiled
// map's floats: the level's extent, the renderer's picture. Each operation
// is one rounded double operation in the written order. The operations are
// found through their arguments only, so a call with braced lists still
// means the float vectors.
struct Vector3d {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    friend Vector3d operator+(Vector3d a, Vector3d b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend Vector3d operator-(Vector3d a, Vector3d b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Vector3d operator*(Vector3d a, double s) { return {a.x * s, a.y * s, a.z * s}; }
    friend double Dot(Vector3d a, Vector3d b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
    friend Vector3d Cross(Vector3d a, Vector3d b) {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
    friend double Length(Vector3d a) { return std::sqrt(Dot(a, a)); }
};

inline Vector3d ToDouble(Vector3 v) { return {v.x, v.y, v.z}; }

// An oriented plane: p lies on it when Dot(normal, p) + d == 0 and in front
// when that value is positive.
struct Plane {
    float d = 0.0f;
    Vector3 normal;

    Plane() = default;
    // The normal is normalised; d is stored as given (not rescaled).
    Plane(float nx, float ny, float nz, float d_);

    static Plane FromPointNormal(Vector3 p, Vector3 n);
    // Normal = Normalized(Cross(p1 - p0, p2 - p0)): counter-clockwise points
    // face the viewer. Collinear points give a NaN plane.
    static Plane FromPoints(Vector3 p0, Vector3 p1, Vector3 p2);
};

// The plane facing the other way: reversed normal and -d.
Plane Reversed(const Plane& plane);

// ((p.x*nx + p.y*ny) + p.z*nz) + d
inline float Distance(const Plane& plane, Vector3 p) { return Dot(p, plane.normal) + plane.d; }

// Crossing point of segment p..q with the plane; returns the parameter t.
// Callers pass endpoints on opposite sides, so the denominator is not 0.
inline float IntersectSegment(const Plane& plane, Vector3 p, Vector3 q, Vector3& out) {
    const float dp = Dot(p, plane.normal);
    const float dq = Dot(q, plane.normal);
    const float t = (-plane.d - dp) / (dq - dp);
    out = Add(p, Scale(Subtract(q, p), t));
    return t;
}

// Row-major 4x4 matrix, m[row][column]; points are column vectors.
struct Matrix4 {
    float m[4][4] = {};

    static Matrix4 Identity();
    // Overwrites this matrix with the rotation by -angle about the (not
    // normalised) axis, as texture axes are rotated, and returns a copy.
    Matrix4 AxisRotation(Vector3 axis, float angle);
};

Vector3 TransformPoint(Vector3 p, const Matrix4& m);

}  // namespace vexra

#include "geometry/polygon.h"

#include <cstddef>

namespace vexra {

void Polygon::Clear() {
    vertices.clear();
    vertices.shrink_to_fit();
}

bool Polygon::CopyFrom(const Polygon& source) {
    if (this == &source) return true;
    Clear();
    if (source.vertices.empty()) return true;  // the indexes stay as they were
    vertices = source.vertices;
    textureIndex = source.textureIndex;
    texInfoIndex = source.texInfoIndex;
    return true;
}

bool IsOnPlane(const Plane& plane, const Polygon& polygon) {
    if (polygon.vertices.empty()) return false;
    for (const Vector3& v : polygon.vertices) {
        const float d = Distance(plane, v);
        if (d > PLANE_EPSILON || d < -PLANE_EPSILON) return false;
    }
    return true;
}

int Classify(const Polygon& polygon, const Plane& plane) {
    return ClassifyCorners(polygon.vertices.data(), polygon.vertices.size(), plane);
}

int ClassifyCorners(const Vector3* v, size_t count, const Plane& plane) {
    // The side depends only on whether some vertex lies beyond the band in
    // front and whether some lies beyond it behind, so every vertex is
    // looked at: the loop has no branch to mispredict, which matters in the
    // visible-set search's separator builds.
    bool front = false;
    bool back = false;
    for (size_t i = 0; i < count; ++i) {
        const float d = Distance(plane, v[i]);
        front |= d > PLANE_EPSILON;
        back |= d < -PLANE_EPSILON;
    }
    if (front && back) return SIDE_SPANNING;
    return front ? SIDE_FRONT : back ? SIDE_BACK : SIDE_ON;
}

bool Split(const Plane& plane, const Polygon& polygon, Polygon& back, Polygon& front) {
    const std::vector<Vector3>& in = polygon.vertices;
    if (in.empty()) return false;
    const std::size_t count = in.size();

    std::vector<Vector3> frontSeq;
    std::vector<Vector3> backSeq;
    frontSeq.reserve(count + 1);
    backSeq.reserve(count + 1);
    SplitCorners(
        plane, in.data(), count, [&](std::size_t i) { return Distance(plane, in[i]); },
        [&](const Vector3& p) { frontSeq.push_back(p); }, [&](const Vector3& p) { backSeq.push_back(p); });

    // Write the outputs only after reading the input: a caller may pass the
    // input polygon as one of the outputs.
    const int32_t textureIndex = polygon.textureIndex;
    const int32_t texInfoIndex = polygon.texInfoIndex;
    if (frontSeq.size() > 2) front.vertices = std::move(frontSeq);
    if (backSeq.size() > 2) back.vertices = std::move(backSeq);
    back.textureIndex = textureIndex;
    back.texInfoIndex = texInfoIndex;
    front.textureIndex = textureIndex;
    front.texInfoIndex = texInfoIndex;
    return true;
}

bool MakeBasePolygon(float h, Plane& plane, Polygon& polygon) {
    Vector3 n = plane.normal;
    if (!NearlyEqual(LengthSquared(n), 1.0f, PLANE_EPSILON)) {
        Normalize(plane.normal);
        n = plane.normal;
    }
    const Vector3 ref = (NearlyEqual(n.y, 1.0f, PLANE_EPSILON) || NearlyEqual(n.y, -1.0f, PLANE_EPSILON))
                            ? Vector3(-1.0f, 0.0f, 0.0f)
                            : Vector3(0.0f, 1.0f, 0.0f);
    const Vector3 r = Cross(ref, n);
    const Vector3 u = Cross(r, n);
    const Vector3 c = Negate(Scale(n, plane.d));
    const Vector3 rh = Scale(r, h);
    const Vector3 uh = Scale(u, h);
    polygon.vertices.assign({
        Subtract(Subtract(c, rh), uh),
        Add(Subtract(c, rh), uh),
        Add(Add(c, rh), uh),
        Subtract(Add(c, rh), uh),
    });
    return true;
}

}  // namespace vexra

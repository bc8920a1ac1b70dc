// The convex planar polygon that carries faces, face fragments, portals and
// sight windows through the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/vector.h"

namespace vexra {

// Band of every point-versus-plane decision: |distance| <= 0.2 is "on".
inline constexpr float PLANE_EPSILON = 0.2f;
// Half-size of every base square (brush sides and portals).
inline constexpr float BASE_POLYGON_HALF_SIZE = 5800.0f;

inline constexpr int SIDE_FRONT = 1;
inline constexpr int SIDE_BACK = -1;
inline constexpr int SIDE_ON = 0;
inline constexpr int SIDE_SPANNING = -2;

struct Polygon {
    // Boundary order; empty means the polygon has no vertex array.
    std::vector<Vector3> vertices;
    int32_t textureIndex = 0;
    int32_t texInfoIndex = 0;

    int32_t VertexCount() const { return static_cast<int32_t>(vertices.size()); }
    bool Empty() const { return vertices.empty(); }

    // Frees the vertices; the indexes stay.
    void Clear();
    // Deep copy. An empty source leaves this polygon empty and keeps its
    // indexes. Returns false only when memory runs out.
    bool CopyFrom(const Polygon& source);
};

// True when every vertex lies within the band of the plane; false for a
// polygon without vertices.
bool IsOnPlane(const Plane& plane, const Polygon& polygon);

// SIDE_SPANNING when vertices lie beyond the band on both sides, else
// SIDE_FRONT or SIDE_BACK when some lie beyond it on that side, else SIDE_ON.
int Classify(const Polygon& polygon, const Plane& plane);
// Classify of the corners v[0], ..., v[count - 1].
int ClassifyCorners(const Vector3* v, size_t count, const Plane& plane);

// The rule of Split over the corners in[0], ..., in[count - 1], whose
// distances to the plane `distance(i)` gives as Distance computes them:
// front(p) and back(p) receive the two sides' corners in order, corners
// inside the band and crossing points on both.
template <typename DistanceOf, typename Front, typename Back>
void SplitCorners(const Plane& plane, const Vector3* in, size_t count, DistanceOf distance, Front front, Back back) {
    if (count == 0) return;
    float current = distance(size_t{0});
    for (size_t i = 0; i < count; ++i) {
        const size_t j = i + 1 == count ? 0 : i + 1;
        const float next = distance(j);
        if (current > -PLANE_EPSILON) front(in[i]);
        if (current < PLANE_EPSILON) back(in[i]);
        if ((current > PLANE_EPSILON && next < -PLANE_EPSILON) ||
            (current < -PLANE_EPSILON && next > PLANE_EPSILON)) {
            Vector3 crossing;
            IntersectSegment(plane, in[i], in[j], crossing);
            front(crossing);
            back(crossing);
        }
        current = next;
    }
}

// Cuts the polygon by the plane. Vertices inside the band go to both pieces;
// a piece that would get 2 or fewer vertices is left untouched, so callers
// clear both outputs first and test VertexCount() > 2 afterwards. Both
// outputs receive the polygon's indexes. False when the polygon has no
// vertices.
bool Split(const Plane& plane, const Polygon& polygon, Polygon& back, Polygon& front);

// A square of half-size h (times |Cross(ref, n)|) on the plane, wound so that
// its first three vertices give the plane's normal. Normalises the plane's
// normal in place when it is far from unit length.
bool MakeBasePolygon(float halfSize, Plane& plane, Polygon& polygon);

}  // namespace vexra

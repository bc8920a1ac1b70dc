#include "mapinput/face_subdivision.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace vexra {

namespace {

// Corners cut from whole-numbered brush points land within a few float
// steps of their places: a face that long (and a strip count that far over
// a whole number) does not count as longer.
constexpr double SLACK = 0.01;

// The face's pieces along one axis (a unit vector): cut at the planes
// across the axis that divide its extent into equal strips of at most size.
void CutAlong(const Polygon& polygon, Vector3 axis, float size, std::vector<Polygon>& out) {
    float low = INFINITY;
    float high = -INFINITY;
    for (const Vector3& v : polygon.vertices) {
        const float s = Dot(v, axis);
        low = std::min(low, s);
        high = std::max(high, s);
    }
    const double extent = static_cast<double>(high) - static_cast<double>(low);
    if (!(extent > static_cast<double>(size) + SLACK)) {
        out.push_back(polygon);
        return;
    }
    const int strips = static_cast<int>(std::ceil((extent - SLACK) / static_cast<double>(size)));
    Polygon rest = polygon;
    for (int i = 1; i < strips && rest.VertexCount() > 2; ++i) {
        // Distance(plane, p) = Dot(p, axis) - cut: the strip below is behind.
        const float cut = static_cast<float>(static_cast<double>(low) + extent * i / strips);
        const Plane plane(axis.x, axis.y, axis.z, -cut);
        Polygon back;
        Polygon front;
        Split(plane, rest, back, front);
        if (back.VertexCount() > 2 && front.VertexCount() > 2) {
            out.push_back(std::move(back));
            rest = std::move(front);
        }
    }
    if (rest.VertexCount() > 2) out.push_back(std::move(rest));
}

bool UnitAxis(Vector3 axis, Vector3& unit) {
    const float length = Length(axis);
    if (!(length > 0.0f) || !std::isfinite(length)) return false;
    unit = Scale(axis, 1.0f / length);
    return true;
}

}  // namespace

void SubdividePolygon(const Polygon& polygon, const TexInfo& axes, float size, std::vector<Polygon>& out) {
    Vector3 u;
    Vector3 v;
    if (!(size > 0.0f) || polygon.VertexCount() < 3) {
        out.push_back(polygon);
        return;
    }
    std::vector<Polygon> strips;
    if (UnitAxis(axes.uAxis, u)) {
        CutAlong(polygon, u, size, strips);
    } else {
        strips.push_back(polygon);
    }
    const size_t first = out.size();
    for (const Polygon& strip : strips) {
        if (UnitAxis(axes.vAxis, v)) {
            CutAlong(strip, v, size, out);
        } else {
            out.push_back(strip);
        }
    }
    if (out.size() == first) out.push_back(polygon);
}

}  // namespace vexra

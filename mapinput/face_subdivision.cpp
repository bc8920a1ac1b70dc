#include "mapinput/face_subdivision.h"

#include <algorithm>
#include <cmath>
#include <deque>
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

int32_t SubdivideFaces(MapData& map, float size) {
    if (!(size > 0.0f)) return 0;
    std::deque<Face> faces;
    int32_t added = 0;
    std::vector<Polygon> strips;
    std::vector<Polygon> pieces;
    for (Face& face : map.faces) {
        Vector3 u;
        Vector3 v;
        const bool hasAxes = face.texInfo >= 0 && static_cast<size_t>(face.texInfo) < map.texInfos.entries.size();
        if (face.polygon.VertexCount() < 3 || !hasAxes) {
            faces.push_back(std::move(face));
            continue;
        }
        const TexInfo& axes = map.texInfos.entries[static_cast<size_t>(face.texInfo)].value;
        strips.clear();
        if (UnitAxis(axes.uAxis, u)) {
            CutAlong(face.polygon, u, size, strips);
        } else {
            strips.push_back(face.polygon);
        }
        pieces.clear();
        for (const Polygon& strip : strips) {
            if (UnitAxis(axes.vAxis, v)) {
                CutAlong(strip, v, size, pieces);
            } else {
                pieces.push_back(strip);
            }
        }
        if (pieces.empty()) pieces.push_back(face.polygon);
        added += static_cast<int32_t>(pieces.size()) - 1;
        for (Polygon& piece : pieces) {
            Face copy;
            copy.polygon = std::move(piece);
            copy.texInfo = face.texInfo;
            copy.texture = face.texture;
            copy.plane = face.plane;
            faces.push_back(std::move(copy));
        }
    }
    map.faces = std::move(faces);
    return added;
}

}  // namespace vexra

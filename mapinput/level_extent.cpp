#include "mapinput/level_extent.h"

#include <algorithm>
#include <cmath>

#include "geometry/polygon.h"

namespace vexra {

namespace {

struct SidePlane {
    Vector3d normal;
    double d = 0.0;
    Vector3 floatNormal;  // as the square is built on it
    bool usable = false;
};

// The first square of every outline: far beyond any level a float map can
// hold, so that only the brush's own planes bound a closed side, and a
// vertex beyond OPEN_LIMIT shows a side the brush leaves open.
constexpr double START_HALF_SIZE = 1.0e7;
constexpr double OPEN_LIMIT = 1.0e6;
// Corners within this distance of a plane count as on it.
constexpr double CLIP_EPSILON = 0.001;

// The plane a face is cut with: MakeBasePolygon normalises a normal that is
// far from unit length in place and keeps d.
SidePlane EffectivePlane(const Plane& plane) {
    SidePlane side;
    Vector3 n = plane.normal;
    if (!NearlyEqual(LengthSquared(n), 1.0f, PLANE_EPSILON)) Normalize(n);
    side.floatNormal = n;
    side.normal = ToDouble(n);
    side.d = plane.d;
    side.usable = std::isfinite(side.normal.x) && std::isfinite(side.normal.y) && std::isfinite(side.normal.z) &&
                  std::isfinite(side.d) && Length(side.normal) > 0.5;
    return side;
}

// The part of the outline behind the plane (inside the brush).
std::vector<Vector3d> KeepBehind(const std::vector<Vector3d>& in, const SidePlane& plane) {
    std::vector<Vector3d> out;
    const size_t count = in.size();
    for (size_t i = 0; i < count; ++i) {
        const Vector3d a = in[i];
        const Vector3d b = in[(i + 1) % count];
        const double da = Dot(plane.normal, a) + plane.d;
        const double db = Dot(plane.normal, b) + plane.d;
        if (da <= CLIP_EPSILON) out.push_back(a);
        if ((da < -CLIP_EPSILON && db > CLIP_EPSILON) || (da > CLIP_EPSILON && db < -CLIP_EPSILON))
            out.push_back(a + (b - a) * (da / (da - db)));
    }
    return out.size() >= 3 ? out : std::vector<Vector3d>{};
}

// A square of START_HALF_SIZE on the plane, any orientation.
std::vector<Vector3d> StartSquare(const SidePlane& plane) {
    const Vector3d n = plane.normal * (1.0 / Length(plane.normal));
    const Vector3d ref = std::fabs(n.y) < 0.9 ? Vector3d{0, 1, 0} : Vector3d{1, 0, 0};
    Vector3d r = Cross(ref, n);
    r = r * (START_HALF_SIZE / Length(r));
    const Vector3d u = Cross(n, r);
    const Vector3d c = n * (-plane.d / Length(plane.normal));
    return {c - r - u, c - r + u, c + r + u, c + r - u};
}

// The half-size the side's square needs to hold these corners: their
// reach along the square's two axes, which MakeBasePolygon scales by
// |Cross(ref, n)|, less the plane band.
double NeededHalfSize(const SidePlane& plane, const std::vector<Vector3d>& corners) {
    const Vector3 n = plane.floatNormal;
    const Vector3d ref = (NearlyEqual(n.y, 1.0f, PLANE_EPSILON) || NearlyEqual(n.y, -1.0f, PLANE_EPSILON))
                          ? Vector3d{-1, 0, 0}
                          : Vector3d{0, 1, 0};
    const Vector3d r = Cross(ref, plane.normal);
    const Vector3d u = Cross(r, plane.normal);
    const double rLength = Length(r);
    const double uLength = Length(u);
    if (rLength < 1e-6 || uLength < 1e-6) return 0.0;
    const Vector3d c = plane.normal * -plane.d;
    double needed = 0.0;
    for (const Vector3d& p : corners) {
        const Vector3d q = p - c;
        needed = std::max(needed, (std::fabs(Dot(q, r)) / rLength - PLANE_EPSILON) / rLength);
        needed = std::max(needed, (std::fabs(Dot(q, u)) / uLength - PLANE_EPSILON) / uLength);
    }
    return needed;
}

}  // namespace

double LevelExtent::Reach() const {
    if (Empty()) return 0.0;
    double sum = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        const double far = std::max(std::fabs(minimum[axis]), std::fabs(maximum[axis]));
        sum += far * far;
    }
    return std::sqrt(sum);
}

void AddBrushToExtent(LevelExtent& extent, const std::vector<Plane>& planes) {
    std::vector<SidePlane> sides;
    sides.reserve(planes.size());
    for (const Plane& plane : planes) sides.push_back(EffectivePlane(plane));
    for (size_t i = 0; i < sides.size(); ++i) {
        if (!sides[i].usable) continue;
        std::vector<Vector3d> outline = StartSquare(sides[i]);
        for (size_t j = 0; j < sides.size() && !outline.empty(); ++j) {
            if (j != i && sides[j].usable) outline = KeepBehind(outline, sides[j]);
        }
        if (outline.empty()) continue;
        const bool open = std::any_of(outline.begin(), outline.end(), [](const Vector3d& p) {
            return std::fabs(p.x) > OPEN_LIMIT || std::fabs(p.y) > OPEN_LIMIT || std::fabs(p.z) > OPEN_LIMIT;
        });
        if (open) continue;
        for (const Vector3d& p : outline) {
            const double c[3] = {p.x, p.y, p.z};
            for (int axis = 0; axis < 3; ++axis) {
                if (extent.Empty()) {
                    extent.minimum[0] = extent.maximum[0] = p.x;
                    extent.minimum[1] = extent.maximum[1] = p.y;
                    extent.minimum[2] = extent.maximum[2] = p.z;
                }
                extent.minimum[axis] = std::min(extent.minimum[axis], c[axis]);
                extent.maximum[axis] = std::max(extent.maximum[axis], c[axis]);
            }
        }
        extent.neededHalfSizes.push_back(NeededHalfSize(sides[i], outline));
    }
}

int32_t CountSidesPastSquare(const LevelExtent& extent, float halfSize) {
    return static_cast<int32_t>(std::count_if(extent.neededHalfSizes.begin(), extent.neededHalfSizes.end(),
                                              [halfSize](double needed) { return needed > halfSize; }));
}

}  // namespace vexra

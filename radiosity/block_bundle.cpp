// The regions of a bundle, built before its descent: a polytope that holds
// the hull of every corner centre of its two blocks (BuildPointHull), and
// one endpoint region per block (CornerHull). Start at BuildBundle, at the
// end of the file.
#include "radiosity/block_sight.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "radiosity/block_sight_internal.h"

namespace vexra {

using block_sight::ClipHull;
using block_sight::ClipResult;
using block_sight::PlaneValue;

namespace {

// Copies the corners and faces a hull uses (not its whole capacity).
void CopyHull(const BlockHull& from, BlockHull& to) {
    to.pointCount = from.pointCount;
    to.faceCount = from.faceCount;
    std::copy(from.points, from.points + from.pointCount, to.points);
    std::copy(from.faceStart, from.faceStart + from.faceCount + 1, to.faceStart);
    std::copy(from.ring, from.ring + from.faceStart[from.faceCount], to.ring);
}

// Builds in out a polytope that holds the convex hull of points[0..count)
// (count at most 8), with spareHull as scratch. False when it could not be
// built.
bool BuildPointHull(const BlockPoint* points, int count, const BlockLimits& limits, BlockHull& out,
                    BlockHull& spareHull) {
    if (count < 1 || count > 8) return false;
    BlockHull* hull = &out;
    BlockHull* spare = &spareHull;

    // Cuts that would take off less than near are not made (see ClipHull).
    const double near = 0x1p-30 * limits.scale;
    // Start from the box of the points, widened so that it never is flat.
    // The widening stays below near: a supporting plane that is a face of
    // the box (walls and floors are mostly aligned with the axes) then
    // leaves the box as it is instead of cutting a thin slice off it.
    BlockPoint low = points[0], high = points[0];
    for (int i = 1; i < count; ++i) {
        low = {std::min(low.x, points[i].x), std::min(low.y, points[i].y), std::min(low.z, points[i].z)};
        high = {std::max(high.x, points[i].x), std::max(high.y, points[i].y), std::max(high.z, points[i].z)};
    }
    const double widen = 0x1p-31 * limits.scale;
    low = {low.x - widen, low.y - widen, low.z - widen};
    high = {high.x + widen, high.y + widen, high.z + widen};
    hull->pointCount = 8;
    for (int i = 0; i < 8; ++i) {
        hull->points[i] = {(i & 1) ? high.x : low.x, (i & 2) ? high.y : low.y, (i & 4) ? high.z : low.z};
    }
    static constexpr uint16_t BOX_RINGS[6][4] = {{0, 2, 6, 4}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                                 {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 5, 7, 6}};
    hull->faceCount = 6;
    for (int f = 0; f < 6; ++f) {
        hull->faceStart[f] = static_cast<uint16_t>(4 * f);
        for (int k = 0; k < 4; ++k) hull->ring[4 * f + k] = BOX_RINGS[f][k];
    }
    hull->faceStart[6] = 24;

    // Then cut it down to the points' hull: every plane through three of the
    // points with all points on one side is a supporting plane. The cut is
    // placed at the extreme value the points take, moved out by more than
    // the rounding of that value, so every point stays inside. Every cut
    // keeps every point, so leaving a cut out never loses a point either: it
    // only leaves the polytope larger. That is what makes the three
    // shortcuts below safe.
    const double slack = 0x1p-40 * 4.0 * limits.scale;
    // on[v]: the planes cut so far that point v lies on (one bit each).
    uint32_t on[8] = {};
    int planeCount = 0;
    // Cuts along the plane with normal n (any length) through point p when
    // all points lie on one side of it. Returns whether they lie on both (a
    // flat set).
    bool failed = false;
    auto cut = [&](double n[3], const BlockPoint& p) {
        const double length2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        const double least = 0x1p-40 * limits.scale * limits.scale;
        if (!(length2 > least * least)) return false;
        const double length = std::sqrt(length2);
        n[0] /= length;
        n[1] /= length;
        n[2] /= length;
        const double d = -(n[0] * p.x + n[1] * p.y + n[2] * p.z);
        double value[8];
        double lo = PlaneValue(n, d, points[0]), hi = lo;
        value[0] = lo;
        for (int v = 1; v < count; ++v) {
            value[v] = PlaneValue(n, d, points[v]);
            lo = std::min(lo, value[v]);
            hi = std::max(hi, value[v]);
        }
        const std::pair<bool, double> cuts[2] = {{false, hi + slack}, {true, lo - slack}};
        // A plane at right angles to an axis is a face of the box (within
        // the widening, which is below near): every corner lies within near
        // of the cut, which would leave the hull as it is.
        const bool boxFace = (n[0] == 0.0) + (n[1] == 0.0) + (n[2] == 0.0) == 2;
        for (int c = 0; c < 2; ++c) {
            if (c == 0 ? !(hi <= near) : !(lo >= -near)) continue;
            const ClipResult result =
                boxFace ? ClipResult::Unchanged : ClipHull(*hull, n, d, cuts[c].second, cuts[c].first, near, *spare);
            if (result == ClipResult::Empty) failed = true;
            if (result == ClipResult::Clipped) std::swap(hull, spare);
            if (planeCount < 32) {
                const uint32_t bit = uint32_t{1} << planeCount++;
                for (int v = 0; v < count; ++v) {
                    if (c == 0 ? value[v] >= -near : value[v] <= near) on[v] |= bit;
                }
            }
        }
        return hi <= near && lo >= -near;
    };
    // Shortcut 1: three points that lie on one plane cut already span that
    // plane again (or, when they lie on a line, a plane through an edge of
    // the hull, which the planes beside that edge cut already).
    // Shortcut 2: a plane with points well on both sides is no supporting
    // plane. Told along n itself, from the points' offsets to the first of
    // the three, without the root and the divisions of the unit normal; the
    // bound is twice the one the cut uses, so the roundings of the two ways
    // cannot matter. The offsets are kept for eight points (the missing ones
    // repeat the first point, which changes no side), so the test runs
    // without branches over a fixed count.
    bool flat = false;
    double flatNormal[3] = {0.0, 0.0, 0.0};
    auto twoSided = [&](const double n[3], const double rx[8], const double ry[8], const double rz[8]) {
        const double bound2 = 4.0 * near * near * (n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        double most = 0.0, least = 0.0;
        for (int v = 0; v < 8; ++v) {
            const double w = n[0] * rx[v] + n[1] * ry[v] + n[2] * rz[v];
            most = std::max(most, w);
            least = std::min(least, w);
        }
        return most * most > bound2 && least * least > bound2;
    };
    for (int i = 0; i < count; ++i) {
        const BlockPoint& p = points[i];
        double rx[8], ry[8], rz[8];
        for (int v = 0; v < 8; ++v) {
            const BlockPoint& q = points[v < count ? v : 0];
            rx[v] = q.x - p.x;
            ry[v] = q.y - p.y;
            rz[v] = q.z - p.z;
        }
        for (int j = i + 1; j < count; ++j) {
            for (int k = j + 1; k < count; ++k) {
                if (on[i] & on[j] & on[k]) continue;
                double n[3] = {ry[j] * rz[k] - rz[j] * ry[k], rz[j] * rx[k] - rx[j] * rz[k],
                               rx[j] * ry[k] - ry[j] * rx[k]};
                if (twoSided(n, rx, ry, rz)) continue;
                if (cut(n, p) && !flat) {
                    flat = true;
                    std::copy(n, n + 3, flatNormal);
                }
            }
        }
    }
    // A flat set (all points within rounding of one plane) has its hull's
    // edges in that plane: cut along the planes through two points that
    // stand upright on it. Shortcut 3: two points on one such plane cut
    // already span it again.
    if (flat) {
        std::fill(on, on + 8, uint32_t{0});
        planeCount = 0;
        for (int i = 0; i < count; ++i) {
            for (int j = i + 1; j < count; ++j) {
                if (on[i] & on[j]) continue;
                const BlockPoint& p = points[i];
                const double e[3] = {points[j].x - p.x, points[j].y - p.y, points[j].z - p.z};
                double n[3] = {e[1] * flatNormal[2] - e[2] * flatNormal[1], e[2] * flatNormal[0] - e[0] * flatNormal[2],
                               e[0] * flatNormal[1] - e[1] * flatNormal[0]};
                cut(n, p);
            }
        }
    }
    if (failed) return false;
    if (hull != &out) CopyHull(*hull, out);
    return true;
}

// The hull of one block's corners, built directly: a single point (no
// faces), or the tetrahedron of four corners with its four triangles as
// faces. The triangles hold all six edges between the corners, which is all
// a cut needs, even when the corners lie in one plane.
bool CornerHull(const BlockPoint* corners, int count, const BlockLimits& limits, BlockHull& out,
                BlockHull& spare) {
    if (count == 1) {
        out.pointCount = 1;
        out.points[0] = corners[0];
        out.faceCount = 0;
        out.faceStart[0] = 0;
        return true;
    }
    if (count != 4) return BuildPointHull(corners, count, limits, out, spare);
    static constexpr uint16_t TRIANGLES[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    out.pointCount = 4;
    std::copy(corners, corners + 4, out.points);
    out.faceCount = 4;
    for (int f = 0; f < 4; ++f) {
        out.faceStart[f] = static_cast<uint16_t>(3 * f);
        for (int k = 0; k < 3; ++k) out.ring[3 * f + k] = TRIANGLES[f][k];
    }
    out.faceStart[4] = 12;
    return true;
}

}  // namespace

void PrepareBlockScratch(const SightTree& tree, BlockScratch& scratch) {
    const size_t levels = static_cast<size_t>(tree.depth) + 2;
    if (scratch.hulls.size() < BLOCK_SLOTS * (levels + 1)) scratch.hulls.resize(BLOCK_SLOTS * (levels + 1));
    scratch.frames.reserve(levels);
}

bool BuildBundle(const BlockPoint* sources, int sourceCount, const BlockPoint* receivers, int receiverCount,
                 const BlockLimits& limits, BlockScratch& scratch) {
    if (sourceCount + receiverCount > 8 || scratch.hulls.size() < BLOCK_SLOTS) return false;
    BlockPoint all[8];
    std::copy(sources, sources + sourceCount, all);
    std::copy(receivers, receivers + receiverCount, all + sourceCount);
    BlockHull* slots = scratch.hulls.data();
    return BuildPointHull(all, sourceCount + receiverCount, limits, slots[0], slots[3]) &&
           CornerHull(sources, sourceCount, limits, slots[1], slots[3]) &&
           CornerHull(receivers, receiverCount, limits, slots[2], slots[3]);
}

void BuildBundleEnds(const BlockPoint* sources, int sourceCount, const BlockPoint* receivers, int receiverCount,
                     const BlockLimits& limits, BlockScratch& scratch) {
    BlockHull* slots = scratch.hulls.data();
    CornerHull(sources, sourceCount, limits, slots[1], slots[3]);
    CornerHull(receivers, receiverCount, limits, slots[2], slots[3]);
}

}  // namespace vexra

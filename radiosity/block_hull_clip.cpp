// Cutting a convex hull by a plane: ClipHull, which makes every region of
// a descent and the polytope of a bundle's corners. The whole file is that
// one function; start at the comment above it.
#include "radiosity/block_sight_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace vexra::block_sight {

// out = the part of in where the plane value is >= threshold (keepAbove) or
// <= threshold. The corners of the part are the corners of in on the kept
// side and the points where edges of in cross the plane; every face is cut
// with its ring order kept, and the cut surface becomes a new face, its
// corners in boundary order: the order the cut faces' edges give, or when
// they do not give one, the angular order around their centroid. Failed: out
// of room, or the cut face's order does not check out as convex; the caller
// then keeps in, which holds the part.
// A cut that would take off less than `shave` (in plane-value units) is not
// made: keeping a little more than the part never loses a segment, and it
// spares the hull slivers of rounding size.
ClipResult ClipHull(const BlockHull& in, const double n[3], double d, double threshold, bool keepAbove,
                    double shave, BlockHull& out) {
    double value[BLOCK_HULL_POINTS];
    // The lowest and highest value tell whether any corner is dropped or
    // kept; a value that is not a number fails the clip.
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    bool number = true;
    for (int i = 0; i < in.pointCount; ++i) {
        const double v = PlaneValue(n, d, in.points[i]) - threshold;
        value[i] = keepAbove ? v : -v;
        number = number && value[i] == value[i];
        lowest = std::min(lowest, value[i]);
        highest = std::max(highest, value[i]);
    }
    if (!number) return ClipResult::Failed;
    if (!(lowest < -shave)) return ClipResult::Unchanged;
    if (!(highest >= 0.0)) return ClipResult::Empty;

    int16_t map[BLOCK_HULL_POINTS];
    bool kept[BLOCK_HULL_POINTS];
    bool onPlane = false;  // a kept corner lies on the plane
    out.pointCount = 0;
    out.faceCount = 0;
    for (int i = 0; i < in.pointCount; ++i) {
        kept[i] = value[i] >= 0.0;
        onPlane = onPlane || value[i] == 0.0;
        map[i] = -1;
        if (kept[i]) {
            map[i] = static_cast<int16_t>(out.pointCount);
            out.points[out.pointCount++] = in.points[i];
        }
    }
    struct EdgePoint {
        int kept, dropped, index;
    };
    EdgePoint edges[BLOCK_HULL_POINTS];
    int edgeCount = 0;
    // The corners of the cut face, each once, in the order they are met:
    // the crossing points as they are made, the kept corners on the plane
    // when first met.
    uint16_t cap[BLOCK_HULL_POINTS];
    int capCount = 0;
    // The edges of the cut face, found face by face: neighbours[2 p] and
    // [2 p + 1] are the corners beside the cut face's corner p (-1: none
    // yet), set up when p joins the cut face. linked: every face gave one
    // edge so far and no corner has more than two neighbours.
    int8_t neighbours[2 * BLOCK_HULL_POINTS];
    bool linked = true;
    auto addCap = [&](int index) {
        cap[capCount++] = static_cast<uint16_t>(index);
        neighbours[2 * index] = -1;
        neighbours[2 * index + 1] = -1;
    };
    bool room = true;
    auto edgePoint = [&](int keptCorner, int dropped) {
        for (int k = 0; k < edgeCount; ++k) {
            if (edges[k].kept == keptCorner && edges[k].dropped == dropped) return edges[k].index;
        }
        if (out.pointCount == BLOCK_HULL_POINTS) {
            room = false;
            return 0;
        }
        const double t = value[keptCorner] / (value[keptCorner] - value[dropped]);
        const BlockPoint& a = in.points[keptCorner];
        const BlockPoint& b = in.points[dropped];
        const int index = out.pointCount++;
        out.points[index] = {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
        edges[edgeCount++] = {keptCorner, dropped, index};
        addCap(index);
        return index;
    };
    auto link = [&](int from, int to) {
        int8_t* slot = &neighbours[2 * from];
        if (slot[0] < 0) {
            slot[0] = static_cast<int8_t>(to);
            return true;
        }
        if (slot[1] < 0 && slot[0] != to) {
            slot[1] = static_cast<int8_t>(to);
            return true;
        }
        return false;
    };

    int ringSize = 0;
    auto push = [&](int index) {
        if (ringSize == BLOCK_HULL_RING) {
            room = false;
            return;
        }
        out.ring[ringSize++] = static_cast<uint16_t>(index);
    };
    for (int f = 0; f < in.faceCount && room; ++f) {
        const int begin = in.faceStart[f];
        const int end = in.faceStart[f + 1];
        const int start = ringSize;
        // Faces wholly on one side (most of them) need no walk: one is
        // dropped, the other kept as it is.
        int keptHere = 0;
        for (int k = begin; k < end; ++k) keptHere += kept[in.ring[k]];
        if (keptHere == 0) continue;
        if (keptHere == end - begin && !onPlane && end - begin >= 3) {
            if (ringSize + (end - begin) > BLOCK_HULL_RING || out.faceCount == BLOCK_HULL_FACES) {
                room = false;
                break;
            }
            for (int k = begin; k < end; ++k) out.ring[ringSize++] = static_cast<uint16_t>(map[in.ring[k]]);
            out.faceStart[out.faceCount++] = static_cast<uint16_t>(start);
            continue;
        }
        int leave = -1, arrive = -1, leaves = 0, arrivals = 0;
        for (int k = begin; k < end && room; ++k) {
            const int current = in.ring[k];
            const int next = in.ring[k + 1 == end ? begin : k + 1];
            const bool currentKept = kept[current];
            const bool nextKept = kept[next];
            if (currentKept) {
                push(map[current]);
                // A kept corner on the plane joins the cut face once (a
                // rare case: a search will do).
                if (value[current] == 0.0 && std::find(cap, cap + capCount, map[current]) == cap + capCount) {
                    addCap(map[current]);
                }
            }
            if (currentKept != nextKept) {
                const int keptCorner = currentKept ? current : next;
                const int dropped = currentKept ? next : current;
                // A kept corner on the plane is itself the crossing.
                int crossing = map[keptCorner];
                if (value[keptCorner] > 0.0) {
                    crossing = edgePoint(keptCorner, dropped);
                    push(crossing);
                }
                (currentKept ? leave : arrive) = crossing;
                ++(currentKept ? leaves : arrivals);
            }
        }
        // The face's boundary leaves the kept side once and comes back once:
        // the cut face has an edge between those two crossings.
        if (leaves == 1 && arrivals == 1 && leave != arrive) {
            linked = linked && link(leave, arrive) && link(arrive, leave);
        } else if (leaves != 0 || arrivals != 0) {
            linked = false;
        }
        if (ringSize - start < 3) {
            ringSize = start;  // nothing of the face is left but an edge or a corner
            continue;
        }
        if (out.faceCount == BLOCK_HULL_FACES) {
            room = false;
            break;
        }
        out.faceStart[out.faceCount++] = static_cast<uint16_t>(start);
    }
    if (!room) return ClipResult::Failed;

    if (capCount >= 3) {
        if (out.faceCount == BLOCK_HULL_FACES || ringSize + capCount > BLOCK_HULL_RING) return ClipResult::Failed;
        // A frame in the plane: any two independent directions keep the
        // cyclic order of directions (an invertible linear map does).
        double axis[3] = {0.0, 0.0, 0.0};
        const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
        axis[ax <= ay && ax <= az ? 0 : (ay <= az ? 1 : 2)] = 1.0;
        const double e1[3] = {n[1] * axis[2] - n[2] * axis[1], n[2] * axis[0] - n[0] * axis[2],
                              n[0] * axis[1] - n[1] * axis[0]};
        const double e2[3] = {n[1] * e1[2] - n[2] * e1[1], n[2] * e1[0] - n[0] * e1[2], n[0] * e1[1] - n[1] * e1[0]};
        double px[BLOCK_HULL_POINTS], py[BLOCK_HULL_POINTS];
        // The boundary order of the cut face: when every corner has its two
        // neighbours and following them goes once round all corners, that
        // walk is the order (the edges of the cut face are the ones the faces
        // gave). Otherwise the corners are put in angular order around their
        // centroid (the cyclic order of directions around an inner point is
        // the boundary order of a convex polygon).
        bool walked = linked;
        if (walked) {
            uint16_t order[BLOCK_HULL_POINTS];
            int previous = -1, corner = cap[0];
            for (int k = 0; k < capCount && walked; ++k) {
                order[k] = static_cast<uint16_t>(corner);
                const int8_t* beside = &neighbours[2 * corner];
                if (beside[1] < 0) {
                    walked = false;
                    break;
                }
                const int following = beside[0] != previous ? beside[0] : beside[1];
                previous = corner;
                corner = following;
                // Back at the start only after the last corner.
                if ((corner == cap[0]) != (k == capCount - 1)) walked = false;
            }
            if (walked) {
                std::copy(order, order + capCount, cap);
                // Offsets from one corner: the turns below only need
                // differences.
                const BlockPoint& origin = out.points[cap[0]];
                for (int k = 0; k < capCount; ++k) {
                    const BlockPoint& p = out.points[cap[k]];
                    const double q[3] = {p.x - origin.x, p.y - origin.y, p.z - origin.z};
                    px[k] = q[0] * e1[0] + q[1] * e1[1] + q[2] * e1[2];
                    py[k] = q[0] * e2[0] + q[1] * e2[1] + q[2] * e2[2];
                }
            }
        }
        if (!walked) {
            BlockPoint centre;
            for (int k = 0; k < capCount; ++k) {
                centre.x += out.points[cap[k]].x;
                centre.y += out.points[cap[k]].y;
                centre.z += out.points[cap[k]].z;
            }
            const double share = 1.0 / capCount;
            centre = {centre.x * share, centre.y * share, centre.z * share};
            double angle[BLOCK_HULL_POINTS];
            for (int k = 0; k < capCount; ++k) {
                const BlockPoint& p = out.points[cap[k]];
                const double q[3] = {p.x - centre.x, p.y - centre.y, p.z - centre.z};
                px[k] = q[0] * e1[0] + q[1] * e1[1] + q[2] * e1[2];
                py[k] = q[0] * e2[0] + q[1] * e2[1] + q[2] * e2[2];
                // A pseudo-angle: grows with the angle around the centre, as
                // the sort needs, without a transcendental call.
                const double sum = std::fabs(px[k]) + std::fabs(py[k]);
                const double slope = sum > 0.0 ? py[k] / sum : 0.0;
                angle[k] = px[k] >= 0.0 ? (py[k] >= 0.0 ? slope : 4.0 + slope) : 2.0 - slope;
            }
            // Insertion sort: a cut face has few corners.
            for (int k = 1; k < capCount; ++k) {
                for (int j = k; j > 0 && angle[j - 1] > angle[j]; --j) {
                    std::swap(angle[j - 1], angle[j]);
                    std::swap(px[j - 1], px[j]);
                    std::swap(py[j - 1], py[j]);
                    std::swap(cap[j - 1], cap[j]);
                }
            }
        }
        // Every turn the same way (or none): the ring is the convex boundary.
        bool left = false, right = false;
        for (int k = 0; k < capCount; ++k) {
            const int j = (k + 1) % capCount, l = (k + 2) % capCount;
            const double turn = (px[j] - px[k]) * (py[l] - py[j]) - (py[j] - py[k]) * (px[l] - px[j]);
            left = left || turn > 0.0;
            right = right || turn < 0.0;
        }
        if (left && right) return ClipResult::Failed;
        out.faceStart[out.faceCount++] = static_cast<uint16_t>(ringSize);
        for (int k = 0; k < capCount; ++k) out.ring[ringSize++] = cap[k];
    }
    out.faceStart[out.faceCount] = static_cast<uint16_t>(ringSize);
    return ClipResult::Clipped;
}

}  // namespace vexra::block_sight

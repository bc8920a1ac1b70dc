#include "radiosity/block_sight.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>

#include "geometry/polygon.h"

namespace vexra {

// Why one descent decides every single test of its bundle
// --------------------------------------------------------
// A single test (LineOfSight over the sight tree) carries sub-segments down
// the tree. At a node it computes the float distances of the two endpoints,
// calls each endpoint on (strictly inside the 0.2 band), front or behind,
// and answers
//   front-front, on-front, front-on:      the front child's answer
//   behind-behind, on-behind, behind-on:  the back child's answer
//   on-on:                                the back or the front child's answer
//   front-behind, behind-front:           the back half's and the front
//                                         half's answer, split at the plane
// So every answer is made of leaf answers by "and" and "or". A bundle's
// descent follows the same table, not for one segment but for all segments
// of the bundle at once. At every node it holds three regions: where the
// one endpoint of a sub-segment can lie, where the other can, and where any
// point of a sub-segment can (the hull).
//
// 1. Allowance. At the root the endpoints are a source centre and a
//    receiving centre. Every centre lies within the grid deviation of the
//    hull of its block's corner centres, and the regions hold those hulls.
//    A split point m = a + (b - a) t has t in [0, 1] (the two computed
//    distances have opposite signs and |-da| <= |dotB - dotA| exactly, and
//    the rounded quotient keeps that), so m lies within 5.01 u C of the point
//    a + (b - a) t of the segment in each coordinate (u = 2^-24, C the bound
//    of all coordinates): at most 9 u C away. A test splits at most once
//    per node, and only at nodes where the descent finds that a crossing
//    segment can occur, so every point a test evaluates at a node with k
//    such nodes above it lies within the allowance
//        E(k) = grid deviation + k * 9 u C + depth * clip error + hull error
//    of the region the descent holds for it (point 3 keeps this true). The
//    descent gives up below the number of splits at which the allowances
//    grow too large (maxSplits).
// 2. Sides. With the plane's float normal n and constant d, the exact
//    distance of such a point lies within |n| E(k) of the distance of a
//    region point, so within [low - |n| E, high + |n| E] over its corners
//    (a linear function takes its extremes at corners). The float distance
//    a test computes errs by at most 4.01 u (|x nx| + |y ny| + |z nz| + |d|).
//    With the double rounding of the corner distances that is the margin M:
//    an endpoint can be front only when high + M >= 0.2, behind only when
//    low - M <= -0.2, on only when neither bound excludes the band. The
//    possible sides of the two endpoints give the connectives that can occur.
// 3. Children. The front child receives whole segments whose endpoints are
//    not behind (computed distance > -0.2, so exact distance > -0.2 - M) and
//    front halves of crossing segments: the front endpoint and a split
//    point. Working through the roundings of the quotient, a split point's
//    exact distance to its plane is at most 5 distance errors plus 10 u C;
//    with the allowance that is the split band S (S plus a distance error is
//    kept below 0.15, so a split point is always "on" its plane), so split
//    points lie in the hull cut to |distance| <= S. The regions of the child
//    are the parent's cut to distance >= -0.2 - M, or that band where a split
//    point replaces an endpoint, or the cut hull where either can arrive.
//    Likewise for the back child with <= 0.2 + M. An empty region means that
//    no sub-segment of the bundle reaches the child at all (Empty).
// 4. Answer. Every segment is clear when every connective that can occur is
//    clear for every segment it sends on: the front child's answer must be
//    clear if "front" can occur, the back child's if "back" can, both if
//    "and" can, one of them if "or" can. "Blocked" is the mirror image: one
//    of them for "and", both for "or". A leaf answers for every segment
//    that reaches it. By induction from the leaves, an answer Clear
//    (Blocked) at the root means that every single test of the bundle
//    answers clear (blocked). Clips that run out of room keep the uncut
//    region, which holds the cut one.

namespace {

constexpr double BAND = static_cast<double>(PLANE_EPSILON);
constexpr double UNIT_ROUNDOFF = 0x1p-24;
// Allowance for the rounding of one clip in double (about 2^-50 of the
// scale) with a wide reserve.
constexpr double CLIP_ERROR = 0x1p-30;

enum class ClipResult { Unchanged, Clipped, Empty, Failed };

// Copies the corners and faces a hull uses (not its whole capacity).
void CopyHull(const BlockHull& from, BlockHull& to) {
    to.pointCount = from.pointCount;
    to.faceCount = from.faceCount;
    std::copy(from.points, from.points + from.pointCount, to.points);
    std::copy(from.faceStart, from.faceStart + from.faceCount + 1, to.faceStart);
    std::copy(from.ring, from.ring + from.faceStart[from.faceCount], to.ring);
}

inline double PlaneValue(const double n[3], double d, const BlockPoint& p) {
    return n[0] * p.x + n[1] * p.y + n[2] * p.z + d;
}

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


bool IsClear(BlockAnswer answer) { return answer == BlockAnswer::Clear || answer == BlockAnswer::Empty; }
bool IsBlocked(BlockAnswer answer) { return answer == BlockAnswer::Blocked || answer == BlockAnswer::Empty; }

// Sides an endpoint can take.
constexpr uint8_t ENDPOINT_FRONT = 1;
constexpr uint8_t ENDPOINT_BEHIND = 2;
constexpr uint8_t ENDPOINT_ON = 4;
// Connectives that can occur, and the crossing directions.
constexpr uint8_t JOIN_FRONT = 1;           // the front child's answer
constexpr uint8_t JOIN_BACK = 2;            // the back child's answer
constexpr uint8_t JOIN_BOTH = 4;            // "and": a crossing segment
constexpr uint8_t JOIN_EITHER = 8;          // "or": both endpoints on
constexpr uint8_t CROSS_FIRST_FRONT = 16;   // first endpoint front, second behind
constexpr uint8_t CROSS_SECOND_FRONT = 32;  // first behind, second front

uint8_t Joins(uint8_t first, uint8_t second) {
    auto has = [](uint8_t sides, uint8_t side) { return (sides & side) != 0; };
    uint8_t joins = 0;
    if ((has(first, ENDPOINT_ON) && has(second, ENDPOINT_FRONT)) || (has(first, ENDPOINT_FRONT) && has(second, ENDPOINT_ON)) ||
        (has(first, ENDPOINT_FRONT) && has(second, ENDPOINT_FRONT))) {
        joins |= JOIN_FRONT;
    }
    if ((has(first, ENDPOINT_ON) && has(second, ENDPOINT_BEHIND)) || (has(first, ENDPOINT_BEHIND) && has(second, ENDPOINT_ON)) ||
        (has(first, ENDPOINT_BEHIND) && has(second, ENDPOINT_BEHIND))) {
        joins |= JOIN_BACK;
    }
    if (has(first, ENDPOINT_FRONT) && has(second, ENDPOINT_BEHIND)) joins |= JOIN_BOTH | CROSS_FIRST_FRONT;
    if (has(first, ENDPOINT_BEHIND) && has(second, ENDPOINT_FRONT)) joins |= JOIN_BOTH | CROSS_SECOND_FRONT;
    if (has(first, ENDPOINT_ON) && has(second, ENDPOINT_ON)) joins |= JOIN_EITHER;
    return joins;
}

// The node's answer for every segment from its children's answers (point 4
// above). A child that no segment reaches is Empty, which is both.
BlockAnswer Combine(uint8_t joins, BlockAnswer front, BlockAnswer back) {
    const bool clear = (!(joins & JOIN_FRONT) || IsClear(front)) && (!(joins & JOIN_BACK) || IsClear(back)) &&
                       (!(joins & JOIN_BOTH) || (IsClear(front) && IsClear(back))) &&
                       (!(joins & JOIN_EITHER) || IsClear(front) || IsClear(back));
    const bool blocked = (!(joins & JOIN_FRONT) || IsBlocked(front)) &&
                         (!(joins & JOIN_BACK) || IsBlocked(back)) &&
                         (!(joins & JOIN_BOTH) || IsBlocked(front) || IsBlocked(back)) &&
                         (!(joins & JOIN_EITHER) || (IsBlocked(front) && IsBlocked(back)));
    if (clear && blocked) return BlockAnswer::Empty;
    if (clear) return BlockAnswer::Clear;
    if (blocked) return BlockAnswer::Blocked;
    return BlockAnswer::Unknown;
}

bool NeedsFront(uint8_t joins) { return (joins & (JOIN_FRONT | JOIN_BOTH | JOIN_EITHER)) != 0; }
bool NeedsBack(uint8_t joins) { return (joins & (JOIN_BACK | JOIN_BOTH | JOIN_EITHER)) != 0; }

// The lowest and highest plane value of a region's corners.
struct Extent {
    double low;
    double high;
};

Extent ExtentOf(const BlockHull& region, const double n[3], double d) {
    double low = PlaneValue(n, d, region.points[0]), high = low;
    for (int i = 1; i < region.pointCount; ++i) {
        const double value = PlaneValue(n, d, region.points[i]);
        low = std::min(low, value);
        high = std::max(high, value);
    }
    return {low, high};
}

uint8_t SidesOf(Extent extent, double margin) {
    const double low = extent.low, high = extent.high;
    uint8_t sides = 0;
    if (high + margin >= BAND) sides |= ENDPOINT_FRONT;
    if (low - margin <= -BAND) sides |= ENDPOINT_BEHIND;
    if (high + margin > -BAND && low - margin < BAND) sides |= ENDPOINT_ON;
    return sides;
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

BlockLimits ComputeBlockLimits(const SightTree& tree, double coordinateBound, double gridDeviation) {
    BlockLimits limits;
    if (!std::isfinite(coordinateBound) || !(coordinateBound >= 0.0) || !std::isfinite(gridDeviation) ||
        !(gridDeviation >= 0.0)) {
        return limits;
    }
    double planeD = 0.0, normalSum = 0.0, normalLength = 0.0;
    for (const SightNode& node : tree.nodes) {
        const double nx = node.plane.normal.x, ny = node.plane.normal.y, nz = node.plane.normal.z;
        const double d = node.plane.d;
        if (!std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(nz) || !std::isfinite(d)) return limits;
        planeD = std::max(planeD, std::fabs(d));
        normalSum = std::max(normalSum, std::fabs(nx) + std::fabs(ny) + std::fabs(nz));
        normalLength = std::max(normalLength, std::sqrt(nx * nx + ny * ny + nz * nz));
    }
    // Every coordinate a test sees is within the allowance (below 1) of the
    // patch centres' bound. The allowance of a node grows with the splits
    // that can have happened above it: only nodes where a crossing segment
    // can occur split.
    const double scale = coordinateBound + 1.0;
    const double levels = static_cast<double>(tree.depth) + 1.0;
    const double base = gridDeviation + 0x1p-40 * scale + CLIP_ERROR * scale * (levels + 1.0);
    const double step = 9.0 * UNIT_ROUNDOFF * scale;
    const double reach = normalSum * scale + planeD;
    const double distanceError = 4.01 * UNIT_ROUNDOFF * reach;
    const double length = normalLength + 1e-6;
    // A quarter more than each sum, for the rounding of the sums themselves.
    limits.scale = scale;
    limits.margin = 1.25 * (length * base + distanceError + 0x1p-40 * reach);
    limits.marginStep = 1.25 * length * step;
    // Split points lie within a few distance errors of their plane (point 3
    // above); they must stay well inside the band, where they are on.
    limits.splitBand = 1.25 * (5.0 * distanceError + 10.0 * UNIT_ROUNDOFF * scale + length * base);
    limits.maxSplits = -1;
    for (int splits = 0; splits <= tree.depth + 1; ++splits) {
        const double k = static_cast<double>(splits);
        const bool fits = base + k * step < 1.0 && limits.splitBand + k * limits.marginStep + distanceError < 0.15;
        if (!fits) break;
        limits.maxSplits = splits;
    }
    // A large margin only makes the descents give up more often.
    limits.usable = limits.maxSplits >= 0 && std::isfinite(limits.margin);

    struct Key {
        float d, x, y, z;
        bool operator<(const Key& other) const {
            return std::tie(d, x, y, z) < std::tie(other.d, other.x, other.y, other.z);
        }
    };
    std::map<Key, int32_t> numbers;
    auto keyOf = [](const Plane& plane, float sign) {
        // + 0.0f turns -0 into +0: the float operations treat them alike.
        return Key{sign * plane.d + 0.0f, sign * plane.normal.x + 0.0f, sign * plane.normal.y + 0.0f,
                   sign * plane.normal.z + 0.0f};
    };
    limits.planeNumber.resize(tree.nodes.size());
    limits.reverseNumber.resize(tree.nodes.size());
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const auto [entry, added] =
            numbers.emplace(keyOf(tree.nodes[i].plane, 1.0f), static_cast<int32_t>(numbers.size()));
        limits.planeNumber[i] = entry->second;
    }
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const auto found = numbers.find(keyOf(tree.nodes[i].plane, -1.0f));
        limits.reverseNumber[i] = found == numbers.end() ? -1 : found->second;
    }
    return limits;
}

BlockLimits LightMapBlockLimits(const SightTree& tree, const std::vector<const LightMap*>& grids) {
    double bound = 0.0;
    double deviation = 0.0;
    for (const LightMap* grid : grids) {
        for (const Patch& patch : grid->patches) {
            bound = std::max({bound, std::fabs(static_cast<double>(patch.position.x)),
                              std::fabs(static_cast<double>(patch.position.y)),
                              std::fabs(static_cast<double>(patch.position.z))});
        }
        deviation = std::max(deviation, GridDeviation([&](int u, int v) { return grid->PatchAt(u, v)->position; }));
    }
    return ComputeBlockLimits(tree, bound, deviation);
}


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

// At a node where the connectives that can occur are only "front" (or only
// "back"), every test sends its segment whole to that child without a split
// and without leaving anything for later, so its answer is the child's.
int32_t BundleStart(const SightTree& tree, const BlockLimits& limits, const BlockScratch& scratch) {
    return BundleStart(tree, limits, scratch, tree.root);
}

// From from on, the same walk: the argument above does not depend on where
// the walk begins, only on every test arriving there with its whole segment.
int32_t BundleStart(const SightTree& tree, const BlockLimits& limits, const BlockScratch& scratch, int32_t from) {
    const BlockHull& first = scratch.hulls[1];
    const BlockHull& second = scratch.hulls[2];
    int32_t reference = from;
    while (reference >= 0) {
        const SightNode& node = tree.nodes[static_cast<size_t>(reference)];
        const double n[3] = {node.plane.normal.x, node.plane.normal.y, node.plane.normal.z};
        const uint8_t joins = Joins(SidesOf(ExtentOf(first, n, node.plane.d), limits.margin),
                                    SidesOf(ExtentOf(second, n, node.plane.d), limits.margin));
        const uint8_t connectives = joins & (JOIN_FRONT | JOIN_BACK | JOIN_BOTH | JOIN_EITHER);
        if (connectives == JOIN_FRONT) {
            reference = node.front;
        } else if (connectives == JOIN_BACK) {
            reference = node.back;
        } else {
            break;
        }
    }
    return reference;
}

BlockAnswer BundleLineOfSight(const SightTree& tree, const BlockLimits& limits, BlockScratch& scratch,
                              int32_t start) {
    if (start < 0) return start == SIGHT_OPEN ? BlockAnswer::Clear : BlockAnswer::Blocked;
    const double shave = 0x1p-30 * limits.scale;
    auto marginAt = [&](int splits) { return limits.margin + splits * limits.marginStep; };
    std::vector<BlockScratch::Frame>& frames = scratch.frames;
    frames.clear();

    // Enters an interior node: works out the connectives that can occur.
    auto enter = [&](int32_t node, const BlockHull* hull, const BlockHull* first, const BlockHull* second,
                     int splits) {
        const Plane& plane = tree.nodes[static_cast<size_t>(node)].plane;
        const double n[3] = {plane.normal.x, plane.normal.y, plane.normal.z};
        const double margin = marginAt(splits);
        const Extent firstExtent = ExtentOf(*first, n, plane.d);
        const Extent secondExtent = ExtentOf(*second, n, plane.d);
        uint8_t firstSides = SidesOf(firstExtent, margin);
        uint8_t secondSides = SidesOf(secondExtent, margin);
        // The reverse of an ancestor A's plane. The float distance to a
        // plane with normal and constant negated is exactly the negated
        // distance (every rounding is symmetric), so an endpoint classified
        // at A is classified here by that: not front at A (what A sends
        // back) is not behind here; not behind at A is not front here. Split
        // points made at A lie in the split band, so they are on here. Other
        // endpoints arise only from splits below A: none when no node
        // between A and here can have a crossing segment.
        const int32_t reverse = limits.reverseNumber[static_cast<size_t>(node)];
        if (reverse >= 0) {
            for (size_t k = frames.size(); k-- > 0;) {
                const BlockScratch::Frame& above = frames[k];
                if (limits.planeNumber[static_cast<size_t>(above.node)] == reverse) {
                    // The child in progress there: stage 0 is the front one.
                    const uint8_t keep = static_cast<uint8_t>(above.stage == 0 ? ~ENDPOINT_FRONT : ~ENDPOINT_BEHIND);
                    firstSides &= keep;
                    secondSides &= keep;
                    break;
                }
                if (above.joins & JOIN_BOTH) break;
            }
        }
        frames.push_back({hull, first, second, nullptr, {firstExtent.low, firstExtent.high},
                          {secondExtent.low, secondExtent.high}, node, static_cast<uint16_t>(splits),
                          Joins(firstSides, secondSides), 0, BlockAnswer::Empty, false, false});
    };

    // The hull of frame k: every point of a sub-segment that reaches its
    // node, or null when none does. A frame's hull is the hull of the frame
    // above cut to the side of the child in progress there (stage 0: the
    // front one), made only when first asked for: most descents need the
    // hulls of a few nodes only (for the split points of crossing segments),
    // and a hull made later is the same as one made on the way down (the
    // same cuts of the same hulls).
    auto hullAt = [&](size_t k) -> const BlockHull* {
        size_t j = k;
        while (!frames[j].hull && !frames[j].hullEmpty) --j;  // the root's hull is always made
        for (; j < k; ++j) {
            const BlockScratch::Frame& above = frames[j];
            BlockScratch::Frame& below = frames[j + 1];
            if (above.hullEmpty) {
                below.hullEmpty = true;
                continue;
            }
            const SightNode& node = tree.nodes[static_cast<size_t>(above.node)];
            const double n[3] = {node.plane.normal.x, node.plane.normal.y, node.plane.normal.z};
            const bool front = above.stage == 0;
            const double margin = marginAt(above.splits);
            BlockHull& slot = scratch.hulls[BLOCK_SLOTS * (j + 1)];
            const ClipResult result = ClipHull(*above.hull, n, node.plane.d, front ? -BAND - margin : BAND + margin,
                                               front, shave, slot);
            if (result == ClipResult::Empty) {
                below.hullEmpty = true;
            } else {
                below.hull = result == ClipResult::Clipped ? &slot : above.hull;
            }
        }
        return frames[k].hullEmpty ? nullptr : frames[k].hull;
    };

    // Starts the child on one side of the top frame: returns true with its
    // answer when it is a leaf or out of reach, or enters it.
    auto startChild = [&](bool front, BlockAnswer& answer) {
        BlockScratch::Frame& frame = frames.back();
        const SightNode& node = tree.nodes[static_cast<size_t>(frame.node)];
        const int32_t child = front ? node.front : node.back;
        if (child < 0) {
            answer = child == SIGHT_OPEN ? BlockAnswer::Clear : BlockAnswer::Blocked;
            return true;
        }
        // A crossing here may add a split point to every endpoint below.
        const int splits = frame.splits + ((frame.joins & JOIN_BOTH) ? 1 : 0);
        if (splits > limits.maxSplits) {
            answer = BlockAnswer::Unknown;
            return true;
        }
        const double n[3] = {node.plane.normal.x, node.plane.normal.y, node.plane.normal.z};
        const double d = node.plane.d;
        const double margin = marginAt(frame.splits);
        const double threshold = front ? -BAND - margin : BAND + margin;
        BlockHull* slots = &scratch.hulls[BLOCK_SLOTS * frames.size()];
        // Cuts region into slot: the result, or null when it is empty.
        auto cut = [&](const BlockHull* region, double value, bool keepAbove, BlockHull& slot) -> const BlockHull* {
            const ClipResult result = ClipHull(*region, n, d, value, keepAbove, shave, slot);
            if (result == ClipResult::Empty) return nullptr;
            return result == ClipResult::Clipped ? &slot : region;
        };
        // Which endpoints the child gets (point 3): an endpoint's own region
        // where whole segments or crossing halves with it on the child's
        // side arrive, the split band where a split point replaces it, the
        // cut hull where both can.
        const uint8_t joins = frame.joins;
        const bool whole = (joins & (front ? JOIN_FRONT : JOIN_BACK)) || (joins & JOIN_EITHER);
        const uint8_t firstHere = front ? CROSS_FIRST_FRONT : CROSS_SECOND_FRONT;
        const uint8_t secondHere = front ? CROSS_SECOND_FRONT : CROSS_FIRST_FRONT;
        const bool firstOwn = whole || (joins & firstHere);
        const bool firstSplit = (joins & secondHere) != 0;
        const bool secondOwn = whole || (joins & secondHere);
        const bool secondSplit = (joins & firstHere) != 0;
        if (((firstSplit && !firstOwn) || (secondSplit && !secondOwn)) && !frame.bandReady) {
            // Split points made here: the allowance counts this split too.
            // The band does not depend on the child, so the back child uses
            // the one the front child made: slots 3 and 4 are left alone
            // until both children are done.
            const double split = limits.splitBand + splits * limits.marginStep;
            const BlockHull* own = hullAt(frames.size() - 1);
            const BlockHull* below = own ? cut(own, split, false, slots[3]) : nullptr;
            frame.band = below ? cut(below, -split, true, slots[4]) : nullptr;
            frame.bandReady = true;
        }
        const BlockHull* band = frame.band;
        // The child's hull, made here only when an endpoint region is that
        // hull; otherwise when a node below needs it (hullAt).
        const BlockHull* hull = nullptr;
        if ((firstOwn && firstSplit) || (secondOwn && secondSplit)) {
            const BlockHull* own = hullAt(frames.size() - 1);
            hull = own ? cut(own, threshold, front, slots[0]) : nullptr;
            if (!hull) {
                answer = BlockAnswer::Empty;
                return true;
            }
        }
        // An endpoint region that the cut would leave as it is needs no
        // clip: the extent found on entering this node tells. The lowest
        // value of a clip is the rounded difference of the lowest plane
        // value and the threshold (rounding is monotonic), so this is the
        // clip's own test; and keeping a region uncut is safe in any case.
        auto region = [&](bool own, bool split, const BlockHull* parent, const double extent[2],
                          BlockHull& slot) -> const BlockHull* {
            if (own && split) return hull;
            if (split) return band;
            const double lowest = front ? extent[0] - threshold : -(extent[1] - threshold);
            if (!(lowest < -shave)) return parent;
            return cut(parent, threshold, front, slot);
        };
        const BlockHull* first = region(firstOwn, firstSplit, frame.first, frame.firstExtent, slots[1]);
        const BlockHull* second = region(secondOwn, secondSplit, frame.second, frame.secondExtent, slots[2]);
        if (!first || !second) {
            answer = BlockAnswer::Empty;
            return true;
        }
        enter(child, hull, first, second, splits);
        return false;
    };

    const BlockHull* root = scratch.hulls.data();
    enter(start, &root[0], &root[1], &root[2], 0);
    BlockAnswer answer = BlockAnswer::Unknown;
    bool delivered = false;  // answer holds the result of the top frame's pending child
    for (;;) {
        BlockScratch::Frame& frame = frames.back();
        if (delivered) {
            delivered = false;
            if (frame.stage == 0) {
                frame.front = answer;
                frame.stage = 1;
            } else {
                frame.stage = 2;
            }
        }
        if (frame.stage == 0) {
            if (NeedsFront(frame.joins)) {
                if (!startChild(true, answer)) continue;
                frame.front = answer;
            }
            frame.stage = 1;
        }
        BlockAnswer result;
        if (frame.stage == 1) {
            const uint8_t joins = frame.joins;
            const BlockAnswer front = frame.front;
            const BlockAnswer ifClear = Combine(joins, front, BlockAnswer::Clear);
            const bool decided = ifClear == Combine(joins, front, BlockAnswer::Blocked) &&
                                 ifClear == Combine(joins, front, BlockAnswer::Unknown);
            if (!NeedsBack(joins) || decided) {
                result = Combine(joins, front, BlockAnswer::Unknown);
            } else {
                BlockAnswer back;
                if (!startChild(false, back)) continue;
                result = Combine(joins, front, back);
            }
        } else {
            // stage 2: the back child's answer has just arrived.
            result = Combine(frame.joins, frame.front, answer);
        }
        frames.pop_back();
        if (frames.empty()) return result;
        answer = result;
        delivered = true;
    }
}

}  // namespace vexra

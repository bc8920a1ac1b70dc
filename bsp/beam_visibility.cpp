#include "bsp/beam_visibility.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/parallel.h"
#include "base/progress_sink.h"
#include "base/work_share.h"
#include "bsp/portals.h"

namespace vexra {

// Why the beam sets hold every leaf a straight sight line can reach.
//
// A sight line is a segment from a point inside a reached leaf A to a point
// inside a reached leaf B that passes only through reached leaves and goes
// from each leaf into the next through an opening (an unblocked portal
// between the two). Leaves are convex, so the segment enters each leaf at
// most once, and it leaves A through exactly one exit: a portal of A with the
// plane turned so that A lies in front of it. After that exit p it lies
// behind p's plane, and at every later exit q (from the leaf X it is in to
// the next leaf) it goes from the front of q's plane to the back.
//
// 1. The cheap flood (MightSee) of an exit p holds every exit a segment
//    that crosses p can cross after it. Two exits a and then b crossed by
//    one segment satisfy, with the segment's points x_a on a and x_b on b:
//    x_b lies behind a's plane (some vertex of b is behind it), x_a lies in
//    front of b's plane (some vertex of a is in front of it), and some
//    direction goes from front to back through both planes (not so when
//    their normals point exactly opposite ways). The flood moves from exit
//    to exit only where these hold between p and the next exit and between
//    the exit just crossed and the next one, and never back into the leaf p
//    leaves; each plane test leans BEAM_MARGIN toward "holds".
//
// 2. The flow of an exit p carries pieces of beam from exit to exit. A
//    piece at exit r holds the part W of r that segments crossing p and
//    then some chain of exits ending at r can cross, and the exits such
//    segments may still cross. From a piece at r the flow tries each exit
//    e of r's far leaf; a segment of the piece crosses p, then W, then e.
//    Every step only removes points that no such segment can cross:
//    - e is cut to the back of p's plane and of r's plane: the segment is
//      behind every plane it has crossed. e is not tried at all when its
//      plane faces exactly opposite to p's or r's (point 1), nor when it
//      leads back into p's near leaf (which lies in front of p's plane).
//    - e is cut by every separating plane of p and W: a plane g with all of
//      p on the side g <= m and all of W on the side g >= m. A segment
//      through s in p and then w in W has g growing (or constant) along it,
//      so beyond w it stays at g >= g(w) >= min over W of g. So e keeps
//      g >= min over W of g.
//    The exits the piece may still cross start as p's might-see exits and
//    are narrowed at every exit e crossed by e's bound, which is e's
//    might-see exits or, once e's flow is finished, every exit that flow
//    crossed or might still have crossed where it stopped early. A segment
//    through p and e is a segment through e, so it crosses only exits of
//    e's bound. A piece ends when nothing is left of it, or when nothing
//    new can be reached: every exit it may still cross leads into a leaf
//    that is in the set already. Every segment that crosses p therefore
//    stays in a piece to its end leaf, or that leaf is in the set already.
//
// 3. The set of a leaf A is A itself and every leaf that the flows of A's
//    exits add, which by 1 and 2 holds every B that a sight line from A
//    reaches. The exits of A run one after the other on A's one set, so a
//    later exit only looks for the leaves the earlier ones did not find.
//
// 4. Sight lines run both ways: a sight line from A to B, read backwards, is
//    one from B to A, so the searches of both leaves find the pair, and a
//    leaf is in another's set only when each search found the other. Once
//    every flow of a leaf B is finished, a later leaf A that B did not find
//    cannot see B: the flows of A's exits only look for the leaves not
//    finished yet and the finished ones that found A, and never cross into
//    the others. A bound lent by the flow of A's exit r stays a bound for
//    any piece through r: its segments pass through A, so each leaf they
//    reach sees A. The sets come out symmetric.
//
// 5. Pieces at one exit wait until the flow comes to that exit, nearest
//    to p's plane first: a segment moves away from p's plane as it goes,
//    so the pieces that feed a piece mostly come to their exits before it.
//    Waiting pieces of one exit are then joined where nothing is lost: a
//    piece that lies inside another (and may cross no exit the other may
//    not) is dropped, its segments are the other's; two whose union is
//    convex but for a sliver (JOIN_SLACK of its area) become their convex
//    hull, which holds both, and may cross every exit either may cross.
//    Such pieces are the parts of one beam that the tree's splits cut
//    apart between two exits; joined, they go on as one. A piece that lies
//    inside one carried on from the same exit already is not carried on
//    again. Once BeamLimits::joinRounds pieces went on from one exit, the
//    whole exit (behind p's plane) goes on once, with every exit p might
//    cross: it holds every later piece there. So a flow carries at most
//    joinRounds + 1 pieces through any exit. Past BeamLimits::pieceRowBytes
//    of rows, new pieces take the source's row: any wider row is a bound.
//
// Float error. All geometry is in double precision from the portals' float
// vertices. Every cut keeps BEAM_MARGIN more than the exact cut. A plane
// through an edge of one polygon is taken as separating only when the
// computed values leave the other polygon wholly on its far side
// (SEPARATOR_SLACK); the polygon of the edge lies on the near side but for
// how far its float vertices stray from one plane. Both errors (rounding
// under 1e-9 units, straying under 1e-3 for coordinates of real levels) are
// far below the margin, so they only ever widen a beam. A cut that would be
// degenerate (three nearly collinear points, or a plane that nearly holds
// the edge's polygon) is simply not made; leaving a cut out only widens.
// A ball around an exit decides a cut or a plane test only when it lies
// wholly on one side, with a radius a little larger than the polygon needs.
// A joined hull's corners are corners of the two pieces, so it holds them;
// a piece counts as inside another when no corner lies more than
// CONTAINED_SLACK outside, again far below the margin.
//
// Order and threads. The flows of different exits are independent except
// for the finished results they lend (points 2 and 4). Leaves run in batches
// fixed by the leaf count alone, those whose exits might see least first;
// all exits of a leaf run in its batch, and a flow reads only the results of
// earlier batches. Within a flow, pieces go in the order of their distance
// from the source's plane and their exit's number. So every set is the same
// for every thread count.

namespace {

constexpr double SEPARATOR_SLACK = 1e-9;
constexpr double CONTAINED_SLACK = 1e-9;
// How far the convex hull of two pieces of beam may exceed their union, as
// a share of its area, for them to be joined (point 5).
constexpr double JOIN_SLACK = 0.01;

struct Vec {
    double x, y, z;
};
inline Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec Cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

struct Side {
    Vec n;
    double d;
    double At(Vec p) const { return n.x * p.x + n.y * p.y + n.z * p.z + d; }
    Side Flipped() const { return {{-n.x, -n.y, -n.z}, -d}; }
};

using Points = std::vector<Vec>;

// A point of one plane seen flat.
struct Flat {
    double x, y;
};

// Two axes square to a plane's normal n, with (u, v, n) turning the right
// way: counter-clockwise in (u, v) is counter-clockwise about n.
struct FlatAxes {
    Vec u{0, 0, 0}, v{0, 0, 0};
    FlatAxes() = default;
    explicit FlatAxes(Vec n) {
        const double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
        const Vec axis = ax <= ay && ax <= az ? Vec{1, 0, 0} : ay <= az ? Vec{0, 1, 0} : Vec{0, 0, 1};
        u = Cross(n, axis);
        u = u * (1.0 / std::sqrt(Dot(u, u)));
        v = Cross(n, u);
    }
    Flat At(Vec p) const { return {Dot(p, u), Dot(p, v)}; }
};

// One way through an opening: from leaf `from` into leaf `to` (dense numbers
// of reached leaves), with the plane turned so that `from` lies in front.
struct Exit {
    int32_t from = -1;
    int32_t to = -1;
    Side plane{};
    Points polygon;
    // 1 when the polygon's vertices turn counter-clockwise about the
    // plane's normal, -1 when clockwise; clipping keeps the turn.
    double turn = 1;
    // A ball that holds the polygon (and every piece of it), a little
    // larger than needed so that rounding never leaves a corner outside.
    Vec centre{0, 0, 0};
    double radius = 0;
    FlatAxes axes;  // the plane's, for pieces of it seen flat
};

// Where a polygon in `exit`'s ball lies against side.At = threshold:
// +1 wholly at or above, -1 wholly below, 0 not known from the ball.
int BallSide(const Exit& exit, const Side& side, double threshold) {
    const double d = side.At(exit.centre) - threshold;
    if (d >= exit.radius) return 1;
    if (d < -exit.radius) return -1;
    return 0;
}

// What a cut did to a polygon.
enum class Clipped { Kept, Empty, Cut };

// The part of the polygon `in` (count corners) where side.At >= threshold:
// Kept when every corner lies there (nothing is written), Empty when fewer
// than 3 corners would remain, Cut when the part went to `out` (its corners
// out[0, outCount)). `distances` and `out` only ever grow.
Clipped ClipInto(const Vec* in, size_t count, const Side& side, double threshold, std::vector<double>& distances,
                 Points& out, size_t& outCount) {
    if (count < 3) return Clipped::Empty;
    if (distances.size() < count) distances.resize(count);
    double* d = distances.data();
    // A distance that is not a number counts as kept: an undefined cut
    // only ever widens.
    size_t below = 0;
    for (size_t i = 0; i < count; ++i) {
        d[i] = side.At(in[i]) - threshold;
        below += d[i] < 0;
    }
    if (below == 0) return Clipped::Kept;
    if (below == count) return Clipped::Empty;
    // Each edge gives at most its first corner and one crossing.
    if (out.size() < 2 * count) out.resize(2 * count);
    Vec* o = out.data();
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t j = i + 1 == count ? 0 : i + 1;
        const double di = d[i];
        const double dj = d[j];
        if (di >= 0) o[n++] = in[i];
        if ((di >= 0) != (dj >= 0)) {
            const double t = di / (di - dj);
            o[n++] = in[i] + (in[j] - in[i]) * t;
        }
    }
    outCount = n;
    return n < 3 ? Clipped::Empty : Clipped::Cut;
}

// Reusable storage of the clipping.
struct ClipScratch {
    std::vector<double> distances;
    Points buffers[2];
};

// A polygon cut down step by step, its corners read from the exit it
// belongs to until a cut removes one: most cuts keep every corner.
struct Window {
    const Vec* corners = nullptr;
    size_t count = 0;
    int next = 0;  // the buffer of ClipScratch the next cut writes

    void Start(const Points& polygon) {
        corners = polygon.data();
        count = polygon.size();
        next = 0;
    }
    // Keeps side.At >= threshold; false when nothing is left.
    bool Cut(const Side& side, double threshold, ClipScratch& scratch) {
        Points& out = scratch.buffers[next];
        size_t outCount = 0;
        switch (ClipInto(corners, count, side, threshold, scratch.distances, out, outCount)) {
            case Clipped::Kept:
                return true;
            case Clipped::Empty:
                count = 0;
                return false;
            case Clipped::Cut:
                break;
        }
        corners = out.data();
        count = outCount;
        next ^= 1;
        return true;
    }
};

void Extent(const Points& points, const Side& side, double& lowest, double& highest) {
    lowest = 1e300;
    highest = -1e300;
    for (const Vec& p : points) {
        const double d = side.At(p);
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
    }
}

// A cut of a beam: keep side.At >= threshold.
struct Cut {
    Side side;
    double threshold;
};

// The separating plane through the edge p0 p1 of one polygon and the vertex
// p2 of the other, as the cut that keeps what lies beyond the far polygon
// as seen from the near one. `inside` is a point inside the polygon that
// holds the edge (its centre): that polygon lies wholly on the side of the
// plane where `inside` lies, touching it along the edge, so only `other`,
// the polygon of p2, must be told: it has to lie wholly on the other side.
// False when it does not, or the points are (nearly) collinear, or the
// plane (nearly) holds the edge's polygon; leaving a cut out only widens
// the beam.
bool SeparatingCut(const Points& other, Vec inside, Vec p0, Vec p1, Vec p2, bool edgeOfNear, Cut& cut) {
    Vec n = Cross(p1 - p0, p2 - p0);
    const double length = std::sqrt(Dot(n, n));
    if (!(length > 1e-9)) return false;
    n = n * (1.0 / length);
    Side side{n, -Dot(n, p0)};
    const double at = side.At(inside);
    if (!(std::fabs(at) > SEPARATOR_SLACK)) return false;
    if (at < 0) side = side.Flipped();
    double otherHigh = -1e300;
    for (const Vec& p : other) {
        const double d = side.At(p);
        if (d > SEPARATOR_SLACK) return false;
        otherHigh = std::max(otherHigh, d);
    }
    // The edge's polygon lies at >= 0, the other at <= 0. Keep the far
    // side: from 0 down when the edge is the far polygon's, from the other
    // polygon's highest point down when it is the near one's.
    if (edgeOfNear) {
        cut = {side.Flipped(), -otherHigh - BEAM_MARGIN};
    } else {
        cut = {side, -BEAM_MARGIN};
    }
    return true;
}

// The points of `points` through which the planes containing the edge from
// e0 to e1 leave every other point on one side: seen along the edge, the
// two points at the ends of their angular range. Only planes through these
// can separate `points` from anything (every other plane through the edge
// has points on both sides); when the points surround the edge's line, no
// plane does, and the two found are refused by the test that follows. Told
// by the signs of cross products, so the answer does not depend on a maths
// library. False when every point lies on the edge's line.
bool TangentPoints(Vec e0, Vec e1, const Points& points, size_t& first, size_t& second) {
    const Vec e = e1 - e0;
    const double ee = Dot(e, e);
    if (!(ee > 0)) return false;
    // Coordinates across the edge: along u (a point's offset square to the
    // edge) and v = e x u.
    Vec u{0, 0, 0};
    size_t at = 0;
    for (; at < points.size(); ++at) {
        const Vec w = points[at] - e0;
        u = w - e * (Dot(w, e) / ee);
        if (Dot(u, u) > 1e-18) break;
    }
    if (at == points.size()) return false;
    const Vec v = Cross(e, u);
    double lowX = Dot(u, u), lowY = 0, highX = lowX, highY = 0;
    first = second = at;
    for (size_t i = at + 1; i < points.size(); ++i) {
        const Vec w = points[i] - e0;
        const double x = Dot(w, u);
        const double y = Dot(w, v);
        if (highX * y - highY * x > 0) {
            highX = x;
            highY = y;
            second = i;
        }
        if (x * lowY - y * lowX > 0) {
            lowX = x;
            lowY = y;
            first = i;
        }
    }
    return true;
}

// Every separating plane of `near` and `far` through an edge of one and a
// vertex of the other, as cuts that keep what lies beyond `far` as seen
// from `near`.
void SeparatingCuts(const Points& near, const Points& far, std::vector<Cut>& cuts) {
    cuts.clear();
    Cut cut;
    auto family = [&](const Points& edges, const Points& points, bool edgeOfNear) {
        const size_t count = edges.size();
        Vec inside{0, 0, 0};
        for (const Vec& v : edges) inside = inside + v;
        inside = inside * (1.0 / static_cast<double>(count));
        for (size_t i = 0; i < count; ++i) {
            const Vec a0 = edges[i];
            const Vec a1 = edges[i + 1 == count ? 0 : i + 1];
            size_t first, second;
            if (!TangentPoints(a0, a1, points, first, second)) continue;
            if (SeparatingCut(points, inside, a0, a1, points[first], edgeOfNear, cut)) cuts.push_back(cut);
            if (second != first && SeparatingCut(points, inside, a0, a1, points[second], edgeOfNear, cut))
                cuts.push_back(cut);
        }
    };
    family(near, far, true);
    family(far, near, false);
}

// Whether some direction goes from front to back through both planes. Not
// when the normals point exactly opposite ways: the cross product of the
// float normals (exact in double) is zero and their dot product negative.
// This is what keeps a beam from grazing along a plane it crossed and back
// through another opening in that plane (the margins alone would let it).
bool OneWayThrough(const Side& a, const Side& b) {
    const Vec c = Cross(a.n, b.n);
    return !(c.x == 0 && c.y == 0 && c.z == 0 && Dot(a.n, b.n) < 0);
}

// Whether one segment can cross exit a and later exit b (point 1 of the
// argument at the top).
bool MayCrossInOrder(const Exit& a, const Exit& b) {
    if (!OneWayThrough(a.plane, b.plane)) return false;
    double low, high;
    // b wholly in front of a?
    const int bAgainstA = BallSide(b, a.plane, BEAM_MARGIN);
    if (bAgainstA > 0) return false;
    if (bAgainstA == 0) {
        Extent(b.polygon, a.plane, low, high);
        if (low >= BEAM_MARGIN) return false;
    }
    // a not wholly behind b?
    const int aAgainstB = BallSide(a, b.plane, -BEAM_MARGIN);
    if (aAgainstB != 0) return aAgainstB > 0;
    Extent(a.polygon, b.plane, low, high);
    return high > -BEAM_MARGIN;
}

// A float plane in double precision (exact).
Side ToSide(const Plane& plane) { return {{plane.normal.x, plane.normal.y, plane.normal.z}, plane.d}; }

// The side of the tree's split between two leaves on which `leaf` lies,
// told against `plane`: +1 in front of it, -1 behind. The portal between the
// leaves lies in the plane of the node where their paths part, so that
// node's split, turned to `plane`, is the portal's.
int SideAgainst(const BspNode* leaf, const BspNode* other, const Plane& plane) {
    auto depth = [](const BspNode* node) {
        int d = 0;
        for (; node->parent; node = node->parent) ++d;
        return d;
    };
    const BspNode* a = leaf;
    const BspNode* b = other;
    int da = depth(a);
    int db = depth(b);
    const BspNode* childOfA = nullptr;
    while (da > db) {
        childOfA = a;
        a = a->parent;
        --da;
    }
    while (db > da) {
        b = b->parent;
        --db;
    }
    while (a != b) {
        childOfA = a;
        a = a->parent;
        b = b->parent;
    }
    if (childOfA) {
        const double turn = Dot(ToSide(a->plane).n, ToSide(plane).n);
        if (turn != 0) {
            const int side = a->front.get() == childOfA ? 1 : -1;
            return turn > 0 ? side : -side;
        }
    }
    // No usable split (cannot happen for a portal between two leaves):
    // the leaf's faces tell.
    const Side side = ToSide(plane);
    double farthest = 0;
    for (const Polygon& face : leaf->faces) {
        for (const Vector3& v : face.vertices) {
            const double d = side.At({v.x, v.y, v.z});
            if (std::fabs(d) > std::fabs(farthest)) farthest = d;
        }
    }
    return farthest < 0 ? -1 : 1;
}

// Leaf sets as bit rows, one word per 64 reached leaves.
struct Bits {
    static bool Has(const uint64_t* row, int32_t n) { return (row[n >> 6] >> (n & 63)) & 1u; }
    static void Set(uint64_t* row, int32_t n) { row[n >> 6] |= uint64_t{1} << (n & 63); }
};

// The level as the beams see it.
struct BeamLevel {
    std::vector<BspNode*> leaves;  // reached leaves in tree order
    std::vector<Exit> exits;
    std::vector<std::vector<int32_t>> leafExits;  // per leaf, its exits
    // Per exit q: the exits of q's far leaf that one segment can cross after
    // q (not back into q's near leaf), as ranges of nextExits.
    std::vector<int32_t> nextStart;
    std::vector<int32_t> nextExits;
    // Per leaf, the exits that lead into it.
    std::vector<std::vector<int32_t>> leafEntries;
    size_t words = 0;      // words of a leaf row
    size_t exitWords = 0;  // words of an exit row
};

BeamLevel BuildLevel(BspNode* root) {
    BeamLevel level;
    std::unordered_map<const BspNode*, int32_t> numbers;
    WalkInOrder(root, [&](BspNode& node) {
        if (!node.IsLeaf() || !node.reached) return;
        numbers.emplace(&node, static_cast<int32_t>(level.leaves.size()));
        level.leaves.push_back(&node);
    });
    level.words = (level.leaves.size() + 63) / 64;
    level.leafExits.resize(level.leaves.size());

    struct Candidate {
        const Portal* portal;
        int32_t to;
        bool facing;
    };
    std::vector<Candidate> candidates;
    for (size_t n = 0; n < level.leaves.size(); ++n) {
        const BspNode* leaf = level.leaves[n];
        candidates.clear();
        for (const Portal* portal : leaf->portals) {
            if (!portal || portal->blocked) continue;
            const BspNode* other = portal->leaves[0] == leaf ? portal->leaves[1] : portal->leaves[0];
            if (!other || other == leaf) continue;
            const auto found = numbers.find(other);
            if (found == numbers.end()) continue;
            candidates.push_back({portal, found->second, SideAgainst(leaf, other, portal->plane) > 0});
        }
        // Every opening is linked twice, once per orientation of its plane:
        // one exit per opening, from the portal that faces this leaf. A
        // portal whose twin is missing serves turned round.
        for (const Candidate& c : candidates) {
            if (!c.facing) {
                bool twin = false;
                for (const Candidate& f : candidates) {
                    if (!f.facing || f.to != c.to) continue;
                    const Side a = ToSide(c.portal->plane);
                    const Side b = ToSide(f.portal->plane);
                    if (Dot(a.n, b.n) < -0.999 && std::fabs(a.d + b.d) < 0.5) {
                        twin = true;
                        break;
                    }
                }
                if (twin) continue;
            }
            Exit exit;
            exit.from = static_cast<int32_t>(n);
            exit.to = c.to;
            exit.plane = c.facing ? ToSide(c.portal->plane) : ToSide(c.portal->plane).Flipped();
            for (const Vector3& v : c.portal->polygon.vertices) exit.polygon.push_back({v.x, v.y, v.z});
            if (exit.polygon.size() < 3) continue;
            Vec winding{0, 0, 0};
            for (size_t i = 1; i + 1 < exit.polygon.size(); ++i) {
                winding = winding + Cross(exit.polygon[i] - exit.polygon[0], exit.polygon[i + 1] - exit.polygon[0]);
            }
            exit.turn = Dot(winding, exit.plane.n) < 0 ? -1.0 : 1.0;
            for (const Vec& v : exit.polygon) exit.centre = exit.centre + v;
            exit.centre = exit.centre * (1.0 / static_cast<double>(exit.polygon.size()));
            for (const Vec& v : exit.polygon) {
                const Vec d = v - exit.centre;
                exit.radius = std::max(exit.radius, std::sqrt(Dot(d, d)));
            }
            exit.radius = exit.radius * (1 + 1e-6) + 1e-6;
            exit.axes = FlatAxes(exit.plane.n);
            level.leafExits[n].push_back(static_cast<int32_t>(level.exits.size()));
            level.exits.push_back(std::move(exit));
        }
    }

    level.nextStart.reserve(level.exits.size() + 1);
    for (const Exit& q : level.exits) {
        level.nextStart.push_back(static_cast<int32_t>(level.nextExits.size()));
        for (int32_t r : level.leafExits[static_cast<size_t>(q.to)]) {
            const Exit& next = level.exits[static_cast<size_t>(r)];
            if (next.to == q.from || !MayCrossInOrder(q, next)) continue;
            level.nextExits.push_back(r);
        }
    }
    level.nextStart.push_back(static_cast<int32_t>(level.nextExits.size()));
    level.exitWords = (level.exits.size() + 63) / 64;
    level.leafEntries.resize(level.leaves.size());
    for (size_t r = 0; r < level.exits.size(); ++r) {
        level.leafEntries[static_cast<size_t>(level.exits[r].to)].push_back(static_cast<int32_t>(r));
    }
    return level;
}

// Per-thread storage of the cheap flood.
struct FloodScratch {
    // Per exit: 0 not met yet, 1 in the flood, 2 ruled out for this source
    // (that never changes within one flood).
    std::vector<uint8_t> seen;
    std::vector<int32_t> touched;
    std::vector<int32_t> stack;
};

// The might-see exits of exit p (point 1 of the argument), as an exit row.
void MightSee(const BeamLevel& level, int32_t p, FloodScratch& scratch, uint64_t* row) {
    const Exit& source = level.exits[static_cast<size_t>(p)];
    std::fill(row, row + level.exitWords, 0);
    if (scratch.seen.size() != level.exits.size()) scratch.seen.assign(level.exits.size(), 0);
    scratch.touched.clear();
    scratch.stack.clear();
    auto push = [&](int32_t r) {
        uint8_t& seen = scratch.seen[static_cast<size_t>(r)];
        if (seen) return;
        const Exit& exit = level.exits[static_cast<size_t>(r)];
        const bool allowed = exit.to != source.from && MayCrossInOrder(source, exit);
        seen = allowed ? 1 : 2;
        scratch.touched.push_back(r);
        if (allowed) scratch.stack.push_back(r);
    };
    for (int32_t r : level.leafExits[static_cast<size_t>(source.to)]) push(r);
    while (!scratch.stack.empty()) {
        const int32_t q = scratch.stack.back();
        scratch.stack.pop_back();
        Bits::Set(row, q);
        const int32_t end = level.nextStart[static_cast<size_t>(q) + 1];
        for (int32_t at = level.nextStart[static_cast<size_t>(q)]; at < end; ++at) {
            push(level.nextExits[static_cast<size_t>(at)]);
        }
    }
    for (int32_t r : scratch.touched) scratch.seen[static_cast<size_t>(r)] = 0;
}

// Whether every point of `inner` lies inside the convex polygon `outer` (in
// the plane with normal `normal`, its vertices turning counter-clockwise
// about `normal` when `turn` is 1 and clockwise when -1), to within far less
// than BEAM_MARGIN.
bool Contains(const Vec* outer, size_t count, Vec normal, double turn, const Vec* inner, size_t innerCount) {
    for (size_t i = 0; i < count; ++i) {
        const Vec a = outer[i];
        const Vec edge = outer[i + 1 == count ? 0 : i + 1] - a;
        const Vec inward = Cross(normal, edge) * turn;
        for (size_t k = 0; k < innerCount; ++k) {
            const double d = Dot(inward, inner[k] - a);
            if (d < 0 && d * d > CONTAINED_SLACK * CONTAINED_SLACK * Dot(edge, edge)) return false;
        }
    }
    return true;
}

// Twice the signed area: positive when counter-clockwise.
double TwiceArea(const std::vector<Flat>& polygon) {
    double a = 0;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const Flat& p = polygon[i];
        const Flat& q = polygon[i + 1 == polygon.size() ? 0 : i + 1];
        a += p.x * q.y - q.x * p.y;
    }
    return a;
}

// Keeps the part of the counter-clockwise polygon `a` that lies inside the
// counter-clockwise convex polygon `b`.
void FlatIntersect(std::vector<Flat>& a, const std::vector<Flat>& b, std::vector<Flat>& piece) {
    for (size_t i = 0; i < b.size() && a.size() >= 3; ++i) {
        const Flat e0 = b[i];
        const Flat e1 = b[i + 1 == b.size() ? 0 : i + 1];
        const double ex = e1.x - e0.x, ey = e1.y - e0.y;
        piece.clear();
        for (size_t k = 0; k < a.size(); ++k) {
            const Flat p = a[k];
            const Flat q = a[k + 1 == a.size() ? 0 : k + 1];
            const double dp = ex * (p.y - e0.y) - ey * (p.x - e0.x);
            const double dq = ex * (q.y - e0.y) - ey * (q.x - e0.x);
            if (dp >= 0) piece.push_back(p);
            if ((dp >= 0) != (dq >= 0)) {
                const double t = dp / (dp - dq);
                piece.push_back({p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t});
            }
        }
        a.swap(piece);
    }
    if (a.size() < 3) a.clear();
}

struct JoinScratch {
    std::vector<Flat> a, b, all, piece, flat;
    std::vector<size_t> order, hull;
};

// When the union of the convex polygons `a` and `b` of one exit is convex
// but for a sliver (the convex hull of both exceeds the union by at most
// JOIN_SLACK of its area), puts that hull in `out`, wound like the exit,
// and answers true. The hull's corners are corners of a and b.
bool JoinConvex(const Exit& exit, const Vec* a, size_t aCount, const Vec* b, size_t bCount, JoinScratch& m,
                Points& out) {
    const FlatAxes& axes = exit.axes;
    m.all.clear();
    for (size_t i = 0; i < aCount; ++i) m.all.push_back(axes.At(a[i]));
    for (size_t i = 0; i < bCount; ++i) m.all.push_back(axes.At(b[i]));
    // Apart when their boxes are: two convex pieces that do not touch never
    // have a convex union.
    auto box = [&](size_t begin, size_t end, double* lo, double* hi) {
        lo[0] = lo[1] = 1e300;
        hi[0] = hi[1] = -1e300;
        for (size_t i = begin; i < end; ++i) {
            lo[0] = std::min(lo[0], m.all[i].x);
            hi[0] = std::max(hi[0], m.all[i].x);
            lo[1] = std::min(lo[1], m.all[i].y);
            hi[1] = std::max(hi[1], m.all[i].y);
        }
    };
    double aLo[2], aHi[2], bLo[2], bHi[2];
    box(0, aCount, aLo, aHi);
    box(aCount, aCount + bCount, bLo, bHi);
    const double touch = BEAM_MARGIN * 1e-3;
    if (aLo[0] > bHi[0] + touch || bLo[0] > aHi[0] + touch || aLo[1] > bHi[1] + touch || bLo[1] > aHi[1] + touch)
        return false;

    // The hull, counter-clockwise (monotone chain over the sorted corners).
    const size_t count = m.all.size();
    m.order.resize(count);
    for (size_t i = 0; i < count; ++i) m.order[i] = i;
    std::sort(m.order.begin(), m.order.end(), [&](size_t i, size_t j) {
        if (m.all[i].x != m.all[j].x) return m.all[i].x < m.all[j].x;
        if (m.all[i].y != m.all[j].y) return m.all[i].y < m.all[j].y;
        return i < j;
    });
    auto turnsLeft = [&](size_t o, size_t i, size_t j) {
        const Flat& O = m.all[o];
        const Flat& A = m.all[i];
        const Flat& B = m.all[j];
        return (A.x - O.x) * (B.y - O.y) - (A.y - O.y) * (B.x - O.x) > 0;
    };
    m.hull.resize(2 * count);
    size_t k = 0;
    for (size_t i = 0; i < count; ++i) {
        while (k >= 2 && !turnsLeft(m.hull[k - 2], m.hull[k - 1], m.order[i])) --k;
        m.hull[k++] = m.order[i];
    }
    for (size_t i = count - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && !turnsLeft(m.hull[k - 2], m.hull[k - 1], m.order[i])) --k;
        m.hull[k++] = m.order[i];
    }
    if (k < 4) return false;
    m.hull.resize(k - 1);
    m.piece.clear();
    for (size_t i : m.hull) m.piece.push_back(m.all[i]);
    const double areaHull = TwiceArea(m.piece);

    m.a.assign(m.all.begin(), m.all.begin() + static_cast<std::ptrdiff_t>(aCount));
    m.b.assign(m.all.begin() + static_cast<std::ptrdiff_t>(aCount), m.all.end());
    if (TwiceArea(m.a) < 0) std::reverse(m.a.begin(), m.a.end());
    if (TwiceArea(m.b) < 0) std::reverse(m.b.begin(), m.b.end());
    const double areaA = TwiceArea(m.a);
    const double areaB = TwiceArea(m.b);
    // The union is at most the two areas together: a hull larger than that
    // by more than the slack is refused before the overlap is worked out.
    const double slack = JOIN_SLACK * areaHull;
    if (areaHull > areaA + areaB + slack) return false;
    FlatIntersect(m.a, m.b, m.flat);
    const double areaBoth = m.a.empty() ? 0.0 : TwiceArea(m.a);
    if (areaHull > areaA + areaB - areaBoth + slack) return false;
    out.clear();
    for (size_t i : m.hull) out.push_back(i < aCount ? a[i] : b[i - aCount]);
    if (exit.turn < 0) std::reverse(out.begin(), out.end());
    return true;
}

// A piece of beam at an exit r (point 2 of the argument): the part of r
// that segments crossing the source and then a chain of exits ending at r
// can cross, and the exits such segments may still cross after r.
struct Piece {
    uint32_t pass = 0, count = 0;  // corners in FlowScratch::points
    // Its exit row: words in FlowScratch::rows, or kSourceRow.
    uint32_t row = 0, rowCount = 0;
};
constexpr uint32_t kSourceRow = UINT32_MAX;

// One word of an exit row as pieces keep it: its compact word (see
// FlowScratch::active) and its bits. A row lists only its words with bits,
// in rising order: a piece far from the source may cross few exits, and its
// row costs what it holds.
struct RowWord {
    uint32_t k;
    uint64_t bits;
};
struct RowSpan {
    const RowWord* words;
    size_t count;
};
RowSpan SpanOf(const std::vector<RowWord>& row) { return {row.data(), row.size()}; }

bool AnyCommon(RowSpan row, const uint64_t* compact) {
    for (size_t i = 0; i < row.count; ++i) {
        if (row.words[i].bits & compact[row.words[i].k]) return true;
    }
    return false;
}

// Whether every exit of `inner` is one of `outer`.
bool Within(RowSpan inner, RowSpan outer) {
    size_t at = 0;
    for (size_t i = 0; i < inner.count; ++i) {
        const RowWord& w = inner.words[i];
        while (at < outer.count && outer.words[at].k < w.k) ++at;
        const uint64_t have = at < outer.count && outer.words[at].k == w.k ? outer.words[at].bits : 0;
        if (w.bits & ~have) return false;
    }
    return true;
}

// The exits of either row.
void Union(RowSpan a, RowSpan b, std::vector<RowWord>& out) {
    out.clear();
    size_t i = 0, j = 0;
    while (i < a.count || j < b.count) {
        if (j == b.count || (i < a.count && a.words[i].k < b.words[j].k)) {
            out.push_back(a.words[i++]);
        } else if (i == a.count || b.words[j].k < a.words[i].k) {
            out.push_back(b.words[j++]);
        } else {
            out.push_back({a.words[i].k, a.words[i].bits | b.words[j].bits});
            ++i;
            ++j;
        }
    }
}

struct FlowScratch {
    // Every exit row of one flow lies within the words where the source's
    // bound has bits: rows are kept compact, over those words only.
    std::vector<uint32_t> active;  // per compact word, its word in a full row
    std::vector<int32_t> local;    // per word of a full row, its compact word or -1
    // Compact row: the exits into leaves not found yet, among those the
    // flow might cross (others are never asked for).
    std::vector<uint64_t> open;
    std::vector<RowWord> firstRow;   // row of the source
    std::vector<RowWord> parentRow;  // row of the piece whose exits are offered
    std::vector<uint64_t> parent;    // the same over every compact word, to ask of an exit
    std::vector<RowWord> made;       // row of the piece being made
    Points points;
    std::vector<RowWord> rows;
    std::vector<Piece> pieces;
    std::vector<std::vector<int32_t>> waiting;  // per exit, pieces to carry on
    std::vector<std::vector<int32_t>> carried;  // per exit, pieces carried on
    std::vector<int32_t> touched;               // exits that held pieces
    std::vector<std::pair<double, int32_t>> queue;  // heap of (distance, exit)
    std::vector<int32_t> batch;
    std::vector<Cut> cuts;
    Points pass;    // the piece carried on
    Window window;  // the piece being made
    Points joined;
    ClipScratch clip;
    JoinScratch join;
    VisibilityStats stats;
};

// The flow of exit p (point 2 of the argument): adds to the leaf row
// `found` every leaf a segment that crosses p can enter after it, and puts
// every exit such a segment can cross into the exit row `crossed`. `bounds`
// holds, per exit, its might-see exits or, once finished, its flow's
// `crossed`. Only leaves of `possible` can be reached (point 4). `found`
// holds what earlier exits of p's leaf found already: the flow only looks
// for the others.
void Flow(const BeamLevel& level, int32_t p, const std::vector<uint64_t>& bounds, const uint64_t* possible,
          const BeamLimits& limits, FlowScratch& s, uint64_t* found, uint64_t* crossed) {
    const size_t exitWords = level.exitWords;
    const Exit& source = level.exits[static_cast<size_t>(p)];
    const Side behindSource = source.plane.Flipped();
    auto bound = [&](int32_t exit) { return bounds.data() + static_cast<size_t>(exit) * exitWords; };
    if (s.local.size() != exitWords) s.local.assign(exitWords, -1);
    if (s.waiting.size() != level.exits.size()) {
        s.waiting.assign(level.exits.size(), {});
        s.carried.assign(level.exits.size(), {});
    }

    // The source's row, over its own words.
    std::fill(crossed, crossed + exitWords, 0);
    Bits::Set(found, source.to);
    s.active.clear();
    s.firstRow.clear();
    s.open.clear();
    const uint64_t* sourceBound = bound(p);
    for (size_t w = 0; w < exitWords; ++w) {
        uint64_t kept = 0;
        uint64_t open = 0;
        for (uint64_t bits = sourceBound[w]; bits; bits &= bits - 1) {
            const int bit = std::countr_zero(bits);
            const int32_t to = level.exits[w * 64 + static_cast<size_t>(bit)].to;
            if (!Bits::Has(possible, to)) continue;
            kept |= uint64_t{1} << bit;
            if (!Bits::Has(found, to)) open |= uint64_t{1} << bit;
        }
        if (!kept) continue;
        s.local[w] = static_cast<int32_t>(s.active.size());
        s.firstRow.push_back({static_cast<uint32_t>(s.active.size()), kept});
        s.active.push_back(static_cast<uint32_t>(w));
        s.open.push_back(open);
    }
    const size_t words = s.active.size();
    // Whether the row being offered (spread in s.parent) may cross `exit`.
    auto has = [&](int32_t exit) {
        const int32_t w = s.local[static_cast<size_t>(exit) >> 6];
        return w >= 0 && ((s.parent[static_cast<size_t>(w)] >> (exit & 63)) & 1u);
    };
    auto addToCrossed = [&](RowSpan row) {
        for (size_t i = 0; i < row.count; ++i) crossed[s.active[row.words[i].k]] |= row.words[i].bits;
    };
    auto finish = [&] {
        for (int32_t e : s.touched) {
            s.waiting[static_cast<size_t>(e)].clear();
            s.carried[static_cast<size_t>(e)].clear();
        }
        s.touched.clear();
        for (uint32_t w : s.active) s.local[w] = -1;
        s.points.clear();
        s.rows.clear();
        s.pieces.clear();
        s.queue.clear();
    };
    if (!AnyCommon(SpanOf(s.firstRow), s.open.data())) {
        addToCrossed(SpanOf(s.firstRow));
        finish();
        return;
    }
    ++s.stats.chainSteps;
    s.parent.assign(words, 0);

    // Pieces made once the rows fill limits.pieceRowBytes share the
    // source's row.
    auto addPiece = [&](const Vec* corners, size_t count, RowSpan row) {
        Piece piece;
        piece.pass = static_cast<uint32_t>(s.points.size());
        piece.count = static_cast<uint32_t>(count);
        piece.row = kSourceRow;
        s.points.insert(s.points.end(), corners, corners + count);
        if (s.rows.size() * sizeof(RowWord) < limits.pieceRowBytes) {
            piece.row = static_cast<uint32_t>(s.rows.size());
            piece.rowCount = static_cast<uint32_t>(row.count);
            s.rows.insert(s.rows.end(), row.words, row.words + row.count);
        }
        s.pieces.push_back(piece);
        return static_cast<int32_t>(s.pieces.size() - 1);
    };
    // Cuts `s.window` by side.At >= threshold; false when nothing is left.
    auto cut = [&](const Exit& exit, const Side& side, double threshold) {
        const int ball = BallSide(exit, side, threshold);
        if (ball != 0) return ball > 0;
        return s.window.Cut(side, threshold, s.clip);
    };
    // The separating cuts of the source and the piece carried on (`s.pass`),
    // made when an exit first needs them.
    bool cutsMade = false;
    // The piece through exit e of a piece carried on with s.parentRow
    // through the plane `passPlane` (none for the source's far leaf): e
    // behind the source's plane and the pass's, within the separating cuts;
    // it waits at e unless nothing new lies beyond it.
    auto offer = [&](int32_t e, const Side* passPlane) {
        const RowSpan row = SpanOf(s.parentRow);
        const Exit& exit = level.exits[static_cast<size_t>(e)];
        if (!has(e) || exit.to == source.from || !OneWayThrough(source.plane, exit.plane)) return;
        s.window.Start(exit.polygon);
        if (!cut(exit, behindSource, -BEAM_MARGIN)) return;
        if (passPlane) {
            if (!cut(exit, passPlane->Flipped(), -BEAM_MARGIN)) return;
            if (!cutsMade) {
                SeparatingCuts(source.polygon, s.pass, s.cuts);
                cutsMade = true;
            }
            for (const Cut& c : s.cuts) {
                if (!cut(exit, c.side, c.threshold)) return;
            }
        }
        ++s.stats.windowsBuilt;
        // The exits a segment through e may still cross, and whether one
        // of them leads somewhere new.
        const uint64_t* limit = bound(e);
        bool more = false;
        s.made.clear();
        for (size_t i = 0; i < row.count; ++i) {
            const RowWord& w = row.words[i];
            const uint64_t bits = w.bits & limit[s.active[w.k]];
            if (!bits) continue;
            s.made.push_back({w.k, bits});
            more |= (bits & s.open[w.k]) != 0;
        }
        Bits::Set(crossed, e);
        if (!Bits::Has(found, exit.to)) {
            Bits::Set(found, exit.to);
            for (int32_t entry : level.leafEntries[static_cast<size_t>(exit.to)]) {
                const int32_t w = s.local[static_cast<size_t>(entry) >> 6];
                if (w >= 0) s.open[static_cast<size_t>(w)] &= ~(uint64_t{1} << (entry & 63));
            }
            // Finding the leaf closes its exits: look again.
            more = AnyCommon(SpanOf(s.made), s.open.data());
        }
        if (!more) {
            addToCrossed(SpanOf(s.made));
            return;
        }
        double nearest = 1e300;
        for (size_t i = 0; i < s.window.count; ++i) nearest = std::min(nearest, -source.plane.At(s.window.corners[i]));
        std::vector<int32_t>& waiting = s.waiting[static_cast<size_t>(e)];
        if (waiting.empty() && s.carried[static_cast<size_t>(e)].empty()) s.touched.push_back(e);
        waiting.push_back(addPiece(s.window.corners, s.window.count, SpanOf(s.made)));
        s.queue.push_back({nearest, e});
        std::push_heap(s.queue.begin(), s.queue.end(), std::greater<>());
    };

    // Offers the exits [begin, end) to a piece with s.parentRow, spread in
    // s.parent while they are offered.
    auto offerEach = [&](const int32_t* begin, const int32_t* end, const Side* passPlane) {
        for (const RowWord& w : s.parentRow) s.parent[w.k] = w.bits;
        for (const int32_t* e = begin; e != end; ++e) offer(*e, passPlane);
        for (const RowWord& w : s.parentRow) s.parent[w.k] = 0;
    };
    s.parentRow = s.firstRow;
    const std::vector<int32_t>& firstExits = level.leafExits[static_cast<size_t>(source.to)];
    offerEach(firstExits.data(), firstExits.data() + firstExits.size(), nullptr);

    auto rowOf = [&](int32_t piece) {
        const Piece& p = s.pieces[static_cast<size_t>(piece)];
        return p.row == kSourceRow ? SpanOf(s.firstRow) : RowSpan{s.rows.data() + p.row, p.rowCount};
    };
    // Whether piece `outer` holds piece `inner` of the same exit: every
    // corner inside, every exit inner may cross one outer may cross.
    auto holds = [&](int32_t outer, int32_t inner, const Exit& exit) {
        const Piece& a = s.pieces[static_cast<size_t>(outer)];
        const Piece& b = s.pieces[static_cast<size_t>(inner)];
        if (!Contains(s.points.data() + a.pass, a.count, exit.plane.n, exit.turn, s.points.data() + b.pass, b.count))
            return false;
        return Within(rowOf(inner), rowOf(outer));
    };

    while (!s.queue.empty()) {
        std::pop_heap(s.queue.begin(), s.queue.end(), std::greater<>());
        const int32_t r = s.queue.back().second;
        s.queue.pop_back();
        const size_t ri = static_cast<size_t>(r);
        if (s.waiting[ri].empty()) continue;
        const Exit& exit = level.exits[ri];
        s.batch.clear();
        s.batch.swap(s.waiting[ri]);
        // Pieces held by others are dropped; pieces whose union is convex
        // are joined, and may cross what either may cross.
        for (size_t i = 0; i < s.batch.size(); ++i) {
            for (size_t j = i + 1; j < s.batch.size();) {
                const int32_t a = s.batch[i];
                const int32_t b = s.batch[j];
                if (holds(a, b, exit)) {
                    s.batch.erase(s.batch.begin() + static_cast<std::ptrdiff_t>(j));
                    continue;
                }
                if (holds(b, a, exit)) {
                    s.batch[i] = b;
                    s.batch.erase(s.batch.begin() + static_cast<std::ptrdiff_t>(j));
                    j = i + 1;
                    continue;
                }
                const Piece& pa = s.pieces[static_cast<size_t>(a)];
                const Piece& pb = s.pieces[static_cast<size_t>(b)];
                if (JoinConvex(exit, s.points.data() + pa.pass, pa.count, s.points.data() + pb.pass, pb.count, s.join,
                               s.joined)) {
                    // The rows may move when the joined piece is added.
                    Union(rowOf(a), rowOf(b), s.made);
                    s.batch[i] = addPiece(s.joined.data(), s.joined.size(), SpanOf(s.made));
                    s.batch.erase(s.batch.begin() + static_cast<std::ptrdiff_t>(j));
                    j = i + 1;
                    continue;
                }
                ++j;
            }
        }
        for (int32_t piece : s.batch) {
            std::vector<int32_t>& carried = s.carried[ri];
            bool held = false;
            for (int32_t c : carried) {
                if ((held = holds(c, piece, exit))) break;
            }
            if (held) continue;
            if (!AnyCommon(rowOf(piece), s.open.data())) {
                addToCrossed(rowOf(piece));
                continue;
            }
            if (carried.size() >= limits.joinRounds) {
                // Pieces keep coming to this exit: carry all of it once,
                // with every exit the source might cross; it holds every
                // piece that comes after.
                s.window.Start(exit.polygon);
                if (s.window.Cut(behindSource, -BEAM_MARGIN, s.clip)) {
                    piece = addPiece(s.window.corners, s.window.count, SpanOf(s.firstRow));
                }
            }
            ++s.stats.chainSteps;
            const Piece& here = s.pieces[static_cast<size_t>(piece)];
            s.pass.assign(s.points.begin() + here.pass, s.points.begin() + here.pass + here.count);
            const RowSpan row = rowOf(piece);
            s.parentRow.assign(row.words, row.words + row.count);
            cutsMade = false;
            carried.push_back(piece);
            const int32_t* next = level.nextExits.data();
            offerEach(next + level.nextStart[ri], next + level.nextStart[ri + 1], &exit.plane);
        }
    }
    finish();
}

// The estimated work of a leaf's flows from `size`, the count of what its
// exits might see: what the bar counts. Measured on real maps, the time of
// the leaves grows about as size^(3/4): a bar by that power strays 4 to 9 %
// of the stage's time from the time itself where one by the leaves' count
// strays 34 % (insane.map, bloodrose.map).
int64_t LeafWork(int64_t size) {
    const double s = static_cast<double>(size) + 1.0;
    return static_cast<int64_t>(std::sqrt(s * std::sqrt(s)) * 16.0);
}

// Batches of leaves in the order they run: the first 4 alone, then each
// batch an eighth of what came before. Fixed by the count alone.
std::vector<size_t> BatchEnds(size_t count) {
    std::vector<size_t> ends;
    size_t done = 0;
    while (done < count) {
        done = std::min(count, done + std::max<size_t>(4, done / 8));
        ends.push_back(done);
    }
    return ends;
}

}  // namespace

void BuildBeamSets(BspNode* root, const VisibilityOptions& options, const BeamLimits& limits) {
    ProgressSink& sink = CurrentSink();
    if (!root) return;
    const BeamLevel level = BuildLevel(root);
    const size_t words = level.words;
    const size_t exitWords = level.exitWords;
    const size_t exitCount = level.exits.size();
    const size_t leafCount = level.leaves.size();

    // The bar shows the share of the leaves' estimated work done (see
    // LeafWork), not of the leaves: the leaves that might see least run
    // first and take far less time each. The sink belongs to the calling
    // thread, so only that thread moves it: once for every finished leaf,
    // as it passes between leaves, and for the rest between batches and at
    // the end.
    std::atomic<int64_t> workDone{0};
    int64_t workTotal = 0;
    auto showWork = [&] {
        const int64_t done = workDone.load();
        sink.SetPosition(static_cast<int32_t>(workTotal > 0 ? done * 100 / workTotal : 0));
    };
    FinishedItems finished([&](int64_t) { showWork(); });

    // Per exit its bound (exit row); per leaf its set so far (leaf row).
    std::vector<uint64_t> bounds(exitCount * exitWords);
    std::vector<uint64_t> sets(leafCount * words, 0);
    // Per leaf A: the finished leaves whose searches found A (point 4).
    std::vector<uint64_t> seenBy(leafCount * words, 0);
    std::vector<uint64_t> unfinished(words, 0);
    for (size_t n = 0; n < leafCount; ++n) Bits::Set(unfinished.data(), static_cast<int32_t>(n));
    std::vector<VisibilityStats> stats;
    RunWithThreads(options.threads, [&] {
        tbb::enumerable_thread_specific<FloodScratch> floods;
        // Once a stop is asked for, the exits left are skipped (as the
        // leaves below): the compile throws the sets away.
        auto flood = [&](size_t begin, size_t end) {
            FloodScratch& scratch = floods.local();
            for (size_t p = begin; p != end && !sink.StopRequested(); ++p) {
                MightSee(level, static_cast<int32_t>(p), scratch, bounds.data() + p * exitWords);
            }
        };
        if (IsShared(options.share)) {
            // Shared in runs of exits; a result is the run's rows.
            constexpr size_t RUN = 16;
            auto rows = [&](int64_t k) {
                const size_t begin = static_cast<size_t>(k) * RUN;
                return std::pair(begin, std::min(exitCount, begin + RUN));
            };
            SharedItems items;
            items.count = static_cast<int64_t>((exitCount + RUN - 1) / RUN);
            items.compute = [&](int64_t k, std::vector<uint8_t>& result) {
                const auto [begin, end] = rows(k);
                flood(begin, end);
                AppendBytes(result, bounds.data() + begin * exitWords, (end - begin) * exitWords);
            };
            items.accept = [&](int64_t k, std::span<const uint8_t> result) {
                const auto [begin, end] = rows(k);
                if (result.size() != (end - begin) * exitWords * sizeof(uint64_t))
                    throw WorkShareError("a result of the flood is cut short");
                std::memcpy(bounds.data() + begin * exitWords, result.data(), result.size());
            };
            options.share->Share(items, options.threads);
        } else {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, exitCount, 16),
                              [&](const tbb::blocked_range<size_t>& range) { flood(range.begin(), range.end()); });
        }

        // Leaves whose exits might see least first: their flows finish soon
        // and bound the larger ones.
        std::vector<int32_t> mightCount(exitCount, 0);
        for (size_t p = 0; p < exitCount; ++p) {
            for (size_t w = 0; w < exitWords; ++w) mightCount[p] += std::popcount(bounds[p * exitWords + w]);
        }
        std::vector<int32_t> order(leafCount);
        std::vector<int64_t> size(leafCount, 0);
        for (size_t n = 0; n < leafCount; ++n) {
            order[n] = static_cast<int32_t>(n);
            for (int32_t p : level.leafExits[n]) size[n] += mightCount[static_cast<size_t>(p)];
        }
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
            return size[static_cast<size_t>(a)] < size[static_cast<size_t>(b)];
        });
        for (size_t n = 0; n < leafCount; ++n) workTotal += LeafWork(size[n]);
        // Within a leaf, the exit that might see least first (measured: fewer
        // chain steps than the widest first or list order).
        std::vector<std::vector<int32_t>> runOrder(level.leafExits);
        for (std::vector<int32_t>& exits : runOrder) {
            std::stable_sort(exits.begin(), exits.end(), [&](int32_t a, int32_t b) {
                return mightCount[static_cast<size_t>(a)] < mightCount[static_cast<size_t>(b)];
            });
        }

        tbb::enumerable_thread_specific<FlowScratch> flows;
        tbb::enumerable_thread_specific<std::vector<uint64_t>> canSees(
            [words] { return std::vector<uint64_t>(words); });
        std::vector<size_t> firstCrossing;  // per leaf of the batch: its first exit's row in `crossed`
        std::vector<uint64_t> crossed;
        size_t begin = 0;
        for (const size_t end : BatchEnds(leafCount)) {
            if (sink.StopRequested()) break;
            firstCrossing.clear();
            size_t rows = 0;
            for (size_t i = begin; i < end; ++i) {
                firstCrossing.push_back(rows);
                rows += runOrder[static_cast<size_t>(order[i])].size();
            }
            crossed.assign(rows * exitWords, 0);
            // The exits of one leaf run one after the other and share its
            // set; leaves run side by side. Once a stop is asked for, the
            // leaves and exits left are skipped: the compile throws the
            // sets away.
            auto runLeaf = [&](size_t i) {
                if (sink.StopRequested()) return;
                FlowScratch& scratch = flows.local();
                std::vector<uint64_t>& canSee = canSees.local();
                const size_t leaf = static_cast<size_t>(order[i]);
                // What the leaf can still see: the unfinished leaves and
                // the finished ones that found it.
                const uint64_t* seen = seenBy.data() + leaf * words;
                uint64_t* set = sets.data() + leaf * words;
                for (size_t w = 0; w < words; ++w) {
                    canSee[w] = unfinished[w] | seen[w];
                    set[w] = 0;
                }
                Bits::Set(set, static_cast<int32_t>(leaf));
                const std::vector<int32_t>& exits = runOrder[leaf];
                for (size_t k = 0; k < exits.size() && !sink.StopRequested(); ++k) {
                    Flow(level, exits[k], bounds, canSee.data(), limits, scratch, set,
                         crossed.data() + (firstCrossing[i - begin] + k) * exitWords);
                }
            };
            if (IsShared(options.share)) {
                // Dealt costliest first, so that no process starts a long
                // leaf last while the others wait at the end of the batch
                // (within a batch the order changes no set).
                std::vector<size_t> deal(end - begin);
                for (size_t k = 0; k < deal.size(); ++k) deal[k] = begin + k;
                std::stable_sort(deal.begin(), deal.end(), [&](size_t a, size_t b) {
                    return size[static_cast<size_t>(order[a])] > size[static_cast<size_t>(order[b])];
                });
                // A leaf's result: its set so far, then its exits' crossings.
                auto rowsOf = [&](int64_t k, auto&& each) {
                    const size_t i = deal[static_cast<size_t>(k)];
                    const size_t leaf = static_cast<size_t>(order[i]);
                    each(sets.data() + leaf * words, words);
                    each(crossed.data() + firstCrossing[i - begin] * exitWords, runOrder[leaf].size() * exitWords);
                };
                SharedItems items;
                items.count = static_cast<int64_t>(end - begin);
                for (const size_t i : deal) {
                    items.weights.push_back(static_cast<double>(LeafWork(size[static_cast<size_t>(order[i])])));
                }
                items.compute = [&](int64_t k, std::vector<uint8_t>& result) {
                    runLeaf(deal[static_cast<size_t>(k)]);
                    rowsOf(k, [&](const uint64_t* row, size_t count) { AppendBytes(result, row, count); });
                };
                items.accept = [&](int64_t k, std::span<const uint8_t> result) {
                    size_t at = 0;
                    rowsOf(k, [&](uint64_t* row, size_t count) {
                        const size_t bytes = count * sizeof(uint64_t);
                        if (at + bytes > result.size()) throw WorkShareError("a visible-set result is cut short");
                        std::memcpy(row, result.data() + at, bytes);
                        at += bytes;
                    });
                };
                items.finished = [&](int64_t k) {
                    workDone.fetch_add(LeafWork(size[static_cast<size_t>(order[deal[static_cast<size_t>(k)]])]));
                    showWork();
                };
                options.share->Share(items, options.threads);
            } else {
                tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, 1),
                                  [&](const tbb::blocked_range<size_t>& range) {
                                      for (size_t i = range.begin(); i != range.end(); ++i) {
                                          runLeaf(i);
                                          workDone.fetch_add(LeafWork(size[static_cast<size_t>(order[i])]));
                                          finished.Finish();
                                      }
                                  });
            }
            // Finished flows lend their crossings as bounds from the next
            // batch on, and finished leaves tell the others whom they see.
            for (size_t i = begin; i < end; ++i) {
                const std::vector<int32_t>& exits = runOrder[static_cast<size_t>(order[i])];
                for (size_t k = 0; k < exits.size(); ++k) {
                    const size_t row = firstCrossing[i - begin] + k;
                    std::copy(crossed.begin() + static_cast<std::ptrdiff_t>(row * exitWords),
                              crossed.begin() + static_cast<std::ptrdiff_t>((row + 1) * exitWords),
                              bounds.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(exits[k]) * exitWords));
                }
            }
            for (size_t i = begin; i < end; ++i) {
                const int32_t n = order[i];
                unfinished[static_cast<size_t>(n) >> 6] &= ~(uint64_t{1} << (n & 63));
            }
            for (size_t i = begin; i < end; ++i) {
                const int32_t n = order[i];
                const uint64_t* set = sets.data() + static_cast<size_t>(n) * words;
                for (size_t w = 0; w < words; ++w) {
                    for (uint64_t bits = set[w]; bits; bits &= bits - 1) {
                        const size_t m = w * 64 + static_cast<size_t>(std::countr_zero(bits));
                        Bits::Set(seenBy.data() + m * words, n);
                    }
                }
            }
            begin = end;
            finished.CatchUp();
        }
        for (FlowScratch& scratch : flows) stats.push_back(scratch.stats);
    });

    // Points 3 and 4: a leaf's set is itself and every leaf that its own
    // search found and that found it.
    RunWithThreads(options.threads, [&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, leafCount, 16), [&](const tbb::blocked_range<size_t>& range) {
            std::vector<uint64_t> row(words);
            for (size_t n = range.begin(); n != range.end(); ++n) {
                BspNode* leaf = level.leaves[n];
                leaf->visibleLeaves.clear();
                if (leaf->portals.empty()) continue;
                // Both searches must have found the pair.
                const uint64_t* own = sets.data() + n * words;
                for (size_t w = 0; w < words; ++w) {
                    uint64_t kept = 0;
                    for (uint64_t bits = own[w]; bits; bits &= bits - 1) {
                        const int bit = std::countr_zero(bits);
                        const size_t m = w * 64 + static_cast<size_t>(bit);
                        if (Bits::Has(sets.data() + m * words, static_cast<int32_t>(n))) kept |= uint64_t{1} << bit;
                    }
                    row[w] = kept;
                }
                leaf->visibleLeaves.push_back(leaf);
                for (size_t w = 0; w < words; ++w) {
                    for (uint64_t bits = row[w]; bits; bits &= bits - 1) {
                        const size_t m = w * 64 + static_cast<size_t>(std::countr_zero(bits));
                        if (m != n) leaf->visibleLeaves.push_back(level.leaves[m]);
                    }
                }
            }
        });
    });
    finished.CatchUp();

    if (options.stats) {
        *options.stats = VisibilityStats{};
        for (const VisibilityStats& s : stats) {
            options.stats->chainSteps += s.chainSteps;
            options.stats->windowsBuilt += s.windowsBuilt;
        }
    }
}

}  // namespace vexra

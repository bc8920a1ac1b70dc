#include "bsp/beam_visibility.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/progress_sink.h"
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
// 2. The flow of an exit p follows chains of exits from p's far leaf and
//    carries, for each chain, the source S (the part of p that the chain's
//    segments can cross) and the pass W (the part of the exit crossed last
//    that they can cross). A segment of the chain crosses S, then W, then
//    the next exit R. Every step only removes points that no such segment
//    can cross:
//    - R is cut to the back of p's plane and of W's plane: the segment is
//      behind every plane it has crossed. R is not tried at all when its
//      plane faces exactly opposite to p's or W's (point 1).
//    - R is cut by every separating plane of S and W: a plane g with all of
//      S on the side g <= m and all of W on the side g >= m. A segment
//      through s in S and then w in W has g growing (or constant) along it,
//      so beyond w it stays at g >= g(w) >= min over W of g. So R keeps
//      g >= min over W of g.
//    - S is cut to the front of R's plane (the segment crosses R later) and
//      by the separating planes of R and W, by the same argument read from R
//      back through W to S.
//    Each chain also carries the exits it may still cross: p's might-see
//    exits, narrowed at every exit r crossed by r's bound, which is r's
//    might-see exits or, once r's flow is finished, every exit that flow
//    crossed or might still have crossed where it stopped early. A segment
//    through p and r is a segment through r, so it crosses only exits of
//    r's bound. A chain ends when R or S is empty, when the next leaf is on
//    the chain already (a segment enters a convex leaf once), or when
//    nothing new can be reached: every exit it may still cross leads into a
//    leaf that is in the set already. Every segment that crosses p
//    therefore keeps its chain open to its end leaf, or that leaf is in the
//    set already.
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
//    any chain through r: such a chain passes through A, so each leaf it
//    reaches sees A. The sets come out symmetric.
//
// 5. A chain that reaches exit r need not be carried on when an earlier
//    chain of the same flow was carried on past r with a beam that holds
//    this one: its source piece and pass contain this chain's, the exits it
//    may still cross include this chain's, and every leaf it passed on its
//    way is one this chain passed as well or one a segment of this chain
//    cannot enter any more (every way into it that it may still cross lies
//    wholly in front of r's plane or p's). A segment of this chain crosses
//    the earlier chain's source piece and pass, so beyond r it meets the
//    same cuts (they depend only on the source piece and the pass); it
//    crosses only exits the earlier chain may cross too, and never one
//    into a leaf the earlier chain refuses to enter again. So it stays in
//    the earlier chain's beam, and every leaf and exit it reaches, the
//    earlier chain's search reached. The earlier chain was carried on in
//    full before this one came to r: a chain never comes back to r's near
//    leaf. The flow forgets nothing it found when it stops remembering
//    chains (CARRIED_BYTES_LIMIT); it only carries more of them on.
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
//
// Order and threads. The flows of different exits are independent except
// for the finished results they lend (points 2 and 4). Leaves run in batches
// fixed by the leaf count alone, those whose exits might see least first;
// all exits of a leaf run in its batch, and a flow reads only the results of
// earlier batches. So every set is the same for every thread count.

namespace {

constexpr double SEPARATOR_SLACK = 1e-9;
constexpr double CONTAINED_SLACK = 1e-9;
// Bytes of the chains one flow remembers (point 5); past this it stops
// remembering.
constexpr size_t CARRIED_BYTES_LIMIT = size_t{16} << 20;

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
};

// Reusable storage of the clipping.
struct ClipScratch {
    std::vector<double> distances;
    Points piece;
};

// Keeps the part of `polygon` where side.At >= threshold. False when fewer
// than 3 vertices remain (the polygon is then empty).
bool ClipAtLeast(Points& polygon, const Side& side, double threshold, ClipScratch& scratch) {
    const size_t count = polygon.size();
    if (count < 3) {
        polygon.clear();
        return false;
    }
    scratch.distances.resize(count);
    bool allIn = true;
    bool allOut = true;
    for (size_t i = 0; i < count; ++i) {
        const double d = side.At(polygon[i]) - threshold;
        scratch.distances[i] = d;
        if (d < 0) {
            allIn = false;
        } else {
            allOut = false;
        }
    }
    if (allIn) return true;
    if (allOut) {
        polygon.clear();
        return false;
    }
    Points& piece = scratch.piece;
    piece.clear();
    for (size_t i = 0; i < count; ++i) {
        const size_t j = i + 1 == count ? 0 : i + 1;
        const double di = scratch.distances[i];
        const double dj = scratch.distances[j];
        if (di >= 0) piece.push_back(polygon[i]);
        if ((di >= 0) != (dj >= 0)) {
            const double t = di / (di - dj);
            piece.push_back(polygon[i] + (polygon[j] - polygon[i]) * t);
        }
    }
    polygon.swap(piece);
    if (polygon.size() < 3) {
        polygon.clear();
        return false;
    }
    return true;
}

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

// Cuts `target` by every separating plane of `near` and `far`. False when
// nothing is left.
bool ClipBySeparators(const Points& near, const Points& far, Points& target, std::vector<Cut>& cuts,
                      ClipScratch& scratch) {
    SeparatingCuts(near, far, cuts);
    for (const Cut& cut : cuts) {
        if (!ClipAtLeast(target, cut.side, cut.threshold, scratch)) return false;
    }
    return true;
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
    Extent(b.polygon, a.plane, low, high);
    if (low >= BEAM_MARGIN) return false;  // b wholly in front of a
    Extent(a.polygon, b.plane, low, high);
    return high > -BEAM_MARGIN;  // a not wholly behind b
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
    std::vector<uint8_t> seen;       // per exit
    std::vector<int8_t> withSource;  // per exit: -1 not yet known
    std::vector<int32_t> touched;
    std::vector<int32_t> stack;
};

// The might-see exits of exit p (point 1 of the argument), as an exit row.
void MightSee(const BeamLevel& level, int32_t p, FloodScratch& scratch, uint64_t* row) {
    const Exit& source = level.exits[static_cast<size_t>(p)];
    std::fill(row, row + level.exitWords, 0);
    if (scratch.seen.size() != level.exits.size()) {
        scratch.seen.assign(level.exits.size(), 0);
        scratch.withSource.assign(level.exits.size(), -1);
    }
    scratch.touched.clear();
    scratch.stack.clear();
    auto allows = [&](int32_t r) {
        int8_t& known = scratch.withSource[static_cast<size_t>(r)];
        if (known < 0) {
            known = MayCrossInOrder(source, level.exits[static_cast<size_t>(r)]) ? 1 : 0;
            scratch.touched.push_back(r);
        }
        return known != 0;
    };
    auto push = [&](int32_t r) {
        uint8_t& seen = scratch.seen[static_cast<size_t>(r)];
        if (seen) return;
        if (level.exits[static_cast<size_t>(r)].to == source.from || !allows(r)) return;
        seen = 1;
        scratch.touched.push_back(r);
        scratch.stack.push_back(r);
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
    for (int32_t r : scratch.touched) {
        scratch.seen[static_cast<size_t>(r)] = 0;
        scratch.withSource[static_cast<size_t>(r)] = -1;
    }
}

// One step of a chain: the leaf it is in, the beam it entered with, the
// exits it may still cross and the next exit of the leaf to try.
struct Frame {
    int32_t leaf = -1;
    int32_t passExit = -1;  // the exit crossed into `leaf`; -1 for the far leaf of the source
    size_t next = 0;
    Points source;
    Points pass;
    std::vector<uint64_t> might;  // exit row
    // The separating cuts of source and pass, made when first needed: the
    // same for every exit of the leaf.
    std::vector<Cut> cuts;
    bool cutsMade = false;
};

struct FlowScratch {
    std::vector<Frame> frames;  // one per chain depth, reused
    std::vector<uint8_t> onPath;
    // Exit row: the exits into leaves not found yet, among those the flow
    // might cross (others are never asked for).
    std::vector<uint64_t> open;
    ClipScratch clip;
    std::vector<Cut> cuts;
    VisibilityStats stats;
    // The chains this flow carried on past an exit (point 5 of the
    // argument), per exit a list through `next`; reset per flow.
    struct Carried {
        int32_t next;
        uint32_t source, sourceCount;  // in `carriedPoints`
        uint32_t pass, passCount;
        size_t might;                  // in `carriedMight`
        uint32_t path, pathCount;      // in `carriedPath`
    };
    std::vector<int32_t> carriedHead;  // per exit, -1 for none
    std::vector<int32_t> carriedExits;
    std::vector<Carried> carried;
    Points carriedPoints;
    std::vector<uint64_t> carriedMight;
    std::vector<int32_t> carriedPath;
};

// Whether every point of `inner` lies inside the convex polygon `outer` (in
// the plane with normal `normal`, its vertices turning counter-clockwise
// about `normal` when `turn` is 1 and clockwise when -1), to within far less
// than BEAM_MARGIN.
bool Contains(const Vec* outer, size_t count, Vec normal, double turn, const Points& inner) {
    for (size_t i = 0; i < count; ++i) {
        const Vec a = outer[i];
        const Vec edge = outer[i + 1 == count ? 0 : i + 1] - a;
        const Vec inward = Cross(normal, edge) * turn;
        for (const Vec& q : inner) {
            const double d = Dot(inward, q - a);
            if (d < 0 && d * d > CONTAINED_SLACK * CONTAINED_SLACK * Dot(edge, edge)) return false;
        }
    }
    return true;
}

// Whether a chain that stands at exit r with `step` can skip its own way on
// because an earlier chain of the flow carried on past r with a beam that
// holds it (point 5 of the argument).
bool CarriedAlready(const BeamLevel& level, const FlowScratch& scratch, const Exit& source, int32_t r,
                    const Frame& step) {
    const Exit& exit = level.exits[static_cast<size_t>(r)];
    const size_t exitWords = level.exitWords;
    // A segment of this chain that crossed r cannot enter leaf x later when
    // every way into x it may still cross lies wholly in front of r's plane
    // or the source's: it is behind both.
    auto outOfReach = [&](int32_t x) {
        for (int32_t e : level.leafEntries[static_cast<size_t>(x)]) {
            if (!Bits::Has(step.might.data(), e)) continue;
            const Points& polygon = level.exits[static_cast<size_t>(e)].polygon;
            double low, high;
            Extent(polygon, exit.plane, low, high);
            if (low >= BEAM_MARGIN) continue;
            Extent(polygon, source.plane, low, high);
            if (low >= BEAM_MARGIN) continue;
            return false;
        }
        return true;
    };
    for (int32_t at = scratch.carriedHead[static_cast<size_t>(r)]; at >= 0;) {
        const FlowScratch::Carried& c = scratch.carried[static_cast<size_t>(at)];
        at = c.next;
        const uint64_t* might = scratch.carriedMight.data() + c.might;
        bool within = true;
        for (size_t w = 0; w < exitWords && within; ++w) within = (step.might[w] & ~might[w]) == 0;
        if (!within) continue;
        if (!Contains(scratch.carriedPoints.data() + c.pass, c.passCount, exit.plane.n, exit.turn, step.pass)) continue;
        if (!Contains(scratch.carriedPoints.data() + c.source, c.sourceCount, source.plane.n, source.turn, step.source))
            continue;
        bool clear = true;
        for (uint32_t k = 0; k < c.pathCount && clear; ++k) {
            const int32_t x = scratch.carriedPath[c.path + k];
            clear = scratch.onPath[static_cast<size_t>(x)] || outOfReach(x);
        }
        if (clear) return true;
    }
    return false;
}

// Records that the flow carries a chain on past exit r with `step`; the
// chain so far passed the leaves of frames 0 to depth.
void NoteCarried(FlowScratch& scratch, int32_t r, const Frame& step, size_t depth) {
    const size_t bytes = scratch.carriedPoints.size() * sizeof(Vec) + scratch.carriedMight.size() * sizeof(uint64_t) +
                         scratch.carriedPath.size() * sizeof(int32_t) + scratch.carried.size() * sizeof(FlowScratch::Carried);
    if (bytes > CARRIED_BYTES_LIMIT) return;
    int32_t& head = scratch.carriedHead[static_cast<size_t>(r)];
    if (head < 0) scratch.carriedExits.push_back(r);
    FlowScratch::Carried c;
    c.next = head;
    c.source = static_cast<uint32_t>(scratch.carriedPoints.size());
    c.sourceCount = static_cast<uint32_t>(step.source.size());
    scratch.carriedPoints.insert(scratch.carriedPoints.end(), step.source.begin(), step.source.end());
    c.pass = static_cast<uint32_t>(scratch.carriedPoints.size());
    c.passCount = static_cast<uint32_t>(step.pass.size());
    scratch.carriedPoints.insert(scratch.carriedPoints.end(), step.pass.begin(), step.pass.end());
    c.might = scratch.carriedMight.size();
    scratch.carriedMight.insert(scratch.carriedMight.end(), step.might.begin(), step.might.end());
    c.path = static_cast<uint32_t>(scratch.carriedPath.size());
    c.pathCount = static_cast<uint32_t>(depth + 1);
    for (size_t k = 0; k <= depth; ++k) scratch.carriedPath.push_back(scratch.frames[k].leaf);
    head = static_cast<int32_t>(scratch.carried.size());
    scratch.carried.push_back(c);
}

bool AnyCommon(const uint64_t* a, const uint64_t* b, size_t words) {
    for (size_t w = 0; w < words; ++w) {
        if (a[w] & b[w]) return true;
    }
    return false;
}

void Merge(uint64_t* into, const uint64_t* row, size_t words) {
    for (size_t w = 0; w < words; ++w) into[w] |= row[w];
}

// The flow of exit p (point 2 of the argument): adds to the leaf row
// `found` every leaf a segment that crosses p can enter after it, and puts
// every exit such a segment can cross into the exit row `crossed`. `bounds`
// holds, per exit, its might-see exits or, once finished, its flow's
// `crossed`. Only leaves of `possible` can be reached (point 4). `found`
// holds what earlier exits of p's leaf found already: the flow only looks
// for the others.
void Flow(const BeamLevel& level, int32_t p, const std::vector<uint64_t>& bounds, const uint64_t* possible,
          FlowScratch& scratch, uint64_t* found, uint64_t* crossed) {
    const size_t exitWords = level.exitWords;
    const Exit& source = level.exits[static_cast<size_t>(p)];
    auto bound = [&](int32_t exit) { return bounds.data() + static_cast<size_t>(exit) * exitWords; };
    auto frameAt = [&](size_t depth) -> Frame& {
        while (scratch.frames.size() <= depth) scratch.frames.emplace_back();
        Frame& frame = scratch.frames[depth];
        frame.might.resize(exitWords);
        return frame;
    };
    if (scratch.onPath.size() != level.leaves.size()) scratch.onPath.assign(level.leaves.size(), 0);
    if (scratch.carriedHead.size() != level.exits.size()) scratch.carriedHead.assign(level.exits.size(), -1);
    for (int32_t r : scratch.carriedExits) scratch.carriedHead[static_cast<size_t>(r)] = -1;
    scratch.carriedExits.clear();
    scratch.carried.clear();
    scratch.carriedPoints.clear();
    scratch.carriedMight.clear();
    scratch.carriedPath.clear();
    scratch.open.resize(exitWords);

    // The first frame: the far leaf of p, with the exits p might see into
    // leaves that may still be seen.
    std::fill(crossed, crossed + exitWords, 0);
    Bits::Set(found, source.to);
    Frame& first = frameAt(0);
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
        first.might[w] = kept;
        scratch.open[w] = open;
    }
    if (!AnyCommon(first.might.data(), scratch.open.data(), exitWords)) {
        Merge(crossed, first.might.data(), exitWords);
        return;
    }
    first.leaf = source.to;
    first.passExit = -1;
    first.next = 0;
    first.source = source.polygon;
    first.pass.clear();
    first.cutsMade = false;
    scratch.onPath[static_cast<size_t>(source.from)] = 1;
    scratch.onPath[static_cast<size_t>(source.to)] = 1;
    ++scratch.stats.chainSteps;

    size_t depth = 0;
    while (true) {
        Frame& frame = scratch.frames[depth];
        const std::vector<int32_t>& exits = level.leafExits[static_cast<size_t>(frame.leaf)];
        const bool done = frame.next >= exits.size();
        if (done || !AnyCommon(frame.might.data(), scratch.open.data(), exitWords)) {
            // Left with exits untried: every exit it might still cross
            // stays possible for the bound this flow lends.
            if (!done) Merge(crossed, frame.might.data(), exitWords);
            scratch.onPath[static_cast<size_t>(frame.leaf)] = 0;
            if (depth == 0) {
                scratch.onPath[static_cast<size_t>(source.from)] = 0;
                break;
            }
            --depth;
            continue;
        }
        const int32_t r = exits[frame.next++];
        const Exit& exit = level.exits[static_cast<size_t>(r)];
        if (scratch.onPath[static_cast<size_t>(exit.to)] || !Bits::Has(frame.might.data(), r)) continue;
        if (!OneWayThrough(source.plane, exit.plane)) continue;

        Frame& step = frameAt(depth + 1);
        // frameAt may have moved the frames: take the current one again.
        Frame& here = scratch.frames[depth];
        // The part of the exit beyond the source's plane and the pass's.
        step.pass = exit.polygon;
        if (!ClipAtLeast(step.pass, source.plane.Flipped(), -BEAM_MARGIN, scratch.clip)) continue;
        if (here.passExit >= 0) {
            const Side& passPlane = level.exits[static_cast<size_t>(here.passExit)].plane;
            if (!OneWayThrough(passPlane, exit.plane)) continue;
            if (!ClipAtLeast(step.pass, passPlane.Flipped(), -BEAM_MARGIN, scratch.clip)) continue;
            // What lies beyond the pass as seen from the source.
            if (!here.cutsMade) {
                SeparatingCuts(here.source, here.pass, here.cuts);
                here.cutsMade = true;
            }
            bool left = true;
            for (const Cut& cut : here.cuts) {
                if (!(left = ClipAtLeast(step.pass, cut.side, cut.threshold, scratch.clip))) break;
            }
            if (!left) continue;
        }
        // Nothing left to find past a leaf already found: the exit counts
        // as crossed, and whatever might follow it as possible, without
        // narrowing the source (which could only prove it is not crossed).
        const uint64_t* limit = bound(r);
        bool more = false;
        for (size_t w = 0; w < exitWords; ++w) {
            step.might[w] = here.might[w] & limit[w];
            more |= (step.might[w] & scratch.open[w]) != 0;
        }
        if (!more && Bits::Has(found, exit.to)) {
            Bits::Set(crossed, r);
            Merge(crossed, step.might.data(), exitWords);
            continue;
        }
        // The part of the source that can see it: in front of the exit's
        // plane, and beyond the pass as seen back from the exit.
        step.source = here.source;
        if (!ClipAtLeast(step.source, exit.plane, -BEAM_MARGIN, scratch.clip)) continue;
        if (here.passExit >= 0 && !ClipBySeparators(step.pass, here.pass, step.source, scratch.cuts, scratch.clip))
            continue;

        ++scratch.stats.windowsBuilt;
        ++scratch.stats.chainSteps;
        Bits::Set(crossed, r);
        if (!Bits::Has(found, exit.to)) {
            Bits::Set(found, exit.to);
            for (int32_t entry : level.leafEntries[static_cast<size_t>(exit.to)]) {
                scratch.open[static_cast<size_t>(entry) >> 6] &= ~(uint64_t{1} << (entry & 63));
            }
            // Finding the leaf closes its exits: look again.
            more = false;
            for (size_t w = 0; w < exitWords; ++w) more |= (step.might[w] & scratch.open[w]) != 0;
        }
        if (!more) {
            Merge(crossed, step.might.data(), exitWords);
            continue;
        }
        if (CarriedAlready(level, scratch, source, r, step)) continue;
        NoteCarried(scratch, r, step, depth);
        step.leaf = exit.to;
        step.passExit = r;
        step.next = 0;
        step.cutsMade = false;
        scratch.onPath[static_cast<size_t>(exit.to)] = 1;
        ++depth;
    }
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

void BuildBeamSets(BspNode* root, const VisibilityOptions& options) {
    ProgressSink& sink = CurrentSink();
    if (!root) return;
    const BeamLevel level = BuildLevel(root);
    const size_t words = level.words;
    const size_t exitWords = level.exitWords;
    const size_t exitCount = level.exits.size();
    const size_t leafCount = level.leaves.size();

    // The sink belongs to the calling thread, so only that thread steps it:
    // once for every finished leaf, as it passes between leaves, and for the
    // rest between batches and at the end.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int32_t> finished{0};
    int32_t stepped = 0;
    auto stepTo = [&](int32_t target) {
        for (; stepped < target; ++stepped) sink.Step();
    };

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
        tbb::parallel_for(tbb::blocked_range<size_t>(0, exitCount, 16), [&](const tbb::blocked_range<size_t>& range) {
            FloodScratch& scratch = floods.local();
            for (size_t p = range.begin(); p != range.end(); ++p) {
                MightSee(level, static_cast<int32_t>(p), scratch, bounds.data() + p * exitWords);
            }
        });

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
        // Within a leaf, the exit that might see least first (measured: fewer
        // chain steps than the widest first or list order).
        std::vector<std::vector<int32_t>> runOrder(level.leafExits);
        for (std::vector<int32_t>& exits : runOrder) {
            std::stable_sort(exits.begin(), exits.end(), [&](int32_t a, int32_t b) {
                return mightCount[static_cast<size_t>(a)] < mightCount[static_cast<size_t>(b)];
            });
        }

        tbb::enumerable_thread_specific<FlowScratch> flows;
        std::vector<size_t> firstCrossing;  // per leaf of the batch: its first exit's row in `crossed`
        std::vector<uint64_t> crossed;
        size_t begin = 0;
        for (const size_t end : BatchEnds(leafCount)) {
            firstCrossing.clear();
            size_t rows = 0;
            for (size_t i = begin; i < end; ++i) {
                firstCrossing.push_back(rows);
                rows += runOrder[static_cast<size_t>(order[i])].size();
            }
            crossed.assign(rows * exitWords, 0);
            // The exits of one leaf run one after the other and share its
            // set; leaves run side by side.
            tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, 1), [&](const tbb::blocked_range<size_t>& range) {
                FlowScratch& scratch = flows.local();
                std::vector<uint64_t> canSee(words);
                for (size_t i = range.begin(); i != range.end(); ++i) {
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
                    for (size_t k = 0; k < exits.size(); ++k) {
                        Flow(level, exits[k], bounds, canSee.data(), scratch, set,
                             crossed.data() + (firstCrossing[i - begin] + k) * exitWords);
                    }
                    const int32_t done = finished.fetch_add(1) + 1;
                    if (std::this_thread::get_id() == caller) stepTo(done);
                }
            });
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
            stepTo(finished.load());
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
    stepTo(static_cast<int32_t>(leafCount));

    if (options.stats) {
        *options.stats = VisibilityStats{};
        for (const VisibilityStats& s : stats) {
            options.stats->chainSteps += s.chainSteps;
            options.stats->windowsBuilt += s.windowsBuilt;
        }
    }
}

}  // namespace vexra

// The exact search: for every reached leaf, the leaves that a chain of
// portals reaches while it keeps a sight window open, in the order the
// compiled map has always listed them.
//
// A chain leaves the source leaf through one of its portals (one whose
// plane faces into the leaf) and enters leaf after leaf; at each step the
// window (the separating planes between the narrowed source and the portal
// passed last) cuts the next portal, and the chain goes on only while
// something of it is seen. Every leaf a chain enters is inserted into the
// source's set.
//
// Why stopping early keeps the sets exact, order included. The set is a
// search tree built in insertion order, and inserting a leaf that is
// already present changes nothing; so the flattened list depends only on
// the sequence of first insertions. The bound of a source portal holds every
// leaf that a chain leaving through it can insert (see visibility_bounds).
// `missing` counts the bound's leaves not yet in the set; once it is 0,
// everything the rest of this portal's chains could insert is present, so
// the rest would add no first insertion. Each step restores the marks it
// set, and nothing else of a chain outlives it; so stopping (or not
// starting) there leaves the sequence of first insertions, and with it the
// tree, exactly as the full search builds it.
//
// A stop asked for by the front end ends a search the same way: every
// STOP_CHECK_STEPS chain steps the search looks at the request, and once it
// is made sets `missing` to 0, so every loop of the chain breaks as it does
// when the bound is found; no further source portal is followed. The set is
// then incomplete, and the compile throws it away. Without a request the
// search takes every step it took before, so the sets are unchanged.
//
// Why skipping a portal on the flags of the bounds keeps the search exact: a
// window is built through a further portal R of a leaf only when two
// separator builds succeed, from the piece of the portal passed last and
// from the piece of the source, to the piece of R; the flags (MayFollow,
// and SourceMayReach per source portal) are the necessary conditions of
// those builds that the bound's flood applies, proven there. A portal they
// reject would build no window, and a failed NextWindow leaves no trace, so
// skipping it changes nothing.
#include "bsp/exact_visibility.h"

#include <cmath>
#include <memory>
#include <utility>

#include "base/progress_sink.h"

namespace vexra {

void SightWindow::Clear() {
    clipPlanes.clear();
    source.polygon.Clear();
    pass.polygon.Clear();
}

namespace {

// All five fields, the polygon deeply. The target's vertex storage is kept
// and reused, so a search that copies into the same records again and again
// stops allocating once they are large enough.
void CopyPortal(Portal& to, const Portal& from) {
    to.plane = from.plane;
    if (from.polygon.vertices.empty()) {
        to.polygon.vertices.clear();
    } else {
        to.polygon.vertices.assign(from.polygon.vertices.begin(), from.polygon.vertices.end());
        to.polygon.textureIndex = from.polygon.textureIndex;
        to.polygon.texInfoIndex = from.polygon.texInfoIndex;
    }
    to.leaves[0] = from.leaves[0];
    to.leaves[1] = from.leaves[1];
    to.leafCount = from.leafCount;
    to.blocked = from.blocked;
}

// Reusable storage of the clipping below.
struct ClipScratch {
    std::vector<float> distances;
    std::vector<Vector3> piece;
};

// The clipping of ClipByWindow into `clipped`, with the same float steps:
// for every plane, newest first, a polygon inside the plane's band is left
// as it is; otherwise the vertices the cut keeps on the wanted side (those
// not beyond the band on the other side) and the crossing points of the
// edges that run from one side beyond the band to the other, in boundary
// order, which is the piece Split makes. The distances are those both tests
// compute, worked out once. A piece of 2 or fewer vertices leaves the
// polygon empty, and an empty polygon stays empty through the remaining
// planes, so the loop stops there.
bool ClipInto(const Portal& portal, const std::vector<Plane>& planes, bool keepFront, Portal& clipped,
              ClipScratch& scratch) {
    CopyPortal(clipped, portal);
    std::vector<Vector3>& vertices = clipped.polygon.vertices;
    for (auto plane = planes.rbegin(); plane != planes.rend() && !vertices.empty(); ++plane) {
        const size_t count = vertices.size();
        scratch.distances.resize(count);
        bool inBand = true;
        for (size_t i = 0; i < count; ++i) {
            const float d = Distance(*plane, vertices[i]);
            scratch.distances[i] = d;
            if (d > PLANE_EPSILON || d < -PLANE_EPSILON) inBand = false;
        }
        if (inBand) continue;
        std::vector<Vector3>& piece = scratch.piece;
        piece.clear();
        for (size_t i = 0; i < count; ++i) {
            const size_t j = (i + 1) % count;
            const float cur = scratch.distances[i];
            const float next = scratch.distances[j];
            if (keepFront ? cur > -PLANE_EPSILON : cur < PLANE_EPSILON) piece.push_back(vertices[i]);
            if ((cur > PLANE_EPSILON && next < -PLANE_EPSILON) || (cur < -PLANE_EPSILON && next > PLANE_EPSILON)) {
                Vector3 crossing;
                IntersectSegment(*plane, vertices[i], vertices[j], crossing);
                piece.push_back(crossing);
            }
        }
        if (piece.size() > 2) {
            vertices.swap(piece);
        } else {
            vertices.clear();
        }
    }
    return vertices.size() > 2;
}

// The first tests of a separator build: A must lie in front of or on B's
// plane, and B must not lie in front of A's.
bool FaceEachOther(const Portal& a, const Portal& b) {
    if (a.blocked || b.blocked) return false;
    const int aSide = Classify(a.polygon, b.plane);
    if (aSide == SIDE_BACK || aSide == SIDE_SPANNING) return false;
    return Classify(b.polygon, a.plane) != SIDE_FRONT;
}

// BuildSeparators into a window whose storage is reused.
bool BuildSeparatorsInto(SightWindow& window, const Portal& a, const Portal& b) {
    if (!FaceEachOther(a, b)) return false;
    const std::vector<Vector3>& av = a.polygon.vertices;
    const std::vector<Vector3>& bv = b.polygon.vertices;
    window.clipPlanes.clear();
    CopyPortal(window.source, a);
    CopyPortal(window.pass, b);

    const size_t aCount = av.size();
    const size_t bCount = bv.size();
    const Plane aReversed = Reversed(a.plane);
    // Which vertices of B lie in A's own plane: the same test for every
    // edge of A, worked out once.
    uint64_t inAPlane = 0;
    for (size_t s = 0; s < bCount && s < 64; ++s) {
        if (std::fabs(Distance(a.plane, bv[s])) < PLANE_EPSILON) inAPlane |= uint64_t{1} << s;
    }
    auto liesInAPlane = [&](size_t s) {
        return s < 64 ? ((inAPlane >> s) & 1u) != 0 : std::fabs(Distance(a.plane, bv[s])) < PLANE_EPSILON;
    };

    // Planes through an edge of A and a vertex of B: A behind, B in front or
    // on. A vertex of B in A's own plane gives A's plane reversed instead.
    for (size_t r = 0; r < aCount; ++r) {
        const Vector3 a0 = av[r];
        const Vector3 a1 = av[(r + 1) % aCount];
        for (size_t s = 0; s < bCount; ++s) {
            if (liesInAPlane(s)) {
                window.clipPlanes.push_back(aReversed);
                continue;
            }
            const Plane separator = Plane::FromPoints(bv[s], a1, a0);
            const int bSide = Classify(b.polygon, separator);
            if ((bSide == SIDE_FRONT || bSide == SIDE_ON) && Classify(a.polygon, separator) == SIDE_BACK) {
                window.clipPlanes.push_back(separator);
            }
        }
    }
    // Planes through an edge of B and a vertex of A: at most one per edge.
    for (size_t r = 0; r < bCount; ++r) {
        const Vector3 b0 = bv[r];
        const Vector3 b1 = bv[(r + 1) % bCount];
        for (size_t s = 0; s < aCount; ++s) {
            const Plane separator = Plane::FromPoints(av[s], b1, b0);
            if (Classify(b.polygon, separator) == SIDE_FRONT && Classify(a.polygon, separator) == SIDE_BACK) {
                window.clipPlanes.push_back(separator);
                break;
            }
        }
    }
    return true;
}

// What one step of the search needs besides the window it was given: the
// window it builds for the next leaf and the pieces NextWindow works with.
// One per chain depth, reused by every chain that reaches that depth.
struct StepScratch {
    SightWindow next;
    Portal seen;
    SightWindow toSeen;
    Portal seeing;
    ClipScratch clip;
};

bool NextWindowInto(SightWindow& next, const SightWindow& window, const Portal& portal, StepScratch& scratch) {
    if (portal.blocked) return false;
    // The part of the portal seen from the source through the last pass.
    if (!ClipInto(portal, window.clipPlanes, true, scratch.seen, scratch.clip)) return false;
    if (!BuildSeparatorsInto(scratch.toSeen, window.pass, scratch.seen)) return false;
    // The part of the source that sees it through the last pass.
    ClipInto(window.source, scratch.toSeen.clipPlanes, false, scratch.seeing, scratch.clip);
    return scratch.seeing.polygon.VertexCount() > 2 && BuildSeparatorsInto(next, scratch.seeing, scratch.seen);
}

}  // namespace

bool ClipByWindow(const Portal& portal, const SightWindow& window, bool keepFront,
                  Portal& clipped) {
    ClipScratch scratch;
    return ClipInto(portal, window.clipPlanes, keepFront, clipped, scratch);
}

bool BuildSeparators(SightWindow& window, const Portal& a, const Portal& b) {
    // A failed build leaves the window as it was.
    if (!FaceEachOther(a, b)) return false;
    window.Clear();
    return BuildSeparatorsInto(window, a, b);
}

bool NextWindow(SightWindow& next, const SightWindow& window, const Portal& portal) {
    StepScratch scratch;
    return NextWindowInto(next, window, portal, scratch);
}

namespace {

// Chain steps between two looks at a stop request (a power of two less one,
// used as a mask): a look costs one load, and so many steps take
// milliseconds.
constexpr uint64_t STOP_CHECK_STEPS = 4095;

// What one source leaf's search carries through its chains: the set found so
// far, the chain marks (its own, so that sources can be searched side by
// side), the bound of the source portal being followed and the storage of
// every depth.
struct VisibilitySearch {
    const LeafKeys& keys;
    const VisibilityBounds& bounds;
    LeafSet set;
    LeafBits found;
    std::vector<uint8_t> onPath;
    LeafBits reach;
    std::vector<int32_t> reachOrder;
    VisibilityBounds::Scratch scratch;
    int32_t missing = 0;
    VisibilityStats stats;
    // Per portal, for the source portal being followed: -1 not yet known,
    // else SourceMayReach.
    std::vector<int8_t> sourceReaches;
    const Portal* source = nullptr;
    std::vector<std::unique_ptr<StepScratch>> depths;
    const ProgressSink& sink = CurrentSink();
    bool stopped = false;

    VisibilitySearch(const LeafKeys& keys_, const VisibilityBounds& bounds_) : keys(keys_), bounds(bounds_) {
        found.Resize(bounds.LeafCount());
        reach.Resize(bounds.LeafCount());
        onPath.assign(static_cast<size_t>(bounds.LeafCount()), 0);
    }

    bool Exhausted() const { return missing == 0; }
    // Once a stop is asked for, the search ends as when it is exhausted.
    void LookForStop() {
        if ((stats.chainSteps & STOP_CHECK_STEPS) != 0 || !sink.StopRequested()) return;
        stopped = true;
        missing = 0;
    }
    void Insert(BspNode& leaf, int32_t number) {
        if (!found.Add(number)) return;
        set.Insert(&leaf, keys.at(&leaf));
        if (reach.Has(number)) --missing;
    }
    StepScratch& Depth(size_t depth) {
        while (depths.size() <= depth) depths.push_back(std::make_unique<StepScratch>());
        return *depths[depth];
    }
    bool SourceMayReach(int32_t portal) {
        int8_t& known = sourceReaches[static_cast<size_t>(portal)];
        if (known < 0) known = VisibilityBounds::SourceMayReach(*source, bounds.PortalAt(portal)) ? 1 : 0;
        return known != 0;
    }
};

// Enters the leaf behind portal entry `entry` with the window built through
// that portal. The leaf's portals are visited in list order; absent and
// blocked ones build no window and are left out of LeafPortals.
void FlowThroughLeaf(VisibilitySearch& search, int32_t entry, const SightWindow& window, size_t depth) {
    const int32_t number = search.bounds.EntryLeaf(entry);
    if (number < 0) return;
    BspNode* leaf = search.bounds.Leaf(number);
    if (leaf->portals.empty() || !leaf->reached) return;
    uint8_t& onPath = search.onPath[static_cast<size_t>(number)];
    if (onPath) return;
    search.Insert(*leaf, number);
    ++search.stats.chainSteps;
    search.LookForStop();
    onPath = 1;
    StepScratch& step = search.Depth(depth);
    const std::vector<int32_t>& portals = search.bounds.LeafPortals(number);
    for (size_t k = 0; k < portals.size(); ++k) {
        if (search.Exhausted()) break;
        if (window.source.polygon.Empty()) break;
        const int32_t portal = portals[k];
        if (!search.bounds.MayFollow(entry, k) || !search.SourceMayReach(portal)) continue;
        if (NextWindowInto(step.next, window, search.bounds.PortalAt(portal), step)) {
            ++search.stats.windowsBuilt;
            FlowThroughLeaf(search, search.bounds.EntryFrom(portal, number), step.next, depth + 1);
        }
    }
    onPath = 0;
}

void EnterNeighbour(VisibilitySearch& search, int32_t entry, const SightWindow& window) {
    const int32_t number = search.bounds.EntryLeaf(entry);
    if (number < 0) return;
    BspNode* neighbour = search.bounds.Leaf(number);
    if (neighbour->portals.empty()) return;
    uint8_t& onPath = search.onPath[static_cast<size_t>(number)];
    if (onPath) return;
    StepScratch& step = search.Depth(0);
    if (!ClipInto(window.source, window.clipPlanes, true, step.seen, step.clip)) return;
    onPath = 1;
    search.Insert(*neighbour, number);
    ++search.stats.chainSteps;
    for (const int32_t portal : search.bounds.LeafPortals(number)) {
        if (search.Exhausted()) break;
        const Portal& next = search.bounds.PortalAt(portal);
        // The portal just passed and its reverse lie in the source's plane:
        // a chain never turns back through the opening it came from.
        if (IsOnPlane(window.source.plane, next.polygon)) continue;
        if (BuildSeparatorsInto(step.next, window.source, next)) {
            ++search.stats.windowsBuilt;
            FlowThroughLeaf(search, search.bounds.EntryFrom(portal, number), step.next, 1);
        }
    }
    onPath = 0;
}

}  // namespace

void SearchLeafExactly(BspNode& leaf, const LeafKeys& keys, const VisibilityBounds& bounds,
                       VisibilityStats& stats) {
    if (leaf.portals.empty()) return;
    leaf.visibleLeaves.clear();
    VisibilitySearch search(keys, bounds);
    const int32_t number = bounds.LeafNumber(&leaf);
    search.Insert(leaf, number);
    search.onPath[static_cast<size_t>(number)] = 1;
    for (const Portal* portal : leaf.portals) {
        if (search.stopped || search.sink.StopRequested()) break;
        if (!StartsChain(leaf, portal)) continue;
        bounds.Reach(leaf, *portal, search.scratch, search.reachOrder, search.reach);
        search.missing = 0;
        for (int32_t n : search.reachOrder) search.missing += search.found.Has(n) ? 0 : 1;
        if (search.Exhausted()) continue;
        SightWindow window;
        window.clipPlanes.push_back(portal->plane);
        CopyPortal(window.source, *portal);
        search.source = portal;
        search.sourceReaches.assign(static_cast<size_t>(bounds.PortalCount()), -1);
        EnterNeighbour(search, bounds.EntryFrom(bounds.PortalNumber(portal), number), window);
    }
    leaf.visibleLeaves = search.set.Flatten();
    stats.chainSteps += search.stats.chainSteps;
    stats.windowsBuilt += search.stats.windowsBuilt;
}

int64_t EstimateExactSearch(const BspNode& leaf, const VisibilityBounds& bounds, VisibilityBounds::Scratch& scratch) {
    int64_t estimate = 0;
    std::vector<int32_t> order;
    LeafBits bits;
    for (const Portal* portal : leaf.portals) {
        if (!StartsChain(leaf, portal)) continue;
        bounds.Reach(leaf, *portal, scratch, order, bits);
        estimate += static_cast<int64_t>(order.size());
    }
    return estimate;
}

namespace {

BspNode* RootOf(BspNode& node) {
    BspNode* root = &node;
    while (root->parent) root = root->parent;
    return root;
}

}  // namespace

void ComputeLeafVisibility(BspNode& leaf, const LeafKeys& keys) {
    const VisibilityBounds bounds(RootOf(leaf));
    VisibilityStats stats;
    SearchLeafExactly(leaf, keys, bounds, stats);
}

void ComputeLeafVisibility(BspNode& leaf) { ComputeLeafVisibility(leaf, InOrderKeys(RootOf(leaf))); }

}  // namespace vexra

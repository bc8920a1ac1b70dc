#include "bsp/visibility_bounds.h"

#include <algorithm>

#include "base/progress_sink.h"

namespace vexra {

// Why the flood below holds every leaf a chain can enter.
//
// A chain leaves the source leaf L through the source portal P0 into its
// neighbour N, goes on through a portal Q1 of N (first step), then through
// portals Q2, Q3, ... each one of the leaf the previous one led into, and
// enters a leaf only through such a step. The flood follows the same moves
// and checks, at every move, only conditions that the search itself must
// have found true to make it:
//
// 1. N is entered (inserted) only when it has portals. Q1 is taken only when
//    it is present, not blocked, does not lie in P0's plane, and the
//    separators of the untouched copy of P0 and Q1 are built, which needs P0
//    not behind nor spanning Q1's plane and Q1 not in front of P0's plane.
//    These are the search's own tests on the same polygons, so the flood
//    repeats them exactly.
// 2. A leaf Z beyond Q is entered only when it is present, reached and has
//    portals.
// 3. A further portal R of Z is taken (a window is built through it) only
//    when R is present and not blocked and two separator builds succeed:
//    from the window's pass (a clipped piece of Q) to the clipped piece of R,
//    and from the clipped piece of the source (of P0) to the clipped piece
//    of R. A separator build from A to B needs every vertex of A at least
//    -0.2 from B's plane and some vertex of B at most 0.2 from A's plane.
//    Clipping only cuts a convex polygon by planes, so every piece lies in
//    the original polygon (the portal keeps its plane) up to the rounding
//    of the cut points; the distance to a plane is affine, so over a piece
//    it is bounded by its extremes over the original's vertices. Hence the
//    move needs, for A = Q and for A = P0:
//        max over A's vertices of Distance(R.plane, v) >= -0.2 - margin
//        min over R's vertices of Distance(A.plane, v) <=  0.2 + margin
//    with BOUND_MARGIN wider than the rounding of every piece (see the
//    header).
//
// The flood drops only the on-chain marks, which can stop a chain but never
// let one through, and allows every move whose conditions hold. So every
// chain of the search maps to a path of the flood, and every leaf the search
// inserts while following P0 is in the flood's set.
namespace {

bool SeparatorsMayBuild(const Polygon& nearer, const Plane& nearerPlane, const Polygon& beyond,
                        const Plane& beyondPlane) {
    float highest = -3.0e38f;
    for (const Vector3& v : nearer.vertices) highest = std::max(highest, Distance(beyondPlane, v));
    if (highest < -PLANE_EPSILON - BOUND_MARGIN) return false;
    float lowest = 3.0e38f;
    for (const Vector3& v : beyond.vertices) lowest = std::min(lowest, Distance(nearerPlane, v));
    return lowest <= PLANE_EPSILON + BOUND_MARGIN;
}

const BspNode* OtherLeaf(const Portal& portal, const BspNode* leaf) {
    return portal.leaves[0] == leaf ? portal.leaves[1] : portal.leaves[0];
}

}  // namespace

VisibilityBounds::VisibilityBounds(BspNode* root) {
    WalkInOrder(root, [&](BspNode& node) {
        if (!node.IsLeaf()) return;
        m_leafNumbers.emplace(&node, static_cast<int32_t>(m_leaves.size()));
        m_leaves.push_back(&node);
    });
    for (BspNode* leaf : m_leaves) {
        for (const Portal* portal : leaf->portals) {
            if (!portal || m_portalNumbers.count(portal)) continue;
            m_portalNumbers.emplace(portal, static_cast<int32_t>(m_portals.size()));
            m_portals.push_back(portal);
            m_portalLeaves.push_back(LeafNumber(portal->leaves[0]));
            m_portalLeaves.push_back(LeafNumber(portal->leaves[1]));
        }
    }
    m_leafPortals.resize(m_leaves.size());
    m_enterable.resize(m_leaves.size());
    for (size_t n = 0; n < m_leaves.size(); ++n) {
        const BspNode* leaf = m_leaves[n];
        m_enterable[n] = leaf->reached && !leaf->portals.empty();
        for (const Portal* portal : leaf->portals) {
            if (portal && !portal->blocked) m_leafPortals[n].push_back(m_portalNumbers.at(portal));
        }
    }
    // The conditions between consecutive portals depend on the two portals
    // only: decide them once for every pair met in a leaf. Once a stop is
    // asked for, the pairs left are taken as not following each other: the
    // bounds are whole but too small, and the compile throws away every set
    // made with them.
    const ProgressSink& sink = CurrentSink();
    m_nextStart.reserve(m_portals.size() * 2 + 1);
    m_mayFollowStart.reserve(m_portals.size() * 2);
    for (size_t entry = 0; entry < m_portals.size() * 2; ++entry) {
        m_nextStart.push_back(static_cast<int32_t>(m_nextEntries.size()));
        m_mayFollowStart.push_back(static_cast<int32_t>(m_mayFollow.size()));
        const int32_t into = m_portalLeaves[entry];
        if (into < 0) continue;
        const Portal& passed = *m_portals[entry / 2];
        const bool stopped = sink.StopRequested();
        for (int32_t r : m_leafPortals[static_cast<size_t>(into)]) {
            const Portal& next = *m_portals[static_cast<size_t>(r)];
            const bool may = !stopped && SeparatorsMayBuild(passed.polygon, passed.plane, next.polygon, next.plane);
            m_mayFollow.push_back(may ? 1 : 0);
            if (!may || !m_enterable[static_cast<size_t>(into)]) continue;
            const int32_t slot = m_portalLeaves[static_cast<size_t>(r) * 2] == into ? 1 : 0;
            m_nextEntries.push_back(r * 2 + slot);
        }
    }
    m_nextStart.push_back(static_cast<int32_t>(m_nextEntries.size()));
}

int32_t VisibilityBounds::PortalNumber(const Portal* portal) const {
    const auto found = m_portalNumbers.find(portal);
    return found == m_portalNumbers.end() ? -1 : found->second;
}

bool VisibilityBounds::SourceMayReach(const Portal& source, const Portal& portal) {
    return SeparatorsMayBuild(source.polygon, source.plane, portal.polygon, portal.plane);
}

int32_t VisibilityBounds::LeafNumber(const BspNode* leaf) const {
    const auto found = m_leafNumbers.find(leaf);
    return found == m_leafNumbers.end() ? -1 : found->second;
}

void VisibilityBounds::Reach(const BspNode& leaf, const Portal& source, Scratch& scratch,
                             std::vector<int32_t>& order, LeafBits& bits) const {
    order.clear();
    bits.Resize(LeafCount());
    const int32_t neighbour = LeafNumber(OtherLeaf(source, &leaf));
    if (neighbour < 0 || m_leaves[static_cast<size_t>(neighbour)]->portals.empty()) return;
    bits.Add(neighbour);
    order.push_back(neighbour);

    // A state is a portal entry: portal number * 2 + the slot of the leaf it
    // leads into.
    scratch.seen.assign(m_portals.size() * 2, 0);
    scratch.stack.clear();
    auto push = [&](int32_t portal, int32_t from) {
        const int32_t slot = m_portalLeaves[static_cast<size_t>(portal) * 2] == from ? 1 : 0;
        const int32_t state = portal * 2 + slot;
        if (scratch.seen[static_cast<size_t>(state)]) return;
        scratch.seen[static_cast<size_t>(state)] = 1;
        scratch.stack.push_back(state);
    };

    // First step: the search's own tests on the untouched source copy.
    for (int32_t q : m_leafPortals[static_cast<size_t>(neighbour)]) {
        const Portal& portal = *m_portals[static_cast<size_t>(q)];
        if (IsOnPlane(source.plane, portal.polygon)) continue;
        const int sourceSide = Classify(source.polygon, portal.plane);
        if (sourceSide == SIDE_BACK || sourceSide == SIDE_SPANNING) continue;
        if (Classify(portal.polygon, source.plane) == SIDE_FRONT) continue;
        push(q, neighbour);
    }
    // Further steps, depth first; the stack order fixes the list order.
    scratch.sourceAllows.assign(m_portals.size(), -1);
    while (!scratch.stack.empty()) {
        const int32_t state = scratch.stack.back();
        scratch.stack.pop_back();
        const int32_t into = m_portalLeaves[static_cast<size_t>(state)];
        if (into < 0 || !m_enterable[static_cast<size_t>(into)]) continue;
        if (bits.Add(into)) order.push_back(into);
        const int32_t end = m_nextStart[static_cast<size_t>(state) + 1];
        for (int32_t at = m_nextStart[static_cast<size_t>(state)]; at < end; ++at) {
            const int32_t next = m_nextEntries[static_cast<size_t>(at)];
            if (scratch.seen[static_cast<size_t>(next)]) continue;
            int8_t& allows = scratch.sourceAllows[static_cast<size_t>(next / 2)];
            if (allows < 0) {
                const Portal& portal = *m_portals[static_cast<size_t>(next / 2)];
                allows = SourceMayReach(source, portal);
            }
            if (!allows) continue;
            scratch.seen[static_cast<size_t>(next)] = 1;
            scratch.stack.push_back(next);
        }
    }
}

// Only the portal of an opening whose plane faces into the leaf starts a
// chain.
bool StartsChain(const BspNode& leaf, const Portal* portal) {
    if (!portal || portal->blocked) return false;
    for (const Polygon& face : leaf.faces) {
        for (const Vector3& vertex : face.vertices) {
            if (Distance(portal->plane, vertex) < -PLANE_EPSILON) return false;
        }
    }
    return true;
}

void FastLeafSet(BspNode& leaf, const LeafKeys& keys, const VisibilityBounds& bounds) {
    if (leaf.portals.empty()) return;
    leaf.visibleLeaves.clear();
    LeafSet set;
    LeafBits found;
    LeafBits reach;
    found.Resize(bounds.LeafCount());
    reach.Resize(bounds.LeafCount());
    std::vector<int32_t> order;
    VisibilityBounds::Scratch scratch;
    auto insert = [&](BspNode& node, int32_t number) {
        if (found.Add(number)) set.Insert(&node, keys.at(&node));
    };
    insert(leaf, bounds.LeafNumber(&leaf));
    for (const Portal* portal : leaf.portals) {
        if (!StartsChain(leaf, portal)) continue;
        bounds.Reach(leaf, *portal, scratch, order, reach);
        for (int32_t n : order) insert(*bounds.Leaf(n), n);
    }
    leaf.visibleLeaves = set.Flatten();
}

}  // namespace vexra

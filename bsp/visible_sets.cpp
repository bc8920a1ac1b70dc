#include "bsp/visible_sets.h"

#include <cmath>
#include <utility>

#include "app/progress_sink.h"

namespace vexra {

bool LeafSet::Insert(BspNode* leaf, int32_t key) {
    if (m_nodes.empty()) {
        m_nodes.push_back(Entry{leaf, key, 0, -1, -1});
        return true;
    }
    m_path.clear();
    int32_t at = 0;
    while (true) {
        Entry& entry = m_nodes[static_cast<size_t>(at)];
        if (key == entry.key) return false;
        m_path.push_back(at);
        int32_t& next = key < entry.key ? entry.smaller : entry.greater;
        if (next < 0) {
            next = static_cast<int32_t>(m_nodes.size());
            break;
        }
        at = next;
    }
    m_nodes.push_back(Entry{leaf, key, 0, -1, -1});
    for (int32_t passed : m_path) ++m_nodes[static_cast<size_t>(passed)].descendants;
    return true;
}

std::vector<BspNode*> LeafSet::Flatten() const {
    std::vector<BspNode*> flat;
    if (m_nodes.empty()) return flat;
    flat.reserve(static_cast<size_t>(m_nodes[0].descendants) + 1);
    std::vector<int32_t> stack{0};
    while (!stack.empty()) {
        const Entry& entry = m_nodes[static_cast<size_t>(stack.back())];
        stack.pop_back();
        flat.push_back(entry.leaf);
        if (entry.greater >= 0) stack.push_back(entry.greater);
        if (entry.smaller >= 0) stack.push_back(entry.smaller);
    }
    return flat;
}

void SightWindow::Clear() {
    clipPlanes.clear();
    source.polygon.Clear();
    pass.polygon.Clear();
}

namespace {

// All five fields, the polygon deeply.
void CopyPortal(Portal& to, const Portal& from) {
    to.plane = from.plane;
    to.polygon.CopyFrom(from.polygon);
    to.leaves[0] = from.leaves[0];
    to.leaves[1] = from.leaves[1];
    to.leafCount = from.leafCount;
    to.blocked = from.blocked;
}

}  // namespace

bool ClipByWindow(const Portal& portal, const SightWindow& window, bool keepFront,
                  Portal& clipped) {
    CopyPortal(clipped, portal);
    // Newest plane first.
    for (auto plane = window.clipPlanes.rbegin(); plane != window.clipPlanes.rend(); ++plane) {
        if (IsOnPlane(*plane, clipped.polygon)) continue;
        Polygon back;
        Polygon front;
        Split(*plane, clipped.polygon, back, front);
        // An empty polygon splits into nothing and stays empty.
        clipped.polygon = keepFront ? std::move(front) : std::move(back);
    }
    return clipped.polygon.VertexCount() > 2;
}

bool BuildSeparators(SightWindow& window, const Portal& a, const Portal& b) {
    if (a.blocked || b.blocked) return false;
    const int aSide = Classify(a.polygon, b.plane);
    if (aSide == SIDE_BACK || aSide == SIDE_SPANNING) return false;
    if (Classify(b.polygon, a.plane) == SIDE_FRONT) return false;

    window.Clear();
    CopyPortal(window.source, a);
    CopyPortal(window.pass, b);

    const std::vector<Vector3>& av = a.polygon.vertices;
    const std::vector<Vector3>& bv = b.polygon.vertices;
    const size_t aCount = av.size();
    const size_t bCount = bv.size();
    const Plane aReversed = Reversed(a.plane);

    // Planes through an edge of A and a vertex of B: A behind, B in front or
    // on. A vertex of B in A's own plane gives A's plane reversed instead.
    for (size_t r = 0; r < aCount; ++r) {
        const Vector3 a0 = av[r];
        const Vector3 a1 = av[(r + 1) % aCount];
        for (size_t s = 0; s < bCount; ++s) {
            if (std::fabs(Distance(a.plane, bv[s])) < PLANE_EPSILON) {
                window.clipPlanes.push_back(aReversed);
                continue;
            }
            const Plane separator = Plane::FromPoints(bv[s], a1, a0);
            const int bSide = Classify(b.polygon, separator);
            if ((bSide == SIDE_FRONT || bSide == SIDE_ON) &&
                Classify(a.polygon, separator) == SIDE_BACK) {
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
            if (Classify(b.polygon, separator) == SIDE_FRONT &&
                Classify(a.polygon, separator) == SIDE_BACK) {
                window.clipPlanes.push_back(separator);
                break;
            }
        }
    }
    return true;
}

bool NextWindow(SightWindow& next, const SightWindow& window, const Portal& portal) {
    if (portal.blocked) return false;
    // The part of the portal seen from the source through the last pass.
    Portal seen;
    if (!ClipByWindow(portal, window, true, seen)) return false;
    SightWindow toSeen;
    if (!BuildSeparators(toSeen, window.pass, seen)) return false;
    // The part of the source that sees it through the last pass.
    Portal seeing;
    ClipByWindow(window.source, toSeen, false, seeing);
    return seeing.polygon.VertexCount() > 2 && BuildSeparators(next, seeing, seen);
}

namespace {

BspNode* OtherLeaf(const Portal& portal, const BspNode* leaf) {
    return portal.leaves[0] == leaf ? portal.leaves[1] : portal.leaves[0];
}

// What one source leaf's search carries through its chains: the set found so
// far and the leaf keys. The chain marks are reached only through it, so
// they can move out of the tree when sources are searched side by side.
struct VisibilitySearch {
    const LeafKeys& keys;
    LeafSet set;

    bool OnPath(const BspNode& leaf) const { return leaf.onPath; }
    void SetOnPath(BspNode& leaf, bool on) { leaf.onPath = on; }
    void Insert(BspNode& leaf) { set.Insert(&leaf, keys.at(&leaf)); }
};

void FlowThroughLeaf(VisibilitySearch& search, BspNode* leaf, const SightWindow& window) {
    if (!leaf || leaf->portals.empty() || !leaf->reached || search.OnPath(*leaf)) return;
    search.Insert(*leaf);
    search.SetOnPath(*leaf, true);
    for (const Portal* portal : leaf->portals) {
        if (!portal || window.source.polygon.Empty()) continue;
        SightWindow next;
        if (NextWindow(next, window, *portal)) {
            FlowThroughLeaf(search, OtherLeaf(*portal, leaf), next);
        }
    }
    search.SetOnPath(*leaf, false);
}

void EnterNeighbour(VisibilitySearch& search, BspNode* neighbour, const SightWindow& window) {
    if (!neighbour || search.OnPath(*neighbour) || neighbour->portals.empty()) return;
    Portal clipped;
    if (!ClipByWindow(window.source, window, true, clipped)) return;
    search.SetOnPath(*neighbour, true);
    search.Insert(*neighbour);
    for (const Portal* portal : neighbour->portals) {
        if (!portal || portal->blocked) continue;
        // The portal just passed and its reverse lie in the source's plane:
        // a chain never turns back through the opening it came from.
        if (IsOnPlane(window.source.plane, portal->polygon)) continue;
        SightWindow next;
        if (BuildSeparators(next, window.source, *portal)) {
            FlowThroughLeaf(search, OtherLeaf(*portal, neighbour), next);
        }
    }
    search.SetOnPath(*neighbour, false);
}

}  // namespace

LeafKeys InOrderKeys(BspNode* root) {
    LeafKeys keys;
    int32_t position = 0;
    WalkInOrder(root, [&](BspNode& node) { keys.emplace(&node, position++); });
    return keys;
}

void ComputeLeafVisibility(BspNode& leaf, const LeafKeys& keys) {
    if (leaf.portals.empty()) return;
    leaf.onPath = true;
    leaf.visibleLeaves.clear();
    VisibilitySearch search{keys, {}};
    search.Insert(leaf);
    for (const Portal* portal : leaf.portals) {
        if (!portal || portal->blocked) continue;
        // Only the portal of an opening whose plane faces into this leaf
        // starts a chain.
        bool facesLeaf = true;
        for (const Polygon& face : leaf.faces) {
            for (const Vector3& vertex : face.vertices) {
                if (Distance(portal->plane, vertex) < -PLANE_EPSILON) facesLeaf = false;
            }
        }
        if (!facesLeaf) continue;
        SightWindow window;
        window.clipPlanes.push_back(portal->plane);
        CopyPortal(window.source, *portal);
        EnterNeighbour(search, OtherLeaf(*portal, &leaf), window);
    }
    leaf.onPath = false;
    leaf.visibleLeaves = search.set.Flatten();
}

void ComputeLeafVisibility(BspNode& leaf) {
    BspNode* root = &leaf;
    while (root->parent) root = root->parent;
    ComputeLeafVisibility(leaf, InOrderKeys(root));
}

void BuildVisibleSets(BspNode* root) {
    if (!root) return;
    const LeafKeys keys = InOrderKeys(root);
    ProgressSink& sink = CurrentSink();
    // Node, front subtree, back subtree; the order shows only in progress.
    std::vector<BspNode*> stack{root};
    while (!stack.empty()) {
        BspNode* node = stack.back();
        stack.pop_back();
        if (node->IsLeaf() && node->reached) {
            ComputeLeafVisibility(*node, keys);
            sink.Step();
        }
        if (node->back) stack.push_back(node->back.get());
        if (node->front) stack.push_back(node->front.get());
    }
}

void BuildVisibleSets(BspNode* root, const VisibilityOptions& options) {
    (void)options;
    BuildVisibleSets(root);
}

}  // namespace vexra

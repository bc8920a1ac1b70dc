/*
 * Computes visible sets by a plain depth-first walk through the portals, one start leaf at a time.
 * LeafSetOf opens a window at each portal facing its leaf, Enter builds the first separators
 * beyond it, and Flow recurses with a narrower window per portal. The tree must already be linked
 * and flooded, and the walks share the onPath flags in its nodes.
 */
#include "tests/bsp/reference_visibility.h"

#include "bsp/portals.h"
#include "bsp/exact_visibility.h"
#include "bsp/visible_sets.h"

namespace vexra::test {
namespace {

BspNode* OtherLeaf(const Portal& portal, const BspNode* leaf) {
    return portal.leaves[0] == leaf ? portal.leaves[1] : portal.leaves[0];
}

struct Search {
    const LeafKeys& keys;
    LeafSet set;
};

void Flow(Search& search, BspNode* leaf, const SightWindow& window) {
    if (!leaf || leaf->portals.empty() || !leaf->reached || leaf->onPath) return;
    search.set.Insert(leaf, search.keys.at(leaf));
    leaf->onPath = true;
    for (const Portal* portal : leaf->portals) {
        if (!portal || window.source.polygon.Empty()) continue;
        SightWindow next;
        if (NextWindow(next, window, *portal)) Flow(search, OtherLeaf(*portal, leaf), next);
    }
    // The flag covers the current path alone: it stops cycles, yet a leaf can be entered again by
    // another route, where a different window may see further.
    leaf->onPath = false;
}

void Enter(Search& search, BspNode* neighbour, const SightWindow& window) {
    if (!neighbour || neighbour->onPath || neighbour->portals.empty()) return;
    Portal clipped;
    // The clip is just a test of whether anything passes; the search goes on with the whole source
    // portal.
    if (!ClipByWindow(window.source, window, true, clipped)) return;
    neighbour->onPath = true;
    search.set.Insert(neighbour, search.keys.at(neighbour));
    for (const Portal* portal : neighbour->portals) {
        if (!portal || portal->blocked || IsOnPlane(window.source.plane, portal->polygon)) continue;
        SightWindow next;
        if (BuildSeparators(next, window.source, *portal)) Flow(search, OtherLeaf(*portal, neighbour), next);
    }
    neighbour->onPath = false;
}

std::vector<BspNode*> LeafSetOf(BspNode& leaf, const LeafKeys& keys) {
    Search search{keys, {}};
    leaf.onPath = true;
    search.set.Insert(&leaf, keys.at(&leaf));
    for (const Portal* portal : leaf.portals) {
        if (!portal || portal->blocked) continue;
        // An opening is linked in both orientations, and this picks the one facing the leaf. With
        // a leaf face at x = -2 and an opening at x = 0, normal +x gives distance -2 and is
        // skipped, while normal -x gives 2 and is used.
        bool facesLeaf = true;
        for (const Polygon& face : leaf.faces) {
            for (const Vector3& vertex : face.vertices) {
                if (Distance(portal->plane, vertex) < -PLANE_EPSILON) facesLeaf = false;
            }
        }
        if (!facesLeaf) continue;
        SightWindow window;
        window.clipPlanes.push_back(portal->plane);
        window.source = *portal;
        Enter(search, OtherLeaf(*portal, &leaf), window);
    }
    leaf.onPath = false;
    return search.set.Flatten();
}

}  // namespace

ReferenceSets ReferenceVisibleSets(BspNode* root) {
    const LeafKeys keys = InOrderKeys(root);
    ReferenceSets sets;
    WalkPreOrder(root, [&](BspNode& node) {
        // Other leaves get no entry at all, not an empty set.
        if (node.IsLeaf() && node.reached && !node.portals.empty()) sets[&node] = LeafSetOf(node, keys);
    });
    return sets;
}

}  // namespace vexra::test

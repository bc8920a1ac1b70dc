// Potentially visible sets: for every reached leaf, the leaves a sight line
// from it can enter through a chain of portals.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/parallel.h"
#include "bsp/bsp_tree.h"
#include "bsp/portals.h"

namespace vexra {

// How the visible sets are computed.
enum class VisMode {
    Exact,  // every chain of portals that keeps a sight window open
    Beam,   // every leaf a straight sight line can reach, by beams of sight lines
    Fast,   // a cheap superset of the exact sets, for draft compiles
};

// The mode a front end's --vis names ("exact", "beam" or "fast"); exact for
// any other name (the front ends check the name first).
VisMode VisModeNamed(std::string_view name);

// Work counts of the search, for benchmarks.
struct VisibilityStats {
    uint64_t chainSteps = 0;    // leaves entered along chains
    uint64_t windowsBuilt = 0;  // sight windows built
};

struct VisibilityOptions {
    int threads = 0;  // 0: every core
    VisMode mode = VisMode::Exact;
    VisibilityStats* stats = nullptr;  // filled when given
};

// Pre-order over the tree (node, front, back): every reached leaf gets its
// set, one Step each.
void BuildVisibleSets(BspNode* root);
void BuildVisibleSets(BspNode* root, const VisibilityOptions& options);
// The set of one reached leaf (keys taken from the whole tree it belongs to).
void ComputeLeafVisibility(BspNode& leaf);

// The key of every record of a tree: its position in WalkInOrder of the
// whole tree, interior nodes and leaves alike, from 0. Sets are ordered by
// it, so their order is the same on every run.
using LeafKeys = std::unordered_map<const BspNode*, int32_t>;
LeafKeys InOrderKeys(BspNode* root);
void ComputeLeafVisibility(BspNode& leaf, const LeafKeys& keys);

// The leaves found so far for one source leaf: an unbalanced binary search
// tree in insertion order with descendant counts, flattened in pre-order
// (node, smaller keys, greater keys).
class LeafSet {
public:
    // False when the key is present already.
    bool Insert(BspNode* leaf, int32_t key);
    std::vector<BspNode*> Flatten() const;
    int32_t Size() const { return static_cast<int32_t>(m_nodes.size()); }

private:
    struct Entry {
        BspNode* leaf;
        int32_t key;
        int32_t descendants;  // entries below this one
        int32_t smaller;      // positions in m_nodes, -1 for none
        int32_t greater;
    };
    std::vector<Entry> m_nodes;  // m_nodes[0] is the root
    std::vector<int32_t> m_path;
};

// The state of one chain of the search.
struct SightWindow {
    // Separating planes; the most recent one is at the back and every pass
    // runs from the back (the head of the chain's list).
    std::vector<Plane> clipPlanes;
    Portal source;  // where the chain left the source leaf, narrowed
    Portal pass;    // the portal passed last, narrowed; empty at first

    void Clear();
};

// Internal steps of the search, exposed for tests.
// A copy of the portal whose polygon keeps the front (or back) side of every
// clip plane of the window; true when more than 2 vertices remain.
bool ClipByWindow(const Portal& portal, const SightWindow& window, bool keepFront,
                  Portal& clipped);
// The planes separating A (nearer the source) from B (beyond it). False when
// either is blocked or they do not face each other.
bool BuildSeparators(SightWindow& window, const Portal& a, const Portal& b);
// Narrows the window through the next portal; false when nothing is seen.
bool NextWindow(SightWindow& next, const SightWindow& window, const Portal& portal);

}  // namespace vexra

// Upper bounds of the visible-set search: for one source portal, every leaf
// that some chain leaving through it could ever enter. The bounds let the
// exact search stop early and are themselves the draft ("fast") sets.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bsp/bsp_tree.h"
#include "bsp/leaf_set.h"
#include "bsp/portals.h"

namespace vexra {

// How far the bounds widen every band test of the search. A clipped polygon
// of the search lies inside the polygon it was cut from up to the rounding
// of the cut points, a few units in the last place of coordinates below
// 2^14 (under 0.01 per cut); the margin covers hundreds of successive cuts.
inline constexpr float BOUND_MARGIN = 4.0f;

// A set of leaves by dense number, one bit each.
struct LeafBits {
    std::vector<uint64_t> words;

    void Resize(int32_t count) { words.assign(static_cast<size_t>((count + 63) / 64), 0); }
    bool Has(int32_t n) const { return (words[static_cast<size_t>(n >> 6)] >> (n & 63)) & 1u; }
    // True when n was not present.
    bool Add(int32_t n) {
        uint64_t& word = words[static_cast<size_t>(n >> 6)];
        const uint64_t bit = uint64_t{1} << (n & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
};

// The leaves and portals of one tree, numbered densely, with what the bounds
// need of each portal precomputed. Read only once built: searches of
// different source leaves share it from several threads.
class VisibilityBounds {
public:
    explicit VisibilityBounds(BspNode* root);

    int32_t LeafCount() const { return static_cast<int32_t>(m_leaves.size()); }
    // Dense number of a leaf of the tree, -1 for anything else.
    int32_t LeafNumber(const BspNode* leaf) const;
    BspNode* Leaf(int32_t n) const { return m_leaves[static_cast<size_t>(n)]; }

    // Every leaf that a chain of the search leaving `source` (a portal of
    // `leaf` that faces into it) can enter, in the order a flood finds them
    // (the neighbour first). `order` receives that list, `bits` the same
    // leaves as bits (sized to LeafCount()). The scratch vectors are reused
    // between calls.
    struct Scratch {
        std::vector<int32_t> stack;
        std::vector<uint8_t> seen;          // per portal entry
        std::vector<int8_t> sourceAllows;   // per portal: -1 not yet known
    };
    void Reach(const BspNode& leaf, const Portal& source, Scratch& scratch, std::vector<int32_t>& order,
               LeafBits& bits) const;

    // The search's view of the same data. A chain that entered a leaf
    // through portal entry `entry` (portal number * 2 + the slot of the leaf
    // it leads into) may build a window through the k-th usable portal of
    // that leaf only when MayFollow(entry, k); the usable portals of a leaf
    // are the present, unblocked ones in list order (LeafPortals).
    int32_t PortalNumber(const Portal* portal) const;
    const Portal& PortalAt(int32_t n) const { return *m_portals[static_cast<size_t>(n)]; }
    int32_t PortalCount() const { return static_cast<int32_t>(m_portals.size()); }
    const std::vector<int32_t>& LeafPortals(int32_t leaf) const { return m_leafPortals[static_cast<size_t>(leaf)]; }
    // The leaf a portal entry leads into (-1 when absent).
    int32_t EntryLeaf(int32_t entry) const { return m_portalLeaves[static_cast<size_t>(entry)]; }
    // The entry of portal n taken from leaf `from`.
    int32_t EntryFrom(int32_t n, int32_t from) const {
        return n * 2 + (m_portalLeaves[static_cast<size_t>(n) * 2] == from ? 1 : 0);
    }
    bool MayFollow(int32_t entry, size_t k) const {
        return m_mayFollow[static_cast<size_t>(m_mayFollowStart[static_cast<size_t>(entry)]) + k] != 0;
    }
    // The conditions the search's separators from a piece of `source` to a
    // piece of `portal` need (the same test the flood applies).
    static bool SourceMayReach(const Portal& source, const Portal& portal);

private:
    std::vector<BspNode*> m_leaves;
    std::unordered_map<const BspNode*, int32_t> m_leafNumbers;
    std::vector<const Portal*> m_portals;
    std::unordered_map<const Portal*, int32_t> m_portalNumbers;
    // Per portal: its two leaves as dense numbers (-1 when absent).
    std::vector<int32_t> m_portalLeaves;
    // Per leaf: the numbers of the portals a chain may leave it through
    // (present and not blocked), in list order.
    std::vector<std::vector<int32_t>> m_leafPortals;
    // Per leaf: whether a chain may go on from it (reached, with portals).
    std::vector<uint8_t> m_enterable;
    // Per portal entry (portal number * 2 + the slot of the leaf it leads
    // into): the entries of the further portals of that leaf that pass the
    // conditions after it, as ranges of m_nextEntries.
    std::vector<int32_t> m_nextStart;
    std::vector<int32_t> m_nextEntries;
    // Per portal entry: one flag per usable portal of the leaf it leads
    // into, from m_mayFollowStart[entry] on.
    std::vector<int32_t> m_mayFollowStart;
    std::vector<uint8_t> m_mayFollow;
};

// Whether a chain of the search starts at this portal of the leaf: only the
// portal of an opening whose plane faces into the leaf does.
bool StartsChain(const BspNode& leaf, const Portal* portal);

// The draft set of one reached leaf (VisMode::Fast), into its visibleLeaves:
// the leaf and the bounds of every portal a chain starts at, in the order
// the floods find them. A superset of the exact set.
void FastLeafSet(BspNode& leaf, const LeafKeys& keys, const VisibilityBounds& bounds);

}  // namespace vexra

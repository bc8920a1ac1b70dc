// The leaves a visible set holds while it is built, and the order they are
// kept in.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bsp/bsp_tree.h"

namespace vexra {

// The key of every record of a tree: its position in WalkInOrder of the
// whole tree, interior nodes and leaves alike, from 0. Sets are ordered by
// it, so their order is the same on every run.
using LeafKeys = std::unordered_map<const BspNode*, int32_t>;
LeafKeys InOrderKeys(BspNode* root);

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

}  // namespace vexra

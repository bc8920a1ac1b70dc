/*
 * Keeps leaves in a binary search tree stored in one vector and linked by positions, so growth can
 * move the entries without breaking the links.
 */
#include "bsp/leaf_set.h"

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
        // The link is set before the push_back below, which may reallocate and leave this
        // reference dangling.
        int32_t& next = key < entry.key ? entry.smaller : entry.greater;
        if (next < 0) {
            next = static_cast<int32_t>(m_nodes.size());
            break;
        }
        at = next;
    }
    m_nodes.push_back(Entry{leaf, key, 0, -1, -1});
    // Counts rise only once the key proves new, so a duplicate changes nothing.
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
        // Greater goes on first so that smaller pops first: keys inserted as 5, 2, 8, 3 come out
        // as 5, 2, 3, 8.
        if (entry.greater >= 0) stack.push_back(entry.greater);
        if (entry.smaller >= 0) stack.push_back(entry.smaller);
    }
    return flat;
}

LeafKeys InOrderKeys(BspNode* root) {
    LeafKeys keys;
    int32_t position = 0;
    WalkInOrder(root, [&](BspNode& node) { keys.emplace(&node, position++); });
    return keys;
}

}  // namespace vexra

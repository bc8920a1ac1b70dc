// The key orders of the three tables and a fast way to grow them.
//
// A table's shape (and so the numbers the compiled map uses) is that of an
// unbalanced binary search tree in the order keys are first met. Walking that
// tree costs its depth per key, and a map whose planes come in sorted order
// makes it a chain as long as the table. TableIndex finds the same place in
// O(log n) through an ordered index of the keys; see Insert for the proof
// that it builds exactly the tree the walk builds.
#pragma once

#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>

#include "mapinput/map_data.h"

namespace vexra {

// How an entry's key stands to a searched key. EntrySmaller continues in the
// entry's first child (greater keys), EntryGreater in its second child.
enum class KeyOrder { EntrySmaller, EntryGreater, Equal };

namespace table_detail {

// One float field of a key: exact, no tolerance; a NaN on either side counts
// as the entry being smaller. Returns Equal to go on with the next field.
inline KeyOrder CompareField(float entry, float key) {
    if (std::isnan(entry) || std::isnan(key)) return KeyOrder::EntrySmaller;
    if (entry < key) return KeyOrder::EntrySmaller;
    if (entry > key) return KeyOrder::EntryGreater;
    return KeyOrder::Equal;
}

inline KeyOrder CompareField(int32_t entry, int32_t key) {
    if (entry < key) return KeyOrder::EntrySmaller;
    if (entry > key) return KeyOrder::EntryGreater;
    return KeyOrder::Equal;
}

template <typename... Fields>
KeyOrder CompareFields(Fields... pairs) {
    KeyOrder order = KeyOrder::Equal;
    // Left to right; the first field that differs decides.
    ((order == KeyOrder::Equal ? (order = CompareField(pairs.first, pairs.second), 0) : 0), ...);
    return order;
}

template <typename T>
struct FieldPair {
    T first;
    T second;
};

}  // namespace table_detail

struct PlaneKeys {
    using Entry = PlaneEntry;
    using Key = Plane;
    static const Key& KeyOf(const Entry& entry) { return entry.plane; }
    static Entry MakeEntry(const Key& key) {
        Entry entry;
        entry.plane = key;
        return entry;
    }
    // d, normal.x, normal.y, normal.z
    static KeyOrder Compare(const Key& e, const Key& k) {
        using table_detail::FieldPair;
        return table_detail::CompareFields(FieldPair<float>{e.d, k.d},
                                           FieldPair<float>{e.normal.x, k.normal.x},
                                           FieldPair<float>{e.normal.y, k.normal.y},
                                           FieldPair<float>{e.normal.z, k.normal.z});
    }
    static bool HasNaN(const Key& k) {
        return std::isnan(k.d) || std::isnan(k.normal.x) || std::isnan(k.normal.y) ||
               std::isnan(k.normal.z);
    }
};

struct TextureKeys {
    using Entry = TextureEntry;
    using Key = std::string;
    static const Key& KeyOf(const Entry& entry) { return entry.name; }
    static Entry MakeEntry(const Key& key) {
        Entry entry;  // all-zero light
        entry.name = key;
        return entry;
    }
    // Byte by byte as unsigned bytes (std::string's character order), case-
    // sensitive; names hold no zero byte, so this is the C string order.
    static KeyOrder Compare(const Key& e, const Key& k) {
        const int c = e.compare(k);
        if (c < 0) return KeyOrder::EntrySmaller;
        if (c > 0) return KeyOrder::EntryGreater;
        return KeyOrder::Equal;
    }
    static bool HasNaN(const Key&) { return false; }
};

struct TexInfoKeys {
    using Entry = TexInfoEntry;
    using Key = TexInfo;
    static const Key& KeyOf(const Entry& entry) { return entry.value; }
    static Entry MakeEntry(const Key& key) {
        Entry entry;
        entry.value = key;  // the rotation comes along but is not compared
        return entry;
    }
    static KeyOrder Compare(const Key& e, const Key& k) {
        using table_detail::FieldPair;
        const KeyOrder axes = table_detail::CompareFields(
            FieldPair<float>{e.uAxis.x, k.uAxis.x}, FieldPair<float>{e.uAxis.y, k.uAxis.y},
            FieldPair<float>{e.uAxis.z, k.uAxis.z}, FieldPair<float>{e.vAxis.x, k.vAxis.x},
            FieldPair<float>{e.vAxis.y, k.vAxis.y}, FieldPair<float>{e.vAxis.z, k.vAxis.z});
        if (axes != KeyOrder::Equal) return axes;
        const KeyOrder offsets = table_detail::CompareFields(
            FieldPair<int32_t>{e.uOffset, k.uOffset}, FieldPair<int32_t>{e.vOffset, k.vOffset});
        if (offsets != KeyOrder::Equal) return offsets;
        return table_detail::CompareFields(FieldPair<float>{e.uScale, k.uScale},
                                           FieldPair<float>{e.vScale, k.vScale});
    }
    static bool HasNaN(const Key& k) {
        return std::isnan(k.uAxis.x) || std::isnan(k.uAxis.y) || std::isnan(k.uAxis.z) ||
               std::isnan(k.vAxis.x) || std::isnan(k.vAxis.y) || std::isnan(k.vAxis.z) ||
               std::isnan(k.uScale) || std::isnan(k.vScale);
    }
};

// The walk from the root: the definition of a table's shape.
template <typename Keys>
int32_t InsertByWalk(EntryTable<typename Keys::Entry>& table, const typename Keys::Key& key) {
    auto& entries = table.entries;
    const int32_t added = static_cast<int32_t>(entries.size());
    if (entries.empty()) {
        entries.push_back(Keys::MakeEntry(key));
        return added;
    }
    int32_t at = 0;
    for (;;) {
        int32_t* place = nullptr;
        switch (Keys::Compare(Keys::KeyOf(entries[at]), key)) {
            case KeyOrder::Equal:
                return at;
            case KeyOrder::EntrySmaller:
                place = &entries[at].firstChild;
                break;
            case KeyOrder::EntryGreater:
                place = &entries[at].secondChild;
                break;
        }
        if (*place == NO_ENTRY) {
            *place = added;  // set before the vector may move
            entries.push_back(Keys::MakeEntry(key));
            return added;
        }
        at = *place;
    }
}

// Grows one table during a load with the same result as InsertByWalk.
//
// Without NaNs the key order is a strict total order and the table is a
// binary search tree of it. A new key's place in such a tree is the empty
// first child of its in-order predecessor or the empty second child of its
// in-order successor: of those two neighbours one is an ancestor of the
// other, and the deeper one - the one added later, since entries are only
// ever appended as leaves - is the new key's parent. The ordered index gives
// both neighbours in O(log n).
//
// A NaN makes the order inconsistent (it is "smaller" from either side), so
// once a key with a NaN arrives the table is grown by the walk from then on.
template <typename Keys>
class TableIndex {
public:
    using Key = typename Keys::Key;

    explicit TableIndex(EntryTable<typename Keys::Entry>& table) : m_table(table) {
        for (std::size_t i = 0; i < table.entries.size() && !m_walkOnly; ++i) {
            const Key& key = Keys::KeyOf(table.entries[i]);
            if (Keys::HasNaN(key)) {
                m_walkOnly = true;
            } else {
                m_index.emplace(key, static_cast<int32_t>(i));
            }
        }
        if (m_walkOnly) m_index.clear();
    }

    int32_t Insert(const Key& key) {
        if (!m_walkOnly && Keys::HasNaN(key)) {
            m_walkOnly = true;
            m_index.clear();
        }
        if (m_walkOnly) return InsertByWalk<Keys>(m_table, key);

        auto& entries = m_table.entries;
        const auto next = m_index.lower_bound(key);
        if (next != m_index.end() && Keys::Compare(next->first, key) == KeyOrder::Equal) {
            return next->second;
        }
        const int32_t successor = next != m_index.end() ? next->second : NO_ENTRY;
        const int32_t predecessor = next != m_index.begin() ? std::prev(next)->second : NO_ENTRY;
        const int32_t added = static_cast<int32_t>(entries.size());
        if (predecessor > successor) {
            entries[predecessor].firstChild = added;
        } else if (successor != NO_ENTRY) {
            entries[successor].secondChild = added;
        }
        entries.push_back(Keys::MakeEntry(key));
        m_index.emplace_hint(next, key, added);
        return added;
    }

private:
    struct Less {
        bool operator()(const Key& a, const Key& b) const {
            return Keys::Compare(a, b) == KeyOrder::EntrySmaller;
        }
    };

    EntryTable<typename Keys::Entry>& m_table;
    std::map<Key, int32_t, Less> m_index;
    bool m_walkOnly = false;
};

}  // namespace vexra

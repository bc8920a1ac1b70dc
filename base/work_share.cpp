/*
 * Deals item ranges from a cursor that only moves forward, sizing each by the work left: suffix
 * sums of the weights, or else the item count.
 */
#include "base/work_share.h"

#include <algorithm>

namespace vexra {

ItemDealer::ItemDealer(const SharedItems& items, int processes)
    : m_count(std::max<int64_t>(0, items.count)), m_processes(std::max(1, processes)) {
    m_next = std::min<int64_t>(m_count, m_processes);
    // Weights of any other length are ignored, and deals then go by count.
    if (items.weights.size() == static_cast<size_t>(m_count)) {
        // Only the address is kept, so items must outlive this dealer.
        m_weights = &items.weights;
        m_left.assign(static_cast<size_t>(m_count) + 1, 0.0);
        for (int64_t i = m_count; i-- > 0;) {
            const double weight = std::max(0.0, items.weights[static_cast<size_t>(i)]);
            m_left[static_cast<size_t>(i)] = m_left[static_cast<size_t>(i) + 1] + weight;
        }
    }
}

std::pair<int64_t, int64_t> ItemDealer::Deal(int64_t want) {
    const int64_t begin = m_next;
    if (begin >= m_count) return {begin, begin};
    const int64_t least = std::min(m_count - begin, std::max<int64_t>(1, want));
    int64_t end = begin + least;
    const double share = 1.0 / (static_cast<double>(GUIDED_SHARE) * static_cast<double>(m_processes));
    if (m_weights) {
        const double limit = m_left[static_cast<size_t>(begin)] * share;
        double taken = m_left[static_cast<size_t>(begin)] - m_left[static_cast<size_t>(end)];
        // The first `least` items go out even above the limit; only further ones must fit.
        while (end < m_count && taken + std::max(0.0, (*m_weights)[static_cast<size_t>(end)]) <= limit) {
            taken += std::max(0.0, (*m_weights)[static_cast<size_t>(end)]);
            ++end;
        }
    } else {
        // With 100 items left and 2 processes, 100 / 8 deals 12 unless want is larger.
        end = std::max(end, begin + (m_count - begin) / (GUIDED_SHARE * m_processes));
        end = std::min(end, m_count);
    }
    m_next = end;
    return {begin, end};
}

}  // namespace vexra

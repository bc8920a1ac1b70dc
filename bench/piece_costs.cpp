/*
 * Times the items of shared stages and predicts their wall time on other process counts. Share
 * stores the measured costs of a call as a SharedStep, and SimulateShare replays them through a
 * queue of timed events: an Ask is answered by an Arrive, and a started item ends in a Free.
 * PredictStage adds up the results over the steps of one stage.
 */
#include "bench/piece_costs.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <queue>
#include <tuple>

namespace vexra::bench {

void PieceRecorder::Share(const SharedItems& items, int /*threads*/) {
    using Clock = std::chrono::steady_clock;
    SharedStep step;
    step.stage = m_stage;
    step.costs.reserve(static_cast<size_t>(std::max<int64_t>(0, items.count)));
    step.weights = items.weights;
    std::vector<uint8_t> result;
    for (int64_t i = 0; i < items.count; ++i) {
        result.clear();
        const auto start = Clock::now();
        items.compute(i, result);
        // The clock is read before finished runs, so that callback is not part of the item's cost.
        // Clearing the buffer above keeps its capacity, sparing later items some allocations.
        step.costs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        step.resultBytes += result.size();
        if (items.finished) items.finished(i);
    }
    m_steps.push_back(std::move(step));
}

namespace {

enum class Happening { Ask, Arrive, Free };

struct Event {
    double time;
    int rank;
    uint64_t order;  // when it was made: keeps equal times in a fixed order
    Happening what;
    int64_t begin = 0;  // Arrive: the items dealt
    int64_t end = 0;
};

// priority_queue puts the greatest element on top, so the reversed comparison brings out the
// earliest event.
struct Later {
    bool operator()(const Event& a, const Event& b) const {
        return std::tie(a.time, a.rank, a.order) > std::tie(b.time, b.rank, b.order);
    }
};

// At most one ask per process is under way, which asking records. An empty deal sets noMore, and
// the process then asks no more, which lets the event loop end.
struct Process {
    int64_t next = 0;  // the items it holds and has not started: [next, end)
    int64_t end = 0;
    bool running = false;
    bool asking = false;
    bool noMore = false;
};

}  // namespace

double SimulateShare(std::span<const double> costs, int ranks, double latency) {
    return SimulateShare(costs, {}, ranks, latency);
}

double SimulateShare(std::span<const double> costs, const std::vector<double>& weights, int ranks, double latency) {
    const int64_t count = static_cast<int64_t>(costs.size());
    if (count == 0) return 0.0;
    ranks = std::max(1, ranks);
    // Process r starts on item r without asking; the first deal begins
    // after those items.
    SharedItems items;
    items.count = count;
    items.weights = weights;
    ItemDealer dealer(items, ranks);
    std::vector<Process> processes(static_cast<size_t>(ranks));
    std::priority_queue<Event, std::vector<Event>, Later> events;
    uint64_t made = 0;
    auto post = [&](double time, int rank, Happening what, int64_t begin = 0, int64_t end = 0) {
        events.push({time, rank, made++, what, begin, end});
    };
    double last = 0.0;
    auto ask = [&](double time, int rank) {
        processes[static_cast<size_t>(rank)].asking = true;
        post(time, rank, Happening::Ask);
    };
    // Starts the next held item, or notes the process idle (and done).
    auto startNext = [&](double time, int rank) {
        Process& p = processes[static_cast<size_t>(rank)];
        p.running = false;
        // Out of items. Without noMore an ask is still under way, and its Arrive restarts the
        // process because running is false.
        if (p.next == p.end) {
            if (p.noMore) last = std::max(last, time + (rank == 0 ? 0.0 : latency));
            return;
        }
        const int64_t item = p.next++;
        p.running = true;
        post(time + costs[static_cast<size_t>(item)], rank, Happening::Free);
        // Asking while the last held item runs hides the latency: with a cost of 5 and a latency
        // of 1, the next items arrive 4 before they are needed.
        if (p.next == p.end && !p.asking && !p.noMore) ask(time, rank);
    };
    for (int rank = 0; rank < ranks; ++rank) {
        if (rank < count) {
            Process& p = processes[static_cast<size_t>(rank)];
            p.next = rank;
            p.end = rank + 1;
            startNext(0.0, rank);
        } else {
            ask(0.0, rank);
        }
    }
    while (!events.empty()) {
        const Event event = events.top();
        events.pop();
        Process& p = processes[static_cast<size_t>(event.rank)];
        switch (event.what) {
            case Happening::Ask: {
                // Deals are made at the time of the ask, in event order; the whole latency is
                // charged on the way back.
                const auto [begin, end] = dealer.Deal(1);
                post(event.time + (event.rank == 0 ? 0.0 : latency), event.rank, Happening::Arrive, begin, end);
                break;
            }
            case Happening::Arrive:
                p.asking = false;
                if (event.begin == event.end) {
                    p.noMore = true;
                } else {
                    // Overwriting the range loses nothing, since a process asks only once next has
                    // reached end. A running process picks the new items up at its Free.
                    p.next = event.begin;
                    p.end = event.end;
                }
                if (!p.running) startNext(event.time, event.rank);
                break;
            case Happening::Free:
                startNext(event.time, event.rank);
                break;
        }
    }
    // For costs {3, 2} on two processes with latency 1, rank 0 finishes at 3 and rank 1 reports at
    // 2 + 1, so the result is 3.
    return last;
}

double IdealShare(std::span<const double> costs, int ranks) {
    if (costs.empty()) return 0.0;
    const double total = std::accumulate(costs.begin(), costs.end(), 0.0);
    const double largest = *std::max_element(costs.begin(), costs.end());
    // Costs {6, 1, 1} on four processes average 2, but the item of 6 cannot be divided, so the
    // bound is 6.
    return std::max(total / std::max(1, ranks), largest);
}

StagePrediction PredictStage(std::span<const SharedStep> steps, std::string_view stage, int ranks,
                             double latency) {
    StagePrediction prediction;
    for (const SharedStep& step : steps) {
        // Labels must match exactly; a stage without steps yields a prediction of zeros.
        if (step.stage != stage) continue;
        ++prediction.calls;
        prediction.items += static_cast<int64_t>(step.costs.size());
        for (const double cost : step.costs) {
            prediction.total += cost;
            prediction.largest = std::max(prediction.largest, cost);
        }
        prediction.predicted += SimulateShare(step.costs, step.weights, ranks, latency);
        prediction.ideal += IdealShare(step.costs, ranks);
        prediction.resultBytes += step.resultBytes;
    }
    return prediction;
}

}  // namespace vexra::bench

// What the shared stages would take on many processes, worked out from what
// each of their items costs here.
//
// PieceRecorder stands in for the processes of a compile: it calls itself
// one of two, so the stages take their shared path, but computes every item
// in this process, one after the other, and times each. SimulateShare then
// plays the first process's dealing (the same rule as the MPI share) over
// those costs for any number of processes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/work_share.h"

namespace vexra::bench {

// The items of one Share call, as measured.
struct SharedStep {
    std::string stage;          // the label set when the call came
    std::vector<double> costs;  // seconds of each item's compute, by index
    uint64_t resultBytes = 0;   // the bytes of every item's result
    std::vector<double> weights;  // the stage's estimates the dealing goes by (empty: none)
};

class PieceRecorder : public WorkShare {
public:
    // Labels the Share calls from now on.
    void SetStage(std::string stage) { m_stage = std::move(stage); }
    int Rank() const override { return 0; }
    int Ranks() const override { return 2; }
    // Computes every item on the calling thread, in index order, and steps
    // `finished` after each; threads is not used.
    void Share(const SharedItems& items, int threads) override;
    const std::vector<SharedStep>& Steps() const { return m_steps; }

private:
    std::string m_stage;
    std::vector<SharedStep> m_steps;
};

// The dealing of one Share call over processes of one thread each, by the
// MPI share's own dealer (ItemDealer): process r starts on item r without
// asking (when there is one); the first process deals the rest in index
// order to whoever asks, itself included, guided by the estimated work left
// (`weights`, or the count of items when empty). A process asks when it starts the
// last item it holds (or holds none), and asks are served in the order they
// are made (the lower process first at equal times). The first process's own
// asks take no time; for the others `latency` passes between an ask and its
// items, and again between their last item and the first process hearing it.
// Returns the call's wall time: when the first process has every result.
double SimulateShare(std::span<const double> costs, int ranks, double latency);
double SimulateShare(std::span<const double> costs, const std::vector<double>& weights, int ranks, double latency);

// The least any dealing could take: every process busy all along, and never
// less than the largest item.
double IdealShare(std::span<const double> costs, int ranks);

// One stage's Share calls on `ranks` processes. Each call ends before the
// next starts, so the stage takes the sum of its calls.
struct StagePrediction {
    int calls = 0;
    int64_t items = 0;
    double total = 0;      // every item one after the other: one process
    double largest = 0;    // the costliest item
    double predicted = 0;  // SimulateShare, summed over the calls
    double ideal = 0;      // IdealShare, summed over the calls
    uint64_t resultBytes = 0;
};

StagePrediction PredictStage(std::span<const SharedStep> steps, std::string_view stage, int ranks,
                             double latency);

}  // namespace vexra::bench

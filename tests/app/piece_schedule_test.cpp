#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bench/piece_costs.h"

namespace vexra::bench {
namespace {

// Schedules worked out by hand from the dealing rule (no estimates): process
// r starts on item r without asking; the first process deals the rest,
// max(1, left / (4 x processes)) items per ask, its own asks first at equal
// times; a process asks again when it starts its last held item.
TEST(PieceSchedule, HandWorkedSchedules) {
    struct Case {
        const char* what;
        std::vector<double> costs;
        int ranks;
        double latency;
        double predicted;
        double ideal;
    };
    const std::vector<Case> cases = {
        {"no items", {}, 4, 0.5, 0.0, 0.0},
        {"one process: every item in turn", {1, 2, 3}, 1, 0.5, 6.0, 6.0},
        {"equal items, one left over", {1, 1, 1, 1, 1}, 2, 0.0, 3.0, 2.5},
        {"equal items, even", {1, 1, 1, 1, 1, 1, 1, 1}, 4, 0.0, 2.0, 2.0},
        // Processes 0 to 2 start their own items at 0 although an ask takes
        // half a second; 1 and 2 are heard at 1.5, process 3 (no item of its
        // own, told there are none at 0.5) at 1.0.
        {"own items start without asking", {1, 1, 1}, 4, 0.5, 1.5, 1.0},
        // The first process holds item 2 behind item 0 while the other
        // takes the rest.
        {"one huge item first", {10, 1, 1, 1, 1}, 2, 0.0, 11.0, 10.0},
        {"one huge item last", {1, 1, 1, 1, 10}, 2, 0.0, 12.0, 10.0},
        // 16 left after the two own items: the first process's first deal
        // is items 2 and 3, which it runs one after the other while the
        // other process takes items 4 to 17 (done at 4.5).
        {"guided first deal",
         {1, 1, 4, 4, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25},
         2,
         0.0,
         9.0,
         6.75},
        // The second process starts item 1 at 0 and asks; item 3 comes at
        // 0.5 while item 1 runs. It learns there are no more at 1.5, ends
        // item 3 at 2.0 and is heard at 2.5; the first ends items 0 and 2
        // at 2.0.
        {"latency of asks and of the last results", {1, 1, 1, 1}, 2, 0.5, 2.5, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(SimulateShare(c.costs, c.ranks, c.latency), c.predicted);
        EXPECT_DOUBLE_EQ(IdealShare(c.costs, c.ranks), c.ideal);
    }
}

TEST(PieceSchedule, StageCallsEndOneAfterTheOther) {
    const std::vector<SharedStep> steps = {
        {"sets", {1}, 8, {}},
        {"light", {5, 5, 5}, 100, {}},
        {"sets", {1}, 4, {}},
    };
    const StagePrediction sets = PredictStage(steps, "sets", 2, 0.0);
    EXPECT_EQ(sets.calls, 2);
    EXPECT_EQ(sets.items, 2);
    EXPECT_DOUBLE_EQ(sets.total, 2.0);
    EXPECT_DOUBLE_EQ(sets.largest, 1.0);
    // One call of both items would take 1.0 on two processes.
    EXPECT_DOUBLE_EQ(sets.predicted, 2.0);
    EXPECT_DOUBLE_EQ(sets.ideal, 2.0);
    EXPECT_EQ(sets.resultBytes, 12u);
}

TEST(PieceRecorder, ComputesEveryItemHereInOrderAndReportsEach) {
    PieceRecorder recorder;
    EXPECT_TRUE(IsShared(&recorder));
    EXPECT_EQ(recorder.Rank(), 0);
    std::vector<std::string> log;
    SharedItems items;
    items.count = 3;
    items.compute = [&](int64_t i, std::vector<uint8_t>& result) {
        EXPECT_TRUE(result.empty());
        log.push_back("compute " + std::to_string(i));
        result.assign(static_cast<size_t>(i + 1), 0);
    };
    items.accept = [&](int64_t, std::span<const uint8_t>) { ADD_FAILURE() << "every item is computed here"; };
    items.finished = [&](int64_t i) { log.push_back("finished " + std::to_string(i)); };
    recorder.SetStage("first");
    recorder.Share(items, 4);
    recorder.SetStage("second");
    items.count = 0;
    recorder.Share(items, 4);

    EXPECT_EQ(log, (std::vector<std::string>{"compute 0", "finished 0", "compute 1", "finished 1", "compute 2",
                                             "finished 2"}));
    ASSERT_EQ(recorder.Steps().size(), 2u);
    const SharedStep& first = recorder.Steps()[0];
    EXPECT_EQ(first.stage, "first");
    ASSERT_EQ(first.costs.size(), 3u);
    for (const double cost : first.costs) EXPECT_GE(cost, 0.0);
    EXPECT_EQ(first.resultBytes, 6u);
    EXPECT_EQ(recorder.Steps()[1].stage, "second");
    EXPECT_TRUE(recorder.Steps()[1].costs.empty());
}

// The deals themselves (the MPI share deals with the same ItemDealer): the
// count of items left sizes them, or the estimated work left when the stage
// gives estimates, so that costly items go out one at a time.
TEST(PieceSchedule, DealsFollowTheWorkLeft) {
    struct Case {
        const char* what;
        int64_t count;
        std::vector<double> weights;
        int processes;
        std::vector<int64_t> wants;
        std::vector<std::pair<int64_t, int64_t>> deals;
    };
    std::vector<double> costlyFirst = {4, 4, 4, 4};
    costlyFirst.resize(44, 1.0);
    const Case cases[] = {
        // 18 left on 2 processes: 18 / 8 = 2, 16 / 8 = 2, then the asker's
        // 3 threads, 11 / 8 = 1.
        {"by count", 20, {}, 2, {1, 1, 3, 1}, {{2, 4}, {4, 6}, {6, 9}, {9, 10}}},
        // The same rule by count would hand out 42 / 8 = 5 items, four
        // costly ones among them. By work: 48 / 8 = 6 takes one item of 4;
        // 44 / 8 = 5.5 takes 4 + 1; 39 / 8 = 4.875 takes four of 1.
        {"by work", 44, costlyFirst, 2, {1, 1, 1}, {{2, 3}, {3, 5}, {5, 9}}},
        // Every item is some process's own from the start.
        {"fewer items than processes", 2, {}, 3, {1}, {{2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedItems items;
        items.count = c.count;
        items.weights = c.weights;
        ItemDealer dealer(items, c.processes);
        EXPECT_EQ(dealer.Next(), std::min<int64_t>(c.count, c.processes));
        for (size_t k = 0; k < c.wants.size(); ++k) EXPECT_EQ(dealer.Deal(c.wants[k]), c.deals[k]) << k;
    }
}

}  // namespace
}  // namespace vexra::bench

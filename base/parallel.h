// How many threads the parallel stages use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace vexra {

// Runs body on the calling thread with `threads` threads for its parallel
// loops (0: every core).
void RunWithThreads(int threads, const std::function<void()>& body);

// Items finished side by side, reported in order on the thread that made
// this (the progress sink belongs to it): report(k) once for every k below
// the count of finished items, and only ever on that thread.
class FinishedItems {
  public:
    explicit FinishedItems(std::function<void(int64_t)> report)
        : owner_(std::this_thread::get_id()), report_(std::move(report)) {}

    // From any thread, once per finished item; on the owner it also reports
    // every item finished so far.
    void Finish() {
        const int64_t done = finished_.fetch_add(1) + 1;
        if (std::this_thread::get_id() == owner_) ReportTo(done);
    }

    // On the owner: reports every item finished so far.
    void CatchUp() { ReportTo(finished_.load()); }

  private:
    void ReportTo(int64_t count) {
        for (; reported_ < count; ++reported_) report_(reported_);
    }

    std::thread::id owner_;
    std::function<void(int64_t)> report_;
    std::atomic<int64_t> finished_{0};
    int64_t reported_ = 0;
};

}  // namespace vexra

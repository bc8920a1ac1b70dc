// Sharing a stage's independent items among the processes of one compile
// (a compile run on several machines at once).
//
// The stages that share work (the visible sets and the lighting) are made
// of items that each give the same result whichever process computes them,
// in whatever order. Every process of the compile runs the same stages on
// the same data up to the shared stage, calls Share with the same items,
// and leaves it with every item's result applied where it is needed; the
// first process (rank 0) shows the progress and writes the file. Without a
// WorkShare (or with one process) the stages run as they always do.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexra {

struct SharedItems {
    // Items [0, count), dealt out in index order: the caller puts them in
    // the order they should start in.
    int64_t count = 0;
    // Computes item i here, on any of this process's threads: applies the
    // result to this process's own data and appends it, as bytes, to result.
    std::function<void(int64_t item, std::vector<uint8_t>& result)> compute;
    // Applies the result of item i computed by another process; on the
    // calling thread, after every item of this process is computed.
    std::function<void(int64_t item, std::span<const uint8_t> result)> accept;
    // On rank 0 only, on the calling thread: item i has been computed
    // somewhere. Once per item, in the order the results arrive.
    std::function<void(int64_t item)> finished;
    // Whether every process needs every result; false: rank 0 alone.
    bool everywhere = true;
    // An estimate of each item's cost, when they differ much (empty: all
    // alike): deals are sized by it, so that the costliest items go out one
    // at a time.
    std::vector<double> weights;
};

// Rank 0's dealing of one stage's items. Process r starts on item r without
// asking; the rest go out in index order to whoever asks: at least as many
// as the asker has threads, and more while the deal stays within
// 1 / (GUIDED_SHARE * processes) of the estimated work left (guided: early
// deals take many cheap items, so that they do not wait for messages; late
// ones are small, so that no process is left with a long tail).
class ItemDealer {
public:
    static constexpr int GUIDED_SHARE = 4;

    ItemDealer(const SharedItems& items, int processes);
    // The first item not yet dealt.
    int64_t Next() const { return m_next; }
    // Items [first, second) for an ask of `want`; empty once all are dealt.
    std::pair<int64_t, int64_t> Deal(int64_t want);

private:
    int64_t m_count = 0;
    int m_processes = 1;
    int64_t m_next = 0;
    std::vector<double> m_left;  // estimated work of items [i, count); empty: counts
    const std::vector<double>* m_weights = nullptr;
};

class WorkShare {
public:
    virtual ~WorkShare() = default;
    virtual int Rank() const = 0;
    virtual int Ranks() const = 0;
    // Collective: every process calls it, with the same count, in the same
    // order of stages. `threads` computes items side by side on this
    // process (0: every core). Throws WorkShareError when another process
    // cannot be reached.
    virtual void Share(const SharedItems& items, int threads) = 0;
};

// Whether a stage should share its items: a WorkShare with more than one
// process.
inline bool IsShared(const WorkShare* share) { return share && share->Ranks() > 1; }

// A process of the compile ended or cannot be reached; no output is written.
class WorkShareError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Results as bytes: plain values appended and read back in the same order.
template <typename T>
void AppendBytes(std::vector<uint8_t>& out, const T* values, size_t count) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(values);
    out.insert(out.end(), bytes, bytes + count * sizeof(T));
}

}  // namespace vexra

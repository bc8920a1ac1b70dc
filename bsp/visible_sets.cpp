// The one entry point of the visible sets: it picks the way of computing
// them (exact_visibility.cpp, beam_visibility.cpp, or the bounds of
// visibility_bounds.cpp for the draft sets) and runs the per-leaf ones over
// every reached leaf.
#include "bsp/visible_sets.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "base/parallel.h"
#include "base/progress_sink.h"
#include "bsp/beam_visibility.h"
#include "bsp/exact_visibility.h"
#include "bsp/leaf_set.h"
#include "bsp/visibility_bounds.h"

namespace vexra {

VisMode VisModeNamed(std::string_view name) {
    if (name == "beam") return VisMode::Beam;
    if (name == "fast") return VisMode::Fast;
    return VisMode::Exact;
}

std::string_view VisModeName(VisMode mode) {
    switch (mode) {
        case VisMode::Beam: return "beam";
        case VisMode::Fast: return "fast";
        case VisMode::Exact: break;
    }
    return "exact";
}

void BuildVisibleSets(BspNode* root) { BuildVisibleSets(root, VisibilityOptions{}); }

void BuildVisibleSets(BspNode* root, const VisibilityOptions& options) {
    if (!root) return;
    if (options.mode == VisMode::Beam) {
        BuildBeamSets(root, options);
        return;
    }
    ProgressSink& sink = CurrentSink();
    const LeafKeys keys = InOrderKeys(root);
    const VisibilityBounds bounds(root);
    // The draft sets are the bounds themselves; the exact sets search
    // within them. Once a stop is asked for, the leaves left are skipped:
    // the compile throws the sets away.
    auto searchLeaf = [&](BspNode& leaf, VisibilityStats& stats) {
        if (sink.StopRequested()) return;
        if (options.mode == VisMode::Fast) {
            FastLeafSet(leaf, keys, bounds);
        } else {
            SearchLeafExactly(leaf, keys, bounds, stats);
        }
    };
    // Node, front subtree, back subtree; the order shows only in progress.
    std::vector<BspNode*> sources;
    std::vector<BspNode*> stack{root};
    while (!stack.empty()) {
        BspNode* node = stack.back();
        stack.pop_back();
        if (node->IsLeaf() && node->reached) sources.push_back(node);
        if (node->back) stack.push_back(node->back.get());
        if (node->front) stack.push_back(node->front.get());
    }

    std::vector<VisibilityStats> perSource(sources.size());
    if (IsShared(options.share)) {
        // Each set travels as the keys of its leaves (-1 for an empty slot).
        std::vector<BspNode*> byKey(keys.size(), nullptr);
        for (const auto& [node, key] : keys) byKey[static_cast<size_t>(key)] = const_cast<BspNode*>(node);
        // The costliest searches go out first, so that none starts last
        // while the other processes wait (the order changes no set).
        std::vector<int64_t> estimate(sources.size(), 0);
        RunWithThreads(options.threads, [&] {
            tbb::enumerable_thread_specific<VisibilityBounds::Scratch> scratches;
            tbb::parallel_for(tbb::blocked_range<size_t>(0, sources.size()),
                              [&](const tbb::blocked_range<size_t>& range) {
                                  for (size_t i = range.begin(); i != range.end(); ++i) {
                                      estimate[i] = EstimateExactSearch(*sources[i], bounds, scratches.local());
                                  }
                              });
        });
        std::vector<size_t> deal(sources.size());
        for (size_t i = 0; i < deal.size(); ++i) deal[i] = i;
        std::stable_sort(deal.begin(), deal.end(), [&](size_t a, size_t b) { return estimate[a] > estimate[b]; });
        SharedItems items;
        items.count = static_cast<int64_t>(sources.size());
        for (const size_t i : deal) items.weights.push_back(static_cast<double>(estimate[i]));
        items.compute = [&](int64_t k, std::vector<uint8_t>& result) {
            const size_t i = deal[static_cast<size_t>(k)];
            BspNode& source = *sources[i];
            searchLeaf(source, perSource[i]);
            std::vector<int32_t> list;
            list.reserve(source.visibleLeaves.size());
            for (const BspNode* leaf : source.visibleLeaves) list.push_back(leaf ? keys.at(leaf) : -1);
            AppendBytes(result, list.data(), list.size());
        };
        items.accept = [&](int64_t k, std::span<const uint8_t> result) {
            std::vector<BspNode*>& set = sources[deal[static_cast<size_t>(k)]]->visibleLeaves;
            set.assign(result.size() / sizeof(int32_t), nullptr);
            for (size_t n = 0; n < set.size(); ++n) {
                int32_t key;
                std::memcpy(&key, result.data() + n * sizeof key, sizeof key);
                if (key >= 0) set[n] = byKey.at(static_cast<size_t>(key));
            }
        };
        items.finished = [&sink](int64_t) { sink.Step(); };
        options.share->Share(items, options.threads);
    } else if (options.threads == 1 || sources.size() < 2) {
        for (size_t i = 0; i < sources.size(); ++i) {
            searchLeaf(*sources[i], perSource[i]);
            sink.Step();
        }
    } else {
        // Every source leaf's set depends only on the tree and the portals,
        // which no search writes, and on its own marks: the sets are the
        // same whichever thread computes them, in whatever order. The sink
        // belongs to the calling thread, so only that thread steps it: once
        // for every finished source, as it passes between sources, and for
        // the rest at the end.
        FinishedItems finished([&sink](int64_t) { sink.Step(); });
        // Chains run as deep as the level has leaves; give the pool's
        // threads a stack for that.
        tbb::global_control stackSize(tbb::global_control::thread_stack_size, size_t{256} << 20);
        auto run = [&] {
            tbb::parallel_for(
                tbb::blocked_range<size_t>(0, sources.size(), 1),
                [&](const tbb::blocked_range<size_t>& range) {
                    for (size_t i = range.begin(); i != range.end(); ++i) {
                        searchLeaf(*sources[i], perSource[i]);
                        finished.Finish();
                    }
                },
                tbb::simple_partitioner());
        };
        RunWithThreads(options.threads, run);
        finished.CatchUp();
    }
    if (options.stats) {
        *options.stats = VisibilityStats{};
        for (const VisibilityStats& s : perSource) {
            options.stats->chainSteps += s.chainSteps;
            options.stats->windowsBuilt += s.windowsBuilt;
        }
    }
}

}  // namespace vexra

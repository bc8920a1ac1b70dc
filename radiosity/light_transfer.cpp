// The entry of the fast lighting, RunShots: prepares a stage's shots,
// numbers the receiving faces as the shots first reach them, works out the
// error allowances of the bundle descents, and lights the receiving faces
// in rounds of plan leaves, in parallel. Start at RunShots; what one
// receiving face does with its shots is in light_transfer_receiver.cpp.
#include "radiosity/light_transfer.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <unordered_map>

#include "base/progress_sink.h"
#include "radiosity/block_sight.h"
#include "radiosity/light_transfer_blocks.h"
#include "radiosity/light_transfer_internal.h"
#include "radiosity/sight_tree.h"

namespace vexra {

using namespace light_transfer;

void RunShots(const BspNode* tree, ShotPlan& plan, const LightingOptions& options) {
    // Once a stop is asked for, the plan leaves, receiving faces and rounds
    // left are skipped (and a face being lit ends early, see LightReceiver):
    // the compile throws the light maps away.
    const ProgressSink& sink = CurrentSink();
    const SightTree sight = BuildSightTree(tree);

    std::vector<PreparedPatch> prepared(plan.patches.size());
    for (const ShotFace& face : plan.faces) {
        for (uint32_t p = face.firstPatch; p < face.firstPatch + face.patchCount; ++p) {
            const ShotPatch& patch = plan.patches[p];
            PreparedPatch& out = prepared[p];
            out.position = patch.position;
            out.channels[0] = patch.light.red;
            out.channels[1] = patch.light.green;
            out.channels[2] = patch.light.blue;
            for (int k = 0; k < 3; ++k) out.wideChannels[k] = static_cast<double>(out.channels[k]);
            out.area = static_cast<double>(patch.area);
            out.intensityArea = static_cast<double>(patch.light.intensity) * out.area;
            out.zeroDistance2 = ZeroDistance2(patch);
            out.plane = Plane::FromPointNormal(patch.position, face.map->normal);
        }
    }
    // Signs of every shot from face f on: what a receiver can still get.
    std::vector<uint8_t> suffixSigns(plan.faces.size() + 1, ALL_SIGNS);
    for (size_t f = plan.faces.size(); f-- > 0;) {
        uint8_t signs = suffixSigns[f + 1];
        const ShotFace& face = plan.faces[f];
        for (uint32_t p = face.firstPatch; p < face.firstPatch + face.patchCount; ++p) {
            signs &= ShotSigns(plan.patches[p].light);
        }
        suffixSigns[f] = signs;
    }

    std::unordered_map<const LightMap*, uint32_t> ownShots;
    if (plan.ownShotMarks) {
        for (size_t f = 0; f < plan.faces.size(); ++f) {
            ownShots.emplace(plan.faces[f].map, static_cast<uint32_t>(f));
        }
    }

    // Receiving leaves and faces, numbered as the shots first reach them.
    std::vector<ReceiverFace> receivers;
    std::vector<std::pair<uint32_t, uint32_t>> leafFaces;  // receivers [first, end) of a leaf
    std::vector<std::vector<Incoming>> incoming;
    std::unordered_map<const BspNode*, int64_t> leafIndex;  // -1: nothing to receive
    auto indexOf = [&](BspNode* leaf) -> int64_t {
        const auto found = leafIndex.find(leaf);
        if (found != leafIndex.end()) return found->second;
        const uint32_t first = static_cast<uint32_t>(receivers.size());
        for (LightMap& map : leaf->lightMaps) {
            if (!HasPatchGrid(map)) continue;
            ReceiverFace face;
            face.map = &map;
            face.leaf = static_cast<uint32_t>(leafFaces.size());
            const auto own = ownShots.find(&map);
            face.ownShot = own == ownShots.end() ? NO_SHOT : own->second;
            // Plane and box: filled in below, one face per task.
            receivers.push_back(face);
        }
        int64_t index = -1;
        if (receivers.size() > first) {
            index = static_cast<int64_t>(leafFaces.size());
            leafFaces.emplace_back(first, static_cast<uint32_t>(receivers.size()));
            incoming.emplace_back();
        }
        leafIndex.emplace(leaf, index);
        return index;
    };

    // Work per plan leaf, to cut the run into rounds of similar size.
    std::vector<uint64_t> work(plan.leaves.size(), 0);
    {
        std::vector<uint32_t> copies;
        std::vector<uint32_t> touched;
        for (size_t l = 0; l < plan.leaves.size() && !sink.StopRequested(); ++l) {
            const ShotLeaf& leaf = plan.leaves[l];
            if (leaf.firstFace == leaf.endFace || !leaf.visibleLeaves) continue;
            touched.clear();
            for (BspNode* visible : *leaf.visibleLeaves) {
                if (!visible) continue;
                const int64_t index = indexOf(visible);
                if (index < 0) continue;
                if (copies.size() <= static_cast<size_t>(index)) copies.resize(static_cast<size_t>(index) + 1, 0);
                if (copies[static_cast<size_t>(index)]++ == 0) touched.push_back(static_cast<uint32_t>(index));
            }
            uint64_t patchCount = 0;
            for (uint32_t f = leaf.firstFace; f < leaf.endFace; ++f) patchCount += plan.faces[f].patchCount;
            for (const uint32_t index : touched) {
                incoming[index].push_back({leaf.firstFace, leaf.endFace, copies[index]});
                const auto [first, end] = leafFaces[index];
                work[l] += patchCount * (end - first) * LIGHTMAP_PATCHES;
                copies[index] = 0;
            }
        }
    }

    // Rounds: consecutive plan leaves. Each round lights every receiving
    // face with the round's shots; the steps of its leaves follow it.
    constexpr uint64_t ROUNDS = 32;
    uint64_t total = 0;
    for (const uint64_t w : work) total += w;
    const uint64_t roundWork = std::max<uint64_t>(1, total / ROUNDS);

    std::unique_ptr<tbb::task_arena> arena;
    if (options.threads > 0) arena = std::make_unique<tbb::task_arena>(options.threads);
    auto runParallel = [&](auto&& work) {
        if (arena) {
            arena->execute(work);
        } else {
            work();
        }
    };

    // The largest coordinate magnitude of a centre (infinite when one is
    // not finite), for the error allowances of the block descents.
    auto coordinateBound = [](const Vector3& p) {
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
            return std::numeric_limits<double>::infinity();
        }
        return std::max({std::fabs(static_cast<double>(p.x)), std::fabs(static_cast<double>(p.y)),
                         std::fabs(static_cast<double>(p.z))});
    };
    // A grid's deviation, infinite when it is not a number (a centre that
    // is not finite bounds nothing).
    auto deviationOf = [](double deviation) {
        return deviation >= 0.0 ? deviation : std::numeric_limits<double>::infinity();
    };

    // The receiving faces' planes and boxes, and per face what the block
    // allowances need: the faces are independent, so one task each.
    std::vector<double> receiverBound(receivers.size(), 0.0);
    std::vector<double> receiverDeviation(receivers.size(), 0.0);
    runParallel([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, receivers.size()), [&](const tbb::blocked_range<size_t>& range) {
            for (size_t r = range.begin(); r != range.end() && !sink.StopRequested(); ++r) {
                ReceiverFace& face = receivers[r];
                const LightMap& map = *face.map;
                face.plane = Plane::FromPointNormal(map.patches[0].position, map.normal);
                const float inf = std::numeric_limits<float>::infinity();
                face.low = {inf, inf, inf};
                face.high = {-inf, -inf, -inf};
                bool finite = true;
                double bound = 0.0;
                for (int t = 0; t < LIGHTMAP_PATCHES; ++t) {
                    const Vector3 p = map.patches[static_cast<size_t>(t)].position;
                    finite = finite && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
                    face.low = {std::min(face.low.x, p.x), std::min(face.low.y, p.y), std::min(face.low.z, p.z)};
                    face.high = {std::max(face.high.x, p.x), std::max(face.high.y, p.y),
                                 std::max(face.high.z, p.z)};
                    bound = std::max(bound, coordinateBound(p));
                }
                // A centre that is not a number bounds nothing: the box then
                // covers all space and gives the bound 0.
                if (!finite) {
                    face.low = {-inf, -inf, -inf};
                    face.high = {inf, inf, inf};
                }
                receiverBound[r] = bound;
                if (options.blocks) {
                    receiverDeviation[r] = deviationOf(
                        GridDeviation([&](int u, int v) { return map.PatchAt(u, v)->position; }));
                }
            }
        });
    });

    // The error allowances of the block descents: from the largest
    // coordinate of every centre that takes part and the largest distance
    // of a centre from its block's corner hull, over every grid.
    BlockLimits blockLimits;
    if (options.blocks) {
        double bound = 0.0;
        double deviation = 0.0;
        for (const PreparedPatch& patch : prepared) bound = std::max(bound, coordinateBound(patch.position));
        for (const double b : receiverBound) bound = std::max(bound, b);
        for (const ShotFace& face : plan.faces) {
            if (face.patchCount != static_cast<uint32_t>(LIGHTMAP_PATCHES)) continue;
            const PreparedPatch* first = &prepared[face.firstPatch];
            deviation = std::max(deviation, deviationOf(GridDeviation([&](int u, int v) {
                                     return first[u * LIGHTMAP_SIZE + v].position;
                                 })));
        }
        for (const double d : receiverDeviation) deviation = std::max(deviation, d);
        blockLimits = ComputeBlockLimits(sight, bound, deviation);
    }

    std::atomic<uint64_t> receiverPatches{0};
    std::atomic<uint64_t> lineOfSightTests{0};
    std::atomic<uint64_t> changingContributions{0};
    std::atomic<uint64_t> blockTests{0};
    std::atomic<uint64_t> blockDecidedTests{0};
    std::atomic<uint64_t> blockSkippedFaces{0};
    std::atomic<uint64_t> probeTests{0};
    const int smallestPairs =
        WidestSightWidth() != SightWidth::One ? BLOCK_SMALLEST_PAIRS_WIDE : BLOCK_SMALLEST_PAIRS_ONE_BY_ONE;
    const Shared shared{plan,        sight,           prepared, suffixSigns, options.pruning,
                        blockLimits, options.packets, smallestPairs};
    tbb::enumerable_thread_specific<ThreadScratch> scratches([&] {
        ThreadScratch scratch;
        PrepareSightStack(sight, scratch.stack);
        if (blockLimits.usable) PrepareBlockScratch(sight, scratch.block);
        return scratch;
    });

    std::vector<size_t> cursor(incoming.size(), 0);
    struct Task {
        uint32_t receiver;
        uint32_t firstEntry;
        uint32_t endEntry;
        uint64_t shots;  // source patches it takes: the estimate of its cost
    };
    // Source patches of the plan faces before face f.
    std::vector<uint64_t> patchesBefore(plan.faces.size() + 1, 0);
    for (size_t f = 0; f < plan.faces.size(); ++f) patchesBefore[f + 1] = patchesBefore[f] + plan.faces[f].patchCount;
    std::vector<Task> tasks;

    // Lights one receiving face with the task's shots.
    auto lightTask = [&](const Task& task, ThreadScratch& scratch, Counts& counts) {
        const ReceiverFace& receiver = receivers[task.receiver];
        const std::vector<Incoming>& list = incoming[receiver.leaf];
        LightReceiver(shared, receiver, list.data() + task.firstEntry, list.data() + task.endEntry, scratch, counts);
    };
    auto addCounts = [&](const Counts& counts) {
        receiverPatches += counts.receiverPatches;
        lineOfSightTests += counts.lineOfSightTests;
        changingContributions += counts.changingContributions;
        blockTests += counts.blockTests;
        blockDecidedTests += counts.blockDecidedTests;
        blockSkippedFaces += counts.blockSkippedFaces;
        probeTests += counts.probeTests;
    };
    auto lightRound = [&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, tasks.size(), 1),
            [&](const tbb::blocked_range<size_t>& range) {
                ThreadScratch& scratch = scratches.local();
                Counts counts;
                for (size_t i = range.begin(); i != range.end() && !sink.StopRequested(); ++i) {
                    lightTask(tasks[i], scratch, counts);
                }
                addCounts(counts);
            },
            tbb::simple_partitioner());
    };

    if (IsShared(options.share)) {
        // Shared among processes: one item per receiving face with all its
        // shots, the costliest first. A face takes its shots in the same
        // order as in rounds, so its light is the same; the bar moves by
        // the share of the shots taken.
        for (size_t l = 0; l < incoming.size(); ++l) {
            if (incoming[l].empty()) continue;
            uint64_t shots = 0;
            for (const Incoming& entry : incoming[l]) {
                shots += patchesBefore[entry.endFace] - patchesBefore[entry.firstFace];
            }
            for (uint32_t r = leafFaces[l].first; r < leafFaces[l].second; ++r) {
                tasks.push_back({r, 0, static_cast<uint32_t>(incoming[l].size()), shots});
            }
        }
        std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.shots > b.shots; });
        uint64_t totalShots = 0;
        for (const Task& task : tasks) totalShots += task.shots;
        const uint64_t steps = plan.leaves.size();
        uint64_t doneShots = 0;
        uint64_t stepsMade = 0;
        auto stepTo = [&](uint64_t target) {
            for (; stepsMade < target; ++stepsMade) CurrentSink().Step();
        };
        SharedItems items;
        items.count = static_cast<int64_t>(tasks.size());
        items.everywhere = options.shareEverywhere;
        for (const Task& task : tasks) items.weights.push_back(static_cast<double>(task.shots));
        items.compute = [&](int64_t k, std::vector<uint8_t>& result) {
            const Task& task = tasks[static_cast<size_t>(k)];
            Counts counts;
            lightTask(task, scratches.local(), counts);
            addCounts(counts);
            for (const Patch& patch : receivers[task.receiver].map->patches) AppendBytes(result, &patch.light, 1);
        };
        items.accept = [&](int64_t k, std::span<const uint8_t> result) {
            std::vector<Patch>& patches = receivers[tasks[static_cast<size_t>(k)].receiver].map->patches;
            if (result.size() != patches.size() * sizeof(LightValue))
                throw WorkShareError("a light map result is cut short");
            for (size_t p = 0; p < patches.size(); ++p) {
                std::memcpy(&patches[p].light, result.data() + p * sizeof(LightValue), sizeof(LightValue));
            }
        };
        items.finished = [&](int64_t k) {
            doneShots += tasks[static_cast<size_t>(k)].shots;
            if (totalShots > 0) stepTo(doneShots * steps / totalShots);
        };
        options.share->Share(items, options.threads);
        if (plan.ownShotMarks) {
            for (const ShotFace& face : plan.faces) {
                for (Patch& patch : face.map->patches) patch.light.intensity = 0;
            }
        }
        stepTo(steps);
    }

    size_t leafBegin = IsShared(options.share) ? plan.leaves.size() : 0;
    while (leafBegin < plan.leaves.size() && !sink.StopRequested()) {
        size_t leafEnd = leafBegin;
        uint64_t roundTotal = 0;
        while (leafEnd < plan.leaves.size() && (roundTotal < roundWork || leafEnd == leafBegin)) {
            roundTotal += work[leafEnd];
            ++leafEnd;
        }
        const uint32_t faceEnd = plan.leaves[leafEnd - 1].endFace;

        tasks.clear();
        for (size_t l = 0; l < incoming.size(); ++l) {
            const size_t first = cursor[l];
            size_t end = first;
            while (end < incoming[l].size() && incoming[l][end].firstFace < faceEnd) ++end;
            cursor[l] = end;
            if (end == first) continue;
            uint64_t shots = 0;
            for (size_t e = first; e < end; ++e) {
                shots += patchesBefore[incoming[l][e].endFace] - patchesBefore[incoming[l][e].firstFace];
            }
            for (uint32_t r = leafFaces[l].first; r < leafFaces[l].second; ++r) {
                tasks.push_back({r, static_cast<uint32_t>(first), static_cast<uint32_t>(end), shots});
            }
        }
        // The costliest receivers first, so that no long one starts last
        // and keeps a thread busy alone at the end of the round. (The order
        // of the receiving faces changes nothing in their light.)
        std::stable_sort(tasks.begin(), tasks.end(),
                         [](const Task& a, const Task& b) { return a.shots > b.shots; });
        if (!tasks.empty()) runParallel(lightRound);

        if (plan.ownShotMarks) {
            // After its own shot a bouncing face's patches have intensity 0.
            for (uint32_t f = plan.leaves[leafBegin].firstFace; f < faceEnd; ++f) {
                for (Patch& patch : plan.faces[f].map->patches) patch.light.intensity = 0;
            }
        }
        for (size_t l = leafBegin; l < leafEnd; ++l) CurrentSink().Step();
        leafBegin = leafEnd;
    }

    if (options.stats) {
        options.stats->emittingPatches += plan.patches.size();
        options.stats->receiverPatches += receiverPatches.load();
        options.stats->lineOfSightTests += lineOfSightTests.load();
        options.stats->changingContributions += changingContributions.load();
        options.stats->blockTests += blockTests.load();
        options.stats->blockDecidedTests += blockDecidedTests.load();
        options.stats->blockSkippedFaces += blockSkippedFaces.load();
        options.stats->probeTests += probeTests.load();
    }
}

}  // namespace vexra

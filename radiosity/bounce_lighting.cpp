#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <vector>

#include "base/progress_sink.h"
#include "radiosity/light_transfer.h"
#include "radiosity/lighting.h"

namespace vexra {

namespace {

// trunc((red + green + blue) * 0.013): the means are summed as 32-bit
// integers (saturating), the product taken in double from the float factor.
int32_t BounceIntensity(const LightValue& mean) {
    int64_t sum = static_cast<int64_t>(mean.red) + mean.green + mean.blue;
    sum = std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max());
    const double product =
        static_cast<double>(sum) * static_cast<double>(BOUNCE_INTENSITY_FACTOR);
    // |sum| <= 2^31, so the product lies far inside the 32-bit range.
    return static_cast<int32_t>(std::trunc(product));
}

void SetIntensity(LightMap& map, int32_t intensity) {
    for (Patch& patch : map.patches) patch.light.intensity = intensity;
}

}  // namespace

void ComputeFaceAverages(BspNode* node) {
    if (!node) return;
    ComputeFaceAverages(node->front.get());
    ComputeFaceAverages(node->back.get());
    if (!node->IsLeaf() || node->visibleLeaves.empty() || !node->reached) return;

    for (LightMap& map : node->lightMaps) {
        if (map.patches.empty()) continue;
        LightValue sum;
        for (const Patch& patch : map.patches) {
            const LightValue& light = patch.light;
            // A patch with a negative channel adds nothing but still counts
            // in the divisor of 256.
            if (light.red >= 0 && light.green >= 0 && light.blue >= 0) sum.AddColour(light);
        }
        sum.ScaleColour(AVERAGE_FACTOR);
        sum.intensity = BounceIntensity(sum);
        map.average = sum;
    }
}

namespace {

void ReferenceBounce(BspNode* tree, BspNode* node, LightingStats* stats) {
    if (!tree || !node) return;
    // Every average was taken before the first bounce, so light received
    // here is never passed on again.
    if (!node->lightMaps.empty() && node->reached) {
        for (LightMap& map : node->lightMaps) {
            if (map.patches.empty()) continue;
            if (map.patches[0].light.intensity != 0) continue;  // emitters do not bounce

            Patch bounce;
            bounce.area = BOUNCE_AREA;
            bounce.position = map.PatchAt(BOUNCE_SAMPLE_U, BOUNCE_SAMPLE_V)->position;
            bounce.light = map.average;
            if (stats) ++stats->emittingPatches;

            // Marked as emitters for the duration, the face's own patches
            // receive nothing from its bounce.
            SetIntensity(map, BOUNCE_MARKER_INTENSITY);
            for (BspNode* visible : node->visibleLeaves) ShootPatchCounted(tree, map, bounce, *visible, stats);
            SetIntensity(map, 0);
        }
        CurrentSink().Step();
    }
    ReferenceBounce(tree, node->front.get(), stats);
    ReferenceBounce(tree, node->back.get(), stats);
}

// The shots of the stage in its order: a node before its subtrees (front
// before back), one shot per non-emitting face from its sample patch.
ShotPlan PlanBounceShots(BspNode* node) {
    ShotPlan plan;
    plan.ownShotMarks = true;
    std::vector<BspNode*> pending;
    if (node) pending.push_back(node);
    while (!pending.empty()) {
        BspNode* current = pending.back();
        pending.pop_back();
        if (current->back) pending.push_back(current->back.get());
        if (current->front) pending.push_back(current->front.get());
        if (current->lightMaps.empty() || !current->reached) continue;

        ShotLeaf leaf;
        leaf.visibleLeaves = &current->visibleLeaves;
        leaf.firstFace = static_cast<uint32_t>(plan.faces.size());
        for (LightMap& map : current->lightMaps) {
            if (!HasPatchGrid(map)) continue;
            if (map.patches[0].light.intensity != 0) continue;  // emitters do not bounce
            ShotFace face;
            face.map = &map;
            face.firstPatch = static_cast<uint32_t>(plan.patches.size());
            face.patchCount = 1;
            plan.patches.push_back(
                {map.PatchAt(BOUNCE_SAMPLE_U, BOUNCE_SAMPLE_V)->position, map.average, BOUNCE_AREA});
            plan.faces.push_back(face);
        }
        leaf.endFace = static_cast<uint32_t>(plan.faces.size());
        plan.leaves.push_back(leaf);
    }
    return plan;
}

}  // namespace

void BounceLighting(BspNode* tree, BspNode* node) { ReferenceBounce(tree, node, nullptr); }

void BounceLighting(BspNode* tree, BspNode* node, const LightingOptions& options) {
    if (options.reference) {
        ReferenceBounce(tree, node, options.stats);
        return;
    }
    if (!tree || !node) return;
    ShotPlan plan = PlanBounceShots(node);
    RunShots(tree, plan, options);
}

}  // namespace vexra

#include <utility>
#include <vector>

#include "base/progress_sink.h"
#include "radiosity/light_transfer.h"
#include "radiosity/lighting.h"

namespace vexra {

namespace {

enum class Side { On, Front, Behind };

Side SideOf(float distance) {
    if (distance >= PLANE_EPSILON) return Side::Front;
    if (distance <= -PLANE_EPSILON) return Side::Behind;
    return Side::On;
}

// ((I * A) / (r2 * PI_APPROX)) * A in double from the float inputs, rounded
// once. r2 = 0 gives an infinite or NaN factor, which ScaleColour turns
// into no light.
float TransferFactor(int32_t intensity, float area, float r2) {
    const double I = static_cast<double>(intensity);
    const double A = static_cast<double>(area);
    const double factor = ((I * A) / (static_cast<double>(r2) * static_cast<double>(PI_APPROX))) * A;
    return static_cast<float>(factor);
}

}  // namespace

bool LineOfSight(const BspNode* node, Vector3 a, Vector3 b) {
    // A missing child is not visible space.
    if (!node) return false;
    if (node->IsLeaf()) return node->reached;

    const Side sa = SideOf(Distance(node->plane, a));
    const Side sb = SideOf(Distance(node->plane, b));
    const BspNode* front = node->front.get();
    const BspNode* back = node->back.get();

    if (sa == Side::On && sb == Side::On) {
        // A segment inside the band is visible through either side.
        return LineOfSight(back, a, b) || LineOfSight(front, a, b);
    }
    if (sa != Side::Behind && sb != Side::Behind) return LineOfSight(front, a, b);
    if (sa != Side::Front && sb != Side::Front) return LineOfSight(back, a, b);

    // The endpoints lie on opposite sides: split once at the plane and stop
    // at the first blocked half.
    Vector3 m;
    IntersectSegment(node->plane, a, b, m);
    if (sa == Side::Front) return LineOfSight(back, b, m) && LineOfSight(front, m, a);
    return LineOfSight(back, a, m) && LineOfSight(front, m, b);
}

void ShootPatch(const BspNode* tree, const LightMap& sourceMap, const Patch& source, BspNode& leaf) {
    ShootPatchCounted(tree, sourceMap, source, leaf, nullptr);
}

void ShootPatchCounted(const BspNode* tree, const LightMap& sourceMap, const Patch& source, BspNode& leaf,
                       LightingStats* stats) {
    for (LightMap& target : leaf.lightMaps) {
        if (target.patches.empty()) continue;
        const Plane sourcePlane = Plane::FromPointNormal(source.position, sourceMap.normal);
        const Plane targetPlane = Plane::FromPointNormal(target.PatchAt(0, 0)->position, target.normal);
        // The source behind the receiving face lights none of its patches.
        if (Distance(targetPlane, source.position) < 0.0f) continue;

        for (int u = 0; u < LIGHTMAP_SIZE; ++u) {
            for (int v = 0; v < LIGHTMAP_SIZE; ++v) {
                Patch& receiver = *target.PatchAt(u, v);
                // Emitters keep their table light for the whole run.
                if (receiver.light.intensity != 0) continue;
                // Points on the source plane count as in front.
                if (Distance(sourcePlane, receiver.position) < 0.0f) continue;
                if (stats) ++stats->receiverPatches;
                if (stats) ++stats->lineOfSightTests;
                if (!LineOfSight(tree, source.position, receiver.position)) continue;

                const float r2 = LengthSquared(Subtract(receiver.position, source.position));
                LightValue received = source.light;
                received.ScaleColour(TransferFactor(source.light.intensity, source.area, r2));
                const LightValue before = receiver.light;
                receiver.light.AddColourSaturated(received);
                if (stats && (before.red != receiver.light.red || before.green != receiver.light.green ||
                              before.blue != receiver.light.blue)) {
                    ++stats->changingContributions;
                }
            }
        }
    }
}

namespace {

// Shoots every patch of an emitting face into the visible leaves. A face
// whose first patch does not emit sends nothing: all patches of a face carry
// the same intensity.
void ShootFace(const BspNode* tree, const LightMap& map, const std::vector<BspNode*>& visibleLeaves,
               LightingStats* stats) {
    for (int u = 0; u < LIGHTMAP_SIZE; ++u) {
        for (int v = 0; v < LIGHTMAP_SIZE; ++v) {
            const Patch& patch = *map.PatchAt(u, v);
            if (patch.light.intensity == 0) return;
            if (stats) ++stats->emittingPatches;
            for (BspNode* visible : visibleLeaves) ShootPatchCounted(tree, map, patch, *visible, stats);
        }
    }
}

void ReferenceDirect(BspNode* tree, BspNode* node, LightingStats* stats) {
    if (!node) return;
    ReferenceDirect(tree, node->front.get(), stats);
    ReferenceDirect(tree, node->back.get(), stats);
    // A present visible set always holds the leaf itself, so an empty list
    // is a leaf without a set: it sends nothing and does not step.
    if (!node->IsLeaf() || node->visibleLeaves.empty() || !node->reached) return;

    for (const LightMap& map : node->lightMaps) {
        if (!map.patches.empty()) ShootFace(tree, map, node->visibleLeaves, stats);
    }
    CurrentSink().Step();
}

bool SendsDirectLight(const BspNode& node) {
    return node.IsLeaf() && !node.visibleLeaves.empty() && node.reached;
}

// The shots of the stage in its order: leaves after their subtrees (front
// before back), faces in order, patches column by column up to the first
// one that does not emit.
ShotPlan PlanDirectShots(BspNode* node) {
    ShotPlan plan;
    // Children first: a node is taken once both its subtrees are done.
    std::vector<std::pair<BspNode*, bool>> pending;
    if (node) pending.emplace_back(node, false);
    while (!pending.empty()) {
        auto [current, expanded] = pending.back();
        pending.pop_back();
        if (!expanded) {
            pending.emplace_back(current, true);
            if (current->back) pending.emplace_back(current->back.get(), false);
            if (current->front) pending.emplace_back(current->front.get(), false);
            continue;
        }
        if (!SendsDirectLight(*current)) continue;

        ShotLeaf leaf;
        leaf.visibleLeaves = &current->visibleLeaves;
        leaf.firstFace = static_cast<uint32_t>(plan.faces.size());
        for (LightMap& map : current->lightMaps) {
            if (!HasPatchGrid(map)) continue;
            ShotFace face;
            face.map = &map;
            face.firstPatch = static_cast<uint32_t>(plan.patches.size());
            auto takeEmitters = [&] {
                for (int u = 0; u < LIGHTMAP_SIZE; ++u) {
                    for (int v = 0; v < LIGHTMAP_SIZE; ++v) {
                        const Patch& patch = *map.PatchAt(u, v);
                        if (patch.light.intensity == 0) return;
                        plan.patches.push_back({patch.position, patch.light, patch.area});
                        ++face.patchCount;
                    }
                }
            };
            takeEmitters();
            if (face.patchCount > 0) plan.faces.push_back(face);
        }
        leaf.endFace = static_cast<uint32_t>(plan.faces.size());
        plan.leaves.push_back(leaf);
    }
    return plan;
}

}  // namespace

void DirectLighting(BspNode* tree, BspNode* node) { ReferenceDirect(tree, node, nullptr); }

void DirectLighting(BspNode* tree, BspNode* node, const LightingOptions& options) {
    if (options.reference) {
        ReferenceDirect(tree, node, options.stats);
        return;
    }
    ShotPlan plan = PlanDirectShots(node);
    RunShots(tree, plan, options);
}

}  // namespace vexra

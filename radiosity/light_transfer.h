// The shared engine of the fast direct and bounce lighting: the stage's
// shots, listed in the order the tree walk makes them, are handed out to
// the receiving faces, and every receiving face takes its shots in that
// order on its own, so the faces can be lit in parallel.
#pragma once

#include <cstdint>
#include <vector>

#include "bsp/bsp_tree.h"
#include "radiosity/lighting.h"

namespace vexra {

// One patch that sends light: a copy taken before the stage starts (the
// senders' position, area and light do not change during a stage).
struct ShotPatch {
    Vector3 position;
    LightValue light;
    float area = 0.0f;
};

// A face that sends light from its patches into the faces of the visible
// leaves of its leaf.
struct ShotFace {
    LightMap* map = nullptr;  // its normal orients the shots
    uint32_t firstPatch = 0;        // in ShotPlan::patches, in shooting order
    uint32_t patchCount = 0;
};

// The leaves of one stage in walk order: each makes one progress step and
// shoots its faces [firstFace, endFace) into visibleLeaves, in list order.
struct ShotLeaf {
    const std::vector<BspNode*>* visibleLeaves = nullptr;
    uint32_t firstFace = 0;
    uint32_t endFace = 0;
};

struct ShotPlan {
    std::vector<ShotPatch> patches;
    std::vector<ShotFace> faces;
    std::vector<ShotLeaf> leaves;
    // The bounce: a face does not receive its own shot (its patches carry a
    // marker intensity during it) and has intensity 0 in all patches after.
    bool ownShotMarks = false;
};

// Runs the plan: the same light maps, byte for byte, as shooting every patch
// of the plan in order into every face of every listed visible leaf with
// ShootPatch, and one Step of the current sink per plan leaf, made on the
// calling thread.
void RunShots(const BspNode* tree, ShotPlan& plan, const LightingOptions& options);

// ShootPatch that adds its work to stats when given (the plain stages).
void ShootPatchCounted(const BspNode* tree, const LightMap& sourceMap, const Patch& source, BspNode& leaf,
                       LightingStats* stats);

// Whether a light map takes part in the fast stages: a full grid of patches.
// Maps with fewer patches are not addressable by (u, v) and take no part.
inline bool HasPatchGrid(const LightMap& map) {
    return map.patches.size() >= static_cast<size_t>(LIGHTMAP_PATCHES);
}

}  // namespace vexra

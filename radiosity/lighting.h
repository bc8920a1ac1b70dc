// Light maps, direct lighting and the single bounce.
#pragma once

#include "base/work_share.h"
#include "bsp/bsp_tree.h"
#include "bsp/light_map.h"
#include "radiosity/light_table.h"

namespace vexra {

// Denominator of the transfer factor: a little less than the float nearest pi.
inline constexpr float PI_APPROX = 3.14159f;
// 1/256: turns the channel sums of a light map into means.
inline constexpr float AVERAGE_FACTOR = 0.00390625f;
// Bounce intensity of a face average per unit of red + green + blue.
inline constexpr float BOUNCE_INTENSITY_FACTOR = 0.013f;
// Area of the temporary patch a face bounces its light from.
inline constexpr float BOUNCE_AREA = 20.0f;
// The cell the bounce patch sits in: half a patch before the grid centre.
inline constexpr int BOUNCE_SAMPLE_U = 7;
inline constexpr int BOUNCE_SAMPLE_V = 7;
// Temporary intensity of a bouncing face's own patches, so that it does not
// receive its own light.
inline constexpr int32_t BOUNCE_MARKER_INTENSITY = 1;

// Work counts of the lighting stages, for benchmarks.
struct LightingStats {
    uint64_t emittingPatches = 0;        // source patches shot (the bounce: faces)
    uint64_t receiverPatches = 0;        // receiving patches in front of a source whose
                                         // light was worked out
    uint64_t lineOfSightTests = 0;       // single tests made
    uint64_t changingContributions = 0;  // contributions that changed a channel
    uint64_t blockTests = 0;             // descents with a bundle of segments
    uint64_t blockDecidedTests = 0;      // single tests not made: a bundle decided them
    uint64_t blockSkippedFaces = 0;      // source groups (an emitting face, a bounce patch)
                                         // and receiving faces left out whole: a bundle
                                         // proved all their tests blocked
    uint64_t probeTests = 0;             // single tests between a bundle's corners made to
                                         // find it mixed before a descent (not asked for:
                                         // not in lineOfSightTests)
};

struct LightingOptions {
    int threads = 0;       // 0: every core
    bool pruning = true;   // skip work that provably changes no byte
    bool blocks = true;    // decide sight tests by bundles where that is proven
    bool packets = true;   // make the single tests of a shot together, in packets
    LightingStats* stats = nullptr;  // the stage's counts are added when given
    // The plain sequential stage, one shot after the other on the calling
    // thread: the yardstick of benchmarks and tests. threads and pruning are
    // then not used.
    bool reference = false;
    // The processes of a compile run on several machines; null: this one
    // alone. The light maps are the same either way.
    WorkShare* share = nullptr;
    // Whether every process needs the stage's light maps (the direct light,
    // which the bounce starts from), or only rank 0, which writes them.
    bool shareEverywhere = true;
};

// Light maps for every face of every reached leaf under node.
void BuildLightMaps(BspNode* node, const LightTable& table);
// (Re)builds the 256 patches of a face; emission may be null.
bool BuildPatches(LightMap& lightMap, const Polygon& face, const LightValue* emission);
FaceFrameResult FaceFrame(const Polygon& face);

// Direct light from every emitting patch into the faces of its leaf's
// visible leaves. tree is the root for line-of-sight tests. Without options:
// the plain sequential stage. With options: the receiving faces are lit in
// parallel, each taking its light in the sequential stage's order, which
// gives the same light maps for every thread count and with or without
// pruning. Progress steps are made on the calling thread only.
void DirectLighting(BspNode* tree, BspNode* node);
void DirectLighting(BspNode* tree, BspNode* node, const LightingOptions& options);
void ShootPatch(const BspNode* tree, const LightMap& sourceMap, const Patch& source, BspNode& leaf);
// Whether segment a..b runs only through reached leaves.
bool LineOfSight(const BspNode* node, Vector3 a, Vector3 b);

// Mean light of every light map under node.
void ComputeFaceAverages(BspNode* node);
// One bounce from every non-emitting face, from its sample patch (7, 7).
// The two forms as for DirectLighting.
void BounceLighting(BspNode* tree, BspNode* node);
void BounceLighting(BspNode* tree, BspNode* node, const LightingOptions& options);

}  // namespace vexra

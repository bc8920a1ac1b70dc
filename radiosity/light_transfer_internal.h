// What the files of the fast lighting share: a stage's prepared shots and
// receiving faces, the arithmetic of the pruning rules that the receiving
// loop runs inline, and the loop's entry. RunShots (light_transfer.cpp)
// sets a stage up and hands each receiving face to LightReceiver
// (light_transfer_receiver.cpp); the pruning rules are argued in
// light_transfer_pruning.cpp, and the bundles that decide sight tests are
// in light_transfer_blocks.h.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "radiosity/block_sight.h"
#include "radiosity/light_transfer.h"
#include "radiosity/sight_tree.h"

namespace vexra::light_transfer {

// The pruning rules' arithmetic (light_transfer_pruning.cpp)
// ----------------------------------------------------------

inline constexpr double PI_DOUBLE = static_cast<double>(PI_APPROX);

// Per channel k: bit k set when the contributions in channel k are never
// negative, bit 3 + k when they are always 0.
inline constexpr uint8_t ALL_SIGNS = 0x3f;

// The signs of the shots of a patch with this light, as ALL_SIGNS' bits.
uint8_t ShotSigns(const LightValue& light);

inline float Factor(double intensityArea, double area, float r2) {
    return static_cast<float>((intensityArea / (static_cast<double>(r2) * PI_DOUBLE)) * area);
}

// The smallest squared distance from which a patch's shots are 0 in every
// channel (rule 2), or NaN when there is none.
float ZeroDistance2(const ShotPatch& patch);

// A lower bound of the float r2 that the stage computes for any patch centre
// inside [low, high]: r2 = (dx * dx + dy * dy) + dz * dz with d = T - S.
//
// Proof: per axis, with S outside the box below it, T - S >= low - S >= 0,
// and a correctly rounded subtraction is monotone, so the float T - S is at
// least the float low - S; above the box likewise with S - high, by the
// symmetry of rounding. Squares of non-negative values and sums of
// non-negative values are monotone rounded operations too, so the same
// operations applied to the smaller operands give a smaller or equal float.
// No margin is needed: nothing is compared with a real-number distance.
inline float LowerDistance2(const Vector3& low, const Vector3& high, const Vector3& s) {
    auto axis = [](float lo, float hi, float c) {
        if (c < lo) return lo - c;
        if (c > hi) return c - hi;
        return 0.0f;
    };
    const float dx = axis(low.x, high.x, s.x);
    const float dy = axis(low.y, high.y, s.y);
    const float dz = axis(low.z, high.z, s.z);
    return dx * dx + dy * dy + dz * dz;
}

// Distance(plane, p), written out: ((p.x * nx + p.y * ny) + p.z * nz) + d.
inline float PlaneDistance(const Plane& plane, const Vector3& p) {
    return p.x * plane.normal.x + p.y * plane.normal.y + p.z * plane.normal.z + plane.d;
}

// Whether channel k of a receiving patch with this value is settled for the
// shots whose signs are given: at 255 with only non-negative shots left, or
// with only zero shots left (rule 3).
inline bool Settled(int32_t value, uint8_t signs, int k) {
    return (value == 255 && (signs & (1u << k)) != 0) || (signs & (1u << (3 + k))) != 0;
}

// The stage
// ---------

struct PreparedPatch {
    Vector3 position;
    int32_t channels[3];
    double wideChannels[3];  // the channels as doubles (exact)
    double intensityArea;  // I * A, the first product of the factor
    double area;
    float zeroDistance2;   // see ZeroDistance2; NaN: never
    Plane plane;           // the shooting plane through the patch
};

struct ReceiverFace {
    LightMap* map = nullptr;
    uint32_t leaf = 0;       // index of its receiving leaf
    uint32_t ownShot = 0;    // the plan face of its own shot; none: UINT32_MAX
    Plane plane;             // through patch (0, 0), the face's normal
    Vector3 low, high;       // box of its 256 patch centres
};

// The shots of one plan leaf into one receiving leaf.
struct Incoming {
    uint32_t firstFace;
    uint32_t endFace;
    uint32_t copies;  // entries of the receiving leaf in the visible list
};

inline constexpr uint32_t NO_SHOT = std::numeric_limits<uint32_t>::max();

struct Counts {
    uint64_t receiverPatches = 0;
    uint64_t lineOfSightTests = 0;
    uint64_t changingContributions = 0;
    uint64_t blockTests = 0;
    uint64_t blockDecidedTests = 0;
    uint64_t blockSkippedFaces = 0;
    uint64_t probeTests = 0;
};

struct Shared {
    const ShotPlan& plan;
    const SightTree& sight;
    const std::vector<PreparedPatch>& patches;
    const std::vector<uint8_t>& suffixSigns;  // per plan face: signs of it and all later ones
    bool pruning;
    const BlockLimits& blockLimits;  // usable: sight tests may be decided by blocks
    bool packets;                    // single tests made in packets
    int smallestPairs;               // bundles with fewer pairs do not descend
};

// The scratch space of one thread (light_transfer_blocks.h).
struct ThreadScratch;

// The receiving loop of one face (light_transfer_receiver.cpp).
void LightReceiver(const Shared& shared, const ReceiverFace& receiver, const Incoming* incoming,
                   const Incoming* incomingEnd, ThreadScratch& scratch, Counts& counts);

}  // namespace vexra::light_transfer

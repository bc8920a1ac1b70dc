// Patches and light maps: a fixed 16 x 16 grid of patches over every face of
// a reached leaf.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/vector.h"
#include "mapinput/light_value.h"

namespace vexra {

inline constexpr int LIGHTMAP_SIZE = 16;
inline constexpr int LIGHTMAP_PATCHES = LIGHTMAP_SIZE * LIGHTMAP_SIZE;

struct Patch {
    float area = 0.0f;
    Vector3 position;  // centre, in the face's plane
    LightValue light;
};

struct LightMap {
    Vector3 normal;                // unit normal of the face
    std::vector<Patch> patches;    // row by row: patch (u, v) at v * 16 + u
    LightValue average;            // set by the bounce stage

    int32_t PatchCount() const { return static_cast<int32_t>(patches.size()); }
    // Null when there are no patches or v * 16 + u is outside 0..count-1
    // (only the combined index is tested).
    Patch* PatchAt(int u, int v);
    const Patch* PatchAt(int u, int v) const;
    void Release();
};

struct FaceFrameResult {
    Vector3 N;
    Vector3 Ustep;
    Vector3 Vstep;
    Vector3 origin;
};

}  // namespace vexra

// A software renderer of compiled maps: draws the written faces with their
// light maps, as any reader of the file would, from nothing but the file's
// records. Every light map is laid on its face through the frame that the
// face's vertices in file order give (the lighting stage's FaceFrame: normal
// from the first three vertices, U from the second vertex to the first,
// V = U x N, the bounding rectangle's corner as origin), so texel (u, v)
// covers the cell of patch (u, v).
//
// Everything here works in the file's own frame (the loader's: y is up);
// front ends convert map file coordinates first. Single-threaded and free of
// any clock or random source, so the same map and settings give the same
// pixels on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "geometry/vector.h"
#include "output/compiled_map_reader.h"
#include "output/png_writer.h"

namespace vexra {

enum class Shading {
    Lit,            // each texture's flat colour times its light map
    LightMapsOnly,  // white surfaces lit by the light maps
    Unlit,          // texture colours without the light maps
};

struct Camera {
    Vector3 position;
    Vector3 lookAt;               // must differ from position
    float fieldOfView = 90.0f;    // horizontal, in degrees, 1 to 170
};

struct RenderSettings {
    int32_t width = 800;
    int32_t height = 600;
    Camera camera;
    Shading shading = Shading::Lit;
    bool nearestTexels = false;   // each texel as a flat cell instead of blended
};

// The colour of pixels that show no face.
inline constexpr uint8_t RENDER_BACKGROUND[3] = {24, 26, 34};

// Draws the faces that turn their front (the side their normal points to)
// towards the camera, nearest first, with a depth buffer. A face whose first
// three vertices give no plane is skipped. The map must be valid (as
// ReadCompiledMap leaves it).
RgbImage RenderCompiledMap(const CompiledMap& map, const RenderSettings& settings);

// Every light map as a 16 x 16 tile, texel (u, v) at column u and row v of
// its tile, each texel LIGHTMAP_ATLAS_SCALE pixels square, tiles in face
// order row by row, ceil(sqrt(F)) to a row, LIGHTMAP_ATLAS_GAP pixels of
// background around each. An empty image for a map without faces.
inline constexpr int32_t LIGHTMAP_ATLAS_SCALE = 2;
inline constexpr int32_t LIGHTMAP_ATLAS_GAP = 2;
RgbImage RenderLightMapAtlas(const CompiledMap& map);

// How far a ray from `from` along `direction` (any length) goes before it
// meets a face, either side; empty when it meets none.
std::optional<float> FreeDistance(const CompiledMap& map, Vector3 from, Vector3 direction);

// The level's longest open direction seen from a point: of the
// OPEN_DIRECTION_PROBES level directions (y = 0), evenly spaced from +x, the
// one whose FreeDistance is longest; the first of equals. A probe that meets
// no face runs off into the void and does not count. Empty when no probe
// meets a face (the point is outside everything).
inline constexpr int OPEN_DIRECTION_PROBES = 16;
std::optional<Vector3> LongestOpenDirection(const CompiledMap& map, Vector3 from);

// The default camera at a point: looking along the longest open direction,
// or, from outside everything, towards the centre of the faces' box (along
// +x when the point is that centre or the map has no face).
Camera DefaultCamera(const CompiledMap& map, Vector3 position);

}  // namespace vexra

// `vexra render FILE.vxm -o view.png`: a picture of a compiled map with its
// light maps, and with --atlas every light map side by side.
//
// Positions on the command line are map file coordinates (x y z with z up,
// as the level editor shows them); the compiled map stores the loader's
// frame, so the second and third numbers are swapped on the way in, as the
// map loader does.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "geometry/vector.h"
#include "output/renderer.h"

namespace vexra {

struct RenderOptions {
    std::string output;               // the view; empty: no view
    std::string atlas;                // every light map as a tile grid; empty: none
    std::optional<Vector3> camera;    // map file coordinates
    std::optional<Vector3> lookAt;    // map file coordinates
    std::string startEntity;          // camera at this entity's "origin"; "auto": the player's start
    std::string mapPath;              // the map that holds it; empty: FILE with .map
    float fieldOfView = 90.0f;
    int32_t width = 800;
    int32_t height = 600;
    Shading shading = Shading::Lit;
    bool nearestTexels = false;
};

inline constexpr int RENDER_EXIT_OK = 0;
inline constexpr int RENDER_EXIT_FAILED = 1;  // unreadable map, bad camera, picture not written
inline constexpr int32_t RENDER_MAX_SIZE = 16384;

// The loader's frame from map file coordinates and back: the second and
// third numbers swap places (the swap is its own inverse).
inline Vector3 SwapMapAxes(Vector3 point) { return Vector3(point.x, point.z, point.y); }

// "WIDTHxHEIGHT", each 1 to RENDER_MAX_SIZE.
bool ParseImageSize(const std::string& text, int32_t& width, int32_t& height);

// The camera the options ask for, in the loader's frame: the given position
// (else the start entity's origin, else the origin), looking at the given
// point (else along the longest open direction from there). False, with a
// reason, when the start entity cannot be found or the camera would look
// at its own position.
bool ResolveCamera(const CompiledMap& map, const std::string& vxmPath, const RenderOptions& options,
                   Camera& camera, std::string& error);

// The whole subcommand; returns the process exit status. Errors go to err
// as "vexra render: PATH: <what>".
int RunRenderCommand(const std::string& path, const RenderOptions& options, std::ostream& out,
                     std::ostream& err);

}  // namespace vexra

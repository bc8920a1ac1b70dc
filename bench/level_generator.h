// Deterministic generator of sealed test levels: a grid of rooms joined by
// doorways, with optional pillars, ramps, rotated textures and ceiling
// lights. Room (0, 0) is centred on the origin, whose open air the flood
// starts from. The same settings always give the same text.
#pragma once

#include <cstdint>
#include <string>

namespace vexra::bench {

struct LevelSettings {
    int rows = 2;             // rooms along y
    int columns = 2;          // rooms along x
    int roomSize = 256;       // interior width of a room
    int roomHeight = 128;
    bool pillars = true;      // a pillar in every room but the first
    bool slopes = true;       // a ramp in every room but the first
    bool rotations = false;   // some pillar sides with rotated texture axes
    bool lights = true;       // a glowing ceiling fixture in every room
    uint64_t seed = 1;        // doorway, pillar and ramp placement
};

struct GeneratedLevel {
    std::string map;  // the map text
    std::string rad;  // the light table text
    int brushes = 0;
    int sides = 0;
};

GeneratedLevel GenerateLevel(const LevelSettings& settings);

}  // namespace vexra::bench

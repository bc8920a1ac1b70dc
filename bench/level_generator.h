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

// `count` separate boxes scattered over 8192 x 8192 x 2048 units, each 16
// to 128 units along every axis, corners on a 16-unit grid (so that many
// boxes share planes): a tree of many leaves cut by few planes, with no
// room around it. No light table.
GeneratedLevel GenerateScatteredBoxes(int count, uint64_t seed);

}  // namespace vexra::bench

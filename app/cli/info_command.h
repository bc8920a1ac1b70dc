// `vexra info FILE.vxm`: what a compiled map holds, for level designers and
// scripts, and a validity check of the file.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "output/compiled_map_reader.h"

namespace vexra {

// Every run checks every invariant of the file.
struct InfoOptions {
    bool json = false;  // one JSON object in place of the text summary
};

inline constexpr int INFO_EXIT_OK = 0;
inline constexpr int INFO_EXIT_INVALID = 1;  // unreadable, malformed or breaking an invariant

// The figures `vexra info` prints.
struct CompiledMapSummary {
    int64_t fileBytes = 0;
    int32_t vertexCount = 0;
    int32_t unusedVertices = 0;  // referenced by no face (the origin, unreached leaves)
    int32_t texInfoCount = 0;
    int32_t faceCount = 0;
    int32_t leafCount = 0;
    int32_t nodeCount = 0;
    int32_t treeDepth = 0;  // records on the longest root-to-leaf path; 0 for no leaf

    struct TextureUse {
        std::string name;
        int32_t faces = 0;
    };
    std::vector<TextureUse> textures;  // in slot order

    int32_t minFaceVertices = 0;
    int32_t maxFaceVertices = 0;
    int32_t minFacesPerLeaf = 0;
    int32_t maxFacesPerLeaf = 0;

    int32_t rowBytes = 0;
    int64_t visiblePairs = 0;        // set bits over all rows
    int32_t leavesWithoutSet = 0;    // all-zero rows
    int32_t minVisible = 0;          // over leaves with a set
    int32_t maxVisible = 0;

    int64_t texels = 0;
    int64_t blackTexels = 0;          // (0, 0, 0)
    int64_t markerTexels = 0;         // (255, 0, 0)
    int32_t blackFaces = 0;           // faces whose every texel is black
    int32_t markerFaces = 0;          // faces whose every texel is the marker (no patches)
    int32_t maxChannel = 0;           // brightest channel byte of any texel
    double meanBrightness = 0.0;      // mean of (r + g + b) / 3 over all texels

    // Share of leaf pairs (row leaf, seen leaf) that are visible, 0..1.
    double VisibleDensity() const;
};

// Works on any parsed map, valid or not: indexes out of range are skipped.
CompiledMapSummary SummarizeCompiledMap(const CompiledMap& map, int64_t fileBytes);

void PrintSummaryText(const std::string& path, const CompiledMapSummary& summary, std::ostream& out);
// `violation`: the JSON object of the first broken invariant, empty when
// the file is valid.
void PrintSummaryJson(const std::string& path, const CompiledMapSummary& summary, const std::string& violation,
                      std::ostream& out);

// The whole subcommand; returns the process exit status. Errors go to err
// as "vexra info: PATH: <where>: <what>". A file that breaks an invariant
// is summarised as far as it can be, then the violation is said, and the
// status is INFO_EXIT_INVALID.
int RunInfoCommand(const std::string& path, const InfoOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vexra

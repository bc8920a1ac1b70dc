// Reading a compiled map file back into plain records, with a check of every
// invariant the format implies. Used by tests and by `vexra info`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry/vector.h"
#include "mapinput/map_data.h"
#include "output/compiled_map.h"

namespace vexra {

struct LumpEntry {
    int32_t offset = 0;
    int32_t length = 0;
};

struct CompiledFace {
    int32_t texInfoIndex = 0;
    int32_t textureIndex = 0;
    std::vector<int32_t> vertexIndices;  // winding order
};

struct CompiledLeaf {
    int32_t firstFace = 0;
    int32_t faceCount = 0;
    int32_t parent = 0;  // interior node number, -1 for a root leaf
    Plane plane;         // always zero
};

struct CompiledNode {
    Plane plane;
    int32_t frontRef = 0;  // k > 0: node k; -k: leaf k; 0: nothing written there
    int32_t backRef = 0;
    int32_t parent = 0;  // node number, -1 for the root
};

// A compiled map file as plain records. Record i of leaves is leaf i + 1, of
// nodes node i + 1.
struct CompiledMap {
    std::array<LumpEntry, LUMP_COUNT> directory{};
    std::vector<Vector3> vertices;
    std::vector<TexInfo> texInfos;
    std::vector<std::string> textures;  // each name up to its terminating zero
    std::vector<CompiledFace> faces;
    std::vector<CompiledLeaf> leaves;
    std::vector<CompiledNode> nodes;
    int32_t rowBytes = 0;             // (L + 7) / 8
    std::vector<uint8_t> visibility;  // L rows of rowBytes
    std::vector<uint8_t> lightMaps;   // 768 bytes per face

    int32_t LeafCount() const { return static_cast<int32_t>(leaves.size()); }
    int32_t NodeCount() const { return static_cast<int32_t>(nodes.size()); }
    int32_t FaceCount() const { return static_cast<int32_t>(faces.size()); }
    // Whether leaf k's bit is set in the row of leaf m (both 1..L).
    bool Sees(int32_t m, int32_t k) const;
    // Red, green, blue of texel (u, v) of face f.
    const uint8_t* Texel(int32_t face, int u, int v) const;
};

// One violation of the format: where it is and what is wrong.
struct FormatError {
    int lump = -1;         // LUMP_*; -1 for the file and its header
    int64_t record = -1;   // record (row, slot, block) within the lump; -1: the lump as a whole
    std::string message;

    // "Faces lump, record 3: vertex index 12 is out of range (9 vertices)".
    std::string Describe() const;
};

// Splits the bytes into records: magic, directory arithmetic, lump lengths,
// face records that can be walked, texture slots with their zero, and lump
// sizes that agree with the counts. Every length is checked against the
// bytes before it is used, so truncated or hostile input yields an error.
std::optional<FormatError> ParseCompiledMap(std::span<const uint8_t> bytes, CompiledMap& map);

// The invariants between records of a parsed map: indexes in range, the
// vertex order, leaf face ranges, node references, parents and numbering
// order, and the visibility bits. Returns the first violation found.
std::optional<FormatError> CheckCompiledMap(const CompiledMap& map);

// ParseCompiledMap, then CheckCompiledMap.
std::optional<FormatError> ReadCompiledMap(std::span<const uint8_t> bytes, CompiledMap& map);

// Reads a whole file; an error for a file that cannot be read or that is
// larger than any compiled map can be.
std::optional<FormatError> LoadCompiledMapBytes(const std::string& path, std::vector<uint8_t>& bytes);

}  // namespace vexra

// The compiled map file: a 68-byte header of eight lump entries and the eight
// lumps, little-endian, with no padding.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bsp/bsp_tree.h"
#include "geometry/vector.h"
#include "mapinput/map_data.h"

namespace vexra {

inline constexpr int32_t HEADER_SIZE = 68;
inline constexpr int LUMP_COUNT = 8;
inline constexpr char COMPILED_MAP_MAGIC[4] = {'V', 'X', 'P', 'J'};

// Lumps in file order.
enum Lump : int {
    LUMP_VERTICES = 0,
    LUMP_TEXINFOS = 1,
    LUMP_TEXTURES = 2,
    LUMP_FACES = 3,
    LUMP_LEAVES = 4,
    LUMP_NODES = 5,
    LUMP_VISIBILITY = 6,
    LUMP_LIGHTMAPS = 7,
};

// "Vertices", "TexInfos", ... for messages; "header" for anything else.
const char* LumpName(int lump);

inline constexpr int32_t VERTEX_RECORD_SIZE = 12;
inline constexpr int32_t TEXINFO_RECORD_SIZE = 44;
inline constexpr int32_t TEXTURE_SLOT_SIZE = 32;
inline constexpr int32_t FACE_RECORD_HEADER_SIZE = 12;  // plus 4 bytes per vertex
inline constexpr int32_t LEAF_RECORD_SIZE = 28;
inline constexpr int32_t NODE_RECORD_SIZE = 28;
inline constexpr int32_t TEXEL_SIZE = 3;
inline constexpr int32_t LIGHTMAP_BLOCK_SIZE = 16 * 16 * TEXEL_SIZE;  // 768
// The texel colour of a face whose light map has no patches.
inline constexpr uint8_t MARKER_RED[3] = {255, 0, 0};

// Bytes of one visibility row for L leaves.
inline constexpr int32_t VisibilityRowBytes(int32_t leafCount) { return (leafCount + 7) / 8; }

enum class WriteResult {
    Written,
    CannotCreate,  // "Unable to create output file."
    WriteFailed,   // "Unable to write output file."
};

// Orders vertex positions as the vertex lump lists them: descending x, then
// y, then z, compared as floats, so 0 and -0 are the same position. A NaN
// component counts as equal to NaN and greater than every number, so the
// ordering stays a strict weak order for any input; the reader checks the
// lump with this same order.
struct VertexOrder {
    bool operator()(const Vector3& a, const Vector3& b) const;
};

// The distinct face-vertex positions of a tree: the search tree that the
// positions build in the order they are first met, where a position that is
// neither smaller nor greater than an entry (x, then y, then z) is that
// entry. Its entries in order are the map's; `firstMet` keeps the order they
// came in, which gives the tree its shape. Faces carry positions that are
// not numbers when a brush side's three points are equal (its plane is
// NaN): such a position compares neither smaller nor greater than what it
// meets, so its search stops at an entry (or, at an empty place, at the
// last entry it met) and it takes that entry's number. No record is made for
// it and no NaN reaches the lump.
struct VertexTable {
    std::map<Vector3, int32_t, VertexOrder> entries;  // value: the vertex number once numbered
    std::vector<Vector3> firstMet;
    std::vector<Vector3> notNumbers;  // positions with a NaN component, as met
    // Their numbers by the bits of their components, once numbered.
    std::map<std::array<uint32_t, 3>, int32_t> notNumberEntries;
};

// Adds the position unless an equal one is present.
void InsertVertex(VertexTable& table, Vector3 position);
// Numbers the entries 0, 1, ... in lump order and returns the count V; a
// position with a NaN component gets the number of the entry where its
// search stops.
int32_t NumberVertices(VertexTable& table);
// The number of the equal position (for a position with a NaN component, of
// the entry its search stops at); -1 when there is none.
int32_t FindVertex(const VertexTable& table, Vector3 position);

struct TreeCounts {
    int32_t leafCount = 0;  // L: written leaves (reached, with faces)
    int32_t nodeCount = 0;  // N: interior nodes
};

// Fills number, frontRef, backRef and parentNumber of every record: written
// leaves 1..L in in-order, interior nodes 1..N in pre-order, unreached
// leaves 0.
TreeCounts NumberLeavesAndNodes(BspNode* root);

// The whole file in memory: the header and the eight lumps.
struct CompiledMapImage {
    std::array<uint8_t, HEADER_SIZE> header{};
    std::array<std::vector<uint8_t>, LUMP_COUNT> lumps;

    // Header and lumps back to back, as the file holds them.
    std::vector<uint8_t> Bytes() const;
};

// Numbers the tree and builds the header and the lumps. False when the file
// would not fit the format's 32-bit offsets and lengths.
bool BuildCompiledMap(BspNode* root, const MapData& map, CompiledMapImage& image);

// Writes the image at path. A regular file (or a new one) is written to a
// temporary file in the same folder and renamed over the path only once
// every byte is written, flushed and closed, so a failure leaves any
// previous file intact and no partial file behind. A path that exists and
// is not a regular file (a device, a pipe) is written directly. On a
// failure, `reason` (when given) receives the system's reason.
WriteResult WriteCompiledMapFile(const std::string& path, const CompiledMapImage& image,
                                 std::string* reason = nullptr);

// Numbers the tree, builds the lumps and writes the file at the current
// sink's OutputPath. A failure adds the stage line "Unable to create output
// file." (the path cannot be created) or "Unable to write output file." (a
// failed or short write, or a map too large for the format), then a line
// with the path and the reason.
WriteResult WriteCompiledMap(BspNode* root, MapData& map);

}  // namespace vexra

// The compiled map file: a 68-byte header of eight lump entries and the eight
// lumps, little-endian, with no padding.
#pragma once

#include <cstdint>
#include <string>

#include "bsp/bsp_tree.h"
#include "mapinput/map_data.h"

namespace vexra {

inline constexpr int32_t HEADER_SIZE = 68;
inline constexpr int LUMP_COUNT = 8;

enum class WriteResult {
    Written,
    CannotCreate,  // "Unable to create output file."
    WriteFailed,   // "Unable to write output file."
};

// Numbers the tree, builds the lumps and writes the file at the current
// sink's OutputPath.
WriteResult WriteCompiledMap(BspNode* root, MapData& map);

}  // namespace vexra

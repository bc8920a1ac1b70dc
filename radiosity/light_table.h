// The light table: which textures emit light, in which colour and how much.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "mapinput/map_data.h"
#include "mapinput/light_value.h"

namespace vexra {

// Texture index -> light, for the textures whose intensity is not 0.
using LightTable = std::map<int32_t, LightValue>;

// Reads the records (name red green blue intensity) of the file into the
// texture entries (the last record for a name wins) and returns the table of
// emitting textures. A missing or unreadable file gives an empty table.
LightTable LoadLightTable(TextureTable& textures, const std::string& path);
// The light of a texture index, or null.
const LightValue* FindLight(const LightTable& table, int32_t textureIndex);
void FreeLightTable(LightTable& table);

}  // namespace vexra

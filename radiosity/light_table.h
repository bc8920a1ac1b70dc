// The light table: which textures emit light, in which colour and how much.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mapinput/map_data.h"
#include "mapinput/light_value.h"

namespace vexra {

// Texture index -> light, for the textures whose intensity is not 0.
using LightTable = std::map<int32_t, LightValue>;

// Reads the records (name red green blue intensity) of the file into the
// texture entries (the last record for a name wins) and returns the table of
// emitting textures. A missing or unreadable file gives an empty table. "//"
// starts a comment that runs to the end of its line. When `problems` is
// given, it receives a line for every number field that is not a number and
// for a record cut short by the end of the file, each with its line number;
// the records are read as they stand all the same.
LightTable LoadLightTable(TextureTable& textures, const std::string& path,
                          std::vector<std::string>* problems = nullptr);
// The texture entry of that name (compared exactly, as the table's records
// are), or null.
TextureEntry* FindTextureEntry(TextureTable& textures, const char* name);
// The light of a texture index, or null.
const LightValue* FindLight(const LightTable& table, int32_t textureIndex);
void FreeLightTable(LightTable& table);

}  // namespace vexra

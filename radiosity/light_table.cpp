#include "radiosity/light_table.h"

#include <cstring>
#include <vector>

#include "mapinput/tokenizer.h"

namespace vexra {

namespace {

// The table's own order: names compared as unsigned bytes up to the
// terminating zero (strcmp compares as unsigned char), greater names in
// firstChild, smaller in secondChild.
TextureEntry* FindTexture(TextureTable& textures, const char* name) {
    int32_t at = textures.Empty() ? NO_ENTRY : 0;
    while (at != NO_ENTRY) {
        TextureEntry& entry = textures.entries[static_cast<size_t>(at)];
        const int order = std::strcmp(entry.name.c_str(), name);
        if (order == 0) return &entry;
        at = order < 0 ? entry.firstChild : entry.secondChild;
    }
    return nullptr;
}

// One record: name red green blue intensity. False when the input ran out
// before the record was complete; such a record is not applied.
bool ReadRecord(TokenReader& reader, TokenString& name, LightValue& light) {
    if (!reader.NextToken(name)) return false;
    TokenString numbers[4];
    for (TokenString& number : numbers) {
        if (!reader.NextToken(number)) return false;
    }
    light = LightValue{};
    light.red = numbers[0].ToInt();
    light.green = numbers[1].ToInt();
    light.blue = numbers[2].ToInt();
    light.intensity = numbers[3].ToInt();
    return true;
}

}  // namespace

LightTable LoadLightTable(TextureTable& textures, const std::string& path) {
    TokenReader reader;
    // A file that cannot be opened leaves the reader exhausted: no record.
    reader.Open(path);
    // White space after the last record keeps AtEnd false; the failing read
    // of the next record is what ends the loop.
    while (!reader.AtEnd()) {
        TokenString name;
        LightValue light;
        if (!ReadRecord(reader, name, light)) break;
        // Several records for one texture: the last one wins.
        if (TextureEntry* entry = FindTexture(textures, name.Text())) entry->light = light;
    }
    reader.Close();

    // Pre-order over the texture tree, the order in which the textures are
    // numbered. Inserting without overwriting keeps the first entry of a key,
    // which is the one a lookup in the search tree of insertions would find.
    LightTable table;
    std::vector<int32_t> pending;
    if (!textures.Empty()) pending.push_back(0);
    while (!pending.empty()) {
        const TextureEntry& entry = textures.entries[static_cast<size_t>(pending.back())];
        pending.pop_back();
        if (entry.light.intensity != 0) table.emplace(entry.index, entry.light);
        // Smaller names are visited after the whole greater subtree.
        if (entry.secondChild != NO_ENTRY) pending.push_back(entry.secondChild);
        if (entry.firstChild != NO_ENTRY) pending.push_back(entry.firstChild);
    }
    return table;
}

const LightValue* FindLight(const LightTable& table, int32_t textureIndex) {
    const auto found = table.find(textureIndex);
    return found == table.end() ? nullptr : &found->second;
}

void FreeLightTable(LightTable& table) { table.clear(); }

}  // namespace vexra

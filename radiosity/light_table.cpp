#include "radiosity/light_table.h"

#include <cstring>
#include <string_view>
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

// The table's tokens without its comments: "//" and the rest of its line
// are skipped, also where the two characters close a word ("60//warm").
class TableTokens {
public:
    explicit TableTokens(TokenReader& reader) : m_reader(reader) {}

    bool Next(TokenString& out) {
        for (;;) {
            if (!m_reader.NextToken(out)) return false;
            const int32_t line = m_reader.TokenLine();
            if (line == m_commentLine) continue;
            const std::string& text = out.Str();
            if (text.empty() || text.front() == '"') return true;
            const size_t comment = text.find("//");
            if (comment == std::string::npos) return true;
            m_commentLine = line;
            if (comment == 0) continue;
            out.Assign(std::string_view(text).substr(0, comment));
            return true;
        }
    }

    int32_t Line() const { return m_reader.TokenLine(); }

private:
    TokenReader& m_reader;
    int32_t m_commentLine = 0;
};

// A light value as the table writes it: an optional sign and digits, with
// a fraction allowed (it is cut off).
bool IsNumber(const std::string& text) {
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
    return at == text.size();
}

constexpr const char* FIELD_NAMES[4] = {"red", "green", "blue", "intensity"};

// One record: name red green blue intensity. False when the input ran out
// before the record was complete; such a record is not applied.
bool ReadRecord(TableTokens& tokens, TokenString& name, LightValue& light, const std::string& path,
                std::vector<std::string>* problems) {
    if (!tokens.Next(name)) return false;
    const int32_t line = tokens.Line();
    auto where = [&](int32_t at) { return "Warning: light table " + path + ", line " + std::to_string(at) + ": "; };
    TokenString numbers[4];
    for (int i = 0; i < 4; ++i) {
        if (!tokens.Next(numbers[i])) {
            if (problems)
                problems->push_back(where(line) + "the record of " + name.Str() + " ends with the file after " +
                                    std::to_string(i) + " of its 4 numbers (red green blue intensity); it is not "
                                    "applied.");
            return false;
        }
        if (problems && !IsNumber(numbers[i].Str()))
            problems->push_back(where(tokens.Line()) + "the " + FIELD_NAMES[i] + " of " + name.Str() + " is \"" +
                                numbers[i].Str() + "\", not a number; it reads as " +
                                std::to_string(numbers[i].ToInt()) +
                                ". A record is a name and four numbers: red green blue intensity.");
    }
    light = LightValue{};
    light.red = numbers[0].ToInt();
    light.green = numbers[1].ToInt();
    light.blue = numbers[2].ToInt();
    light.intensity = numbers[3].ToInt();
    return true;
}

}  // namespace

LightTable LoadLightTable(TextureTable& textures, const std::string& path, std::vector<std::string>* problems) {
    TokenReader reader;
    // A file that cannot be opened leaves the reader exhausted: no record.
    reader.Open(path);
    TableTokens tokens(reader);
    // White space after the last record keeps AtEnd false; the failing read
    // of the next record is what ends the loop.
    while (!reader.AtEnd()) {
        TokenString name;
        LightValue light;
        if (!ReadRecord(tokens, name, light, path, problems)) break;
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

TextureEntry* FindTextureEntry(TextureTable& textures, const char* name) { return FindTexture(textures, name); }

const LightValue* FindLight(const LightTable& table, int32_t textureIndex) {
    const auto found = table.find(textureIndex);
    return found == table.end() ? nullptr : &found->second;
}

void FreeLightTable(LightTable& table) { table.clear(); }

}  // namespace vexra

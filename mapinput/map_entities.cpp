/*
 * Scans a map file into a flat list of entities and finds start points in that list. A depth of 0,
 * 1 or 2 tells whether a token stands between entities, in an entity or in a brush, and key/value
 * pairs are kept only at depth 1. Origins stay text until a lookup parses them into the loader's
 * frame. Lookups by one class and by the automatic order share the same origin search, so both
 * pass over entities without a usable origin.
 */
#include "mapinput/map_entities.h"

#include <charconv>

#include "mapinput/tokenizer.h"

namespace vexra {

namespace {

// The text between the quotes of a quoted token; the token itself otherwise.
std::string_view Unquoted(const std::string& token) {
    // The view points into the token's own text, so it must be copied before the next read reuses
    // the token.
    std::string_view text(token);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

std::optional<std::string_view> MapEntity::Value(std::string_view key) const {
    for (const auto& [name, value] : keys)
        if (name == key) return std::string_view(value);
    return std::nullopt;
}

std::vector<MapEntity> ReadMapEntities(const std::string& path) {
    std::vector<MapEntity> entities;
    TokenReader reader;
    if (!reader.Open(path)) return entities;
    TokenString token;
    TokenString value;
    // 0: between entities, 1: in an entity's body, 2: in a brush.
    int depth = 0;
    while (reader.NextToken(token)) {
        if (depth == 2) {
            if (token.Matches("}")) depth = 1;
        } else if (depth == 0) {
            if (token.Matches("{")) {
                depth = 1;
                entities.emplace_back().line = reader.TokenLine();
            }
        } else if (token.Matches("{")) {
            depth = 2;
            ++entities.back().brushes;
        } else if (token.Matches("}")) {
            depth = 0;
        } else if (!token.Str().empty() && token.Str().front() == '"' && reader.NextToken(value)) {
            // The value was read in the condition above, so its text is not tested as a key; a key
            // at the very end of the input is dropped.
            MapEntity& entity = entities.back();
            entity.keys.emplace_back(std::string(Unquoted(token.Str())), std::string(Unquoted(value.Str())));
            if (entity.keys.back().first == "classname" && entity.className.empty())
                entity.className = entity.keys.back().second;
        }
    }
    return entities;
}

std::optional<Vector3> ParseMapPoint(std::string_view text) {
    float numbers[3];
    int count = 0;
    size_t at = 0;
    while (true) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at == text.size()) break;
        // A fourth number is refused before it could be written past the array.
        if (count == 3) return std::nullopt;
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        double number = 0.0;
        const auto [stop, error] = std::from_chars(text.data() + at, text.data() + end, number);
        // The whole word must be a number: "12a" stops at the "a" and fails, as does "+5", since
        // from_chars takes no plus sign.
        if (error != std::errc() || stop != text.data() + end) return std::nullopt;
        numbers[count++] = static_cast<float>(number);
        at = end;
    }
    if (count != 3) return std::nullopt;
    return Vector3(numbers[0], numbers[2], numbers[1]);
}

std::optional<Vector3> FindEntityOrigin(const std::vector<MapEntity>& entities, const std::string& className) {
    for (const MapEntity& entity : entities) {
        if (entity.className != className) continue;
        // The last "origin" key of an entity counts, as an editor reads it.
        std::optional<Vector3> origin;
        // A malformed later "origin" clears an earlier good one, and the search then moves on to
        // the next entity of the class.
        for (const auto& [key, text] : entity.keys)
            if (key == "origin") origin = ParseMapPoint(text);
        if (origin) return origin;
    }
    return std::nullopt;
}

std::string PlayerStartClassList() {
    std::string list;
    for (const std::string_view className : PLAYER_START_CLASSES) {
        if (!list.empty()) list += ", ";
        list += className;
    }
    return list;
}

std::optional<StartEntity> FindStartEntity(const std::vector<MapEntity>& entities, std::string_view className) {
    if (className != AUTO_START_CLASS) {
        const std::optional<Vector3> origin = FindEntityOrigin(entities, std::string(className));
        if (!origin) return std::nullopt;
        return StartEntity{std::string(className), *origin};
    }
    // No candidate equals AUTO_START_CLASS, so the recursion goes one level deep.
    for (const std::string_view candidate : PLAYER_START_CLASSES) {
        if (std::optional<StartEntity> start = FindStartEntity(entities, candidate)) return start;
    }
    return std::nullopt;
}

std::optional<Vector3> FindEntityOrigin(const std::string& path, const std::string& className) {
    return FindEntityOrigin(ReadMapEntities(path), className);
}

}  // namespace vexra

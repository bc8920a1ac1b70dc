// The entities of a map file as a level editor wrote them: class, keys and
// how many brushes each holds. A scan of its own, apart from the loader,
// which reads only brushes: start points, lights and the load summary read
// the entities from here.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geometry/vector.h"

namespace vexra {

struct MapEntity {
    std::string className;  // the "classname" value, without quotes; empty when none
    // Every key and value in file order, without their quotes.
    std::vector<std::pair<std::string, std::string>> keys;
    int32_t brushes = 0;  // brushes in the entity's body
    int32_t line = 0;     // the line of its opening brace

    // The value of the first key of that name (compared exactly).
    std::optional<std::string_view> Value(std::string_view key) const;
};

// Every entity of the file, in file order; empty when it cannot be opened.
// Brushes do not nest, so inside a brush only its closing brace counts (a
// texture name such as {GRATE gives a brace there). A file that ends inside
// an entity still gives that entity.
std::vector<MapEntity> ReadMapEntities(const std::string& path);

// Three numbers separated by blanks ("x y z" as the editor shows them),
// each converted in double and rounded once to float, in the loader's frame:
// the second and third swapped, as for brush points. Empty unless exactly
// three numbers.
std::optional<Vector3> ParseMapPoint(std::string_view text);

// The "origin" of the first entity of the class (compared exactly) that has
// one of three numbers, in the loader's frame. Empty when the file cannot be
// opened or no such entity exists.
std::optional<Vector3> FindEntityOrigin(const std::string& path, const std::string& className);
std::optional<Vector3> FindEntityOrigin(const std::vector<MapEntity>& entities, const std::string& className);

// The start class that stands for "the player's start, whichever the map
// has" (--start-entity auto).
inline constexpr std::string_view AUTO_START_CLASS = "auto";

// The entity classes of a player's start, in the order they are tried: the
// single-player start first, then the multi-player and co-operative ones,
// then the starts of the mods whose levels are met. The first class of this
// list that the map holds (with an origin) wins, and of its entities the
// first in the file: a level's own start, where it has one, is its
// designed way in, whatever the file order of the others.
inline constexpr std::array<std::string_view, 6> PLAYER_START_CLASSES = {
    "info_player_start",       // the single-player start
    "info_player_deathmatch",  // multi-player starts, often many
    "info_player_coop",        // co-operative starts
    "info_player_start2",      // the start after an episode's end
    "ms_player_spawn",         // a mod's player spawn
    "ms_player_begin",         // the same mod's first arrival
};

// The classes of PLAYER_START_CLASSES as a list for messages:
// "info_player_start, info_player_deathmatch, ...".
std::string PlayerStartClassList();

struct StartEntity {
    std::string className;
    Vector3 origin;  // the loader's frame
};

// The first entity of the class that has an origin; for AUTO_START_CLASS
// the player's start by the order of PLAYER_START_CLASSES. Empty when the
// map has none.
std::optional<StartEntity> FindStartEntity(const std::vector<MapEntity>& entities, std::string_view className);

}  // namespace vexra

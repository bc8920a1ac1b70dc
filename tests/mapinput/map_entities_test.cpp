#include "mapinput/map_entities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"

namespace vexra {
namespace {

std::vector<MapEntity> EntitiesOf(const std::string& text) {
    return ReadMapEntities(test::WriteScratchFile("entities.map", text));
}

std::string Entity(const std::string& className, const std::string& origin) {
    return "{\n\"classname\" \"" + className + "\"\n" + (origin.empty() ? "" : "\"origin\" \"" + origin + "\"\n") +
           "}\n";
}

// "auto" takes the first class of the player-start list that the map has,
// whatever the file order of the classes; of that class, the first entity
// with an origin.
TEST(FindStartEntity, AutoTakesTheFirstPlayerStartClassTheMapHas) {
    struct Case {
        const char* what;
        std::string text;
        const char* className;  // none: no start
        Vector3 origin;         // the loader's frame
    };
    const std::vector<Case> cases = {
        {"the single-player start wins",
         Entity("ms_player_spawn", "1 2 3") + Entity("info_player_deathmatch", "4 5 6") +
             Entity("info_player_start", "7 8 9") + Entity("info_player_start", "10 11 12"),
         "info_player_start", {7, 9, 8}},
        {"a start without an origin is passed over",
         Entity("info_player_start", "") + Entity("info_player_coop", "1 2 3") +
             Entity("info_player_deathmatch", "4 5 6"),
         "info_player_deathmatch", {4, 6, 5}},
        {"the mod's spawn before its first arrival",
         Entity("ms_player_begin", "1 2 3") + Entity("ms_player_spawn", "4 5 6"), "ms_player_spawn", {4, 6, 5}},
        {"no player start", Entity("info_null", "1 2 3") + Entity("light", "4 5 6"), nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<StartEntity> start = FindStartEntity(EntitiesOf(c.text), AUTO_START_CLASS);
        ASSERT_EQ(start.has_value(), c.className != nullptr);
        if (!start) continue;
        EXPECT_EQ(start->className, c.className);
        EXPECT_TRUE(Equals(start->origin, c.origin));
    }
    // A class given by name is that class alone.
    const std::vector<MapEntity> entities = EntitiesOf(Entity("info_player_start", "1 2 3") + Entity("light", "4 5 6"));
    ASSERT_TRUE(FindStartEntity(entities, "light").has_value());
    EXPECT_EQ(FindStartEntity(entities, "light")->className, "light");
    EXPECT_FALSE(FindStartEntity(entities, "info_player_coop").has_value());
    EXPECT_EQ(PlayerStartClassList().rfind("info_player_start, info_player_deathmatch, ", 0), 0u);
}

}  // namespace
}  // namespace vexra

// How a map is read, as editors call the command line: both side forms,
// the brushes of groups and detail, tool brushes, the player's start, the
// squares' size, and the load summary that says what came of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/as_designed.h"
#include "app/compile_job.h"
#include "tests/support/cli_run.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"

namespace vexra {
namespace {

namespace fs = std::filesystem;
using test::CliResult;
using test::ReadText;
using test::ReadValidMap;
using test::RunCliLine;
using test::ScratchFolder;

const std::string LOAD_OPTION_FIXTURES = VEXRA_SOURCE_DIR "/tests/app/fixtures/";

class LoadOptionsTest : public ::testing::Test {
protected:
    // The fixture is copied, as the point file lands beside the map.
    void Copy(const std::string& fixture, const std::string& name) { fs::copy_file(LOAD_OPTION_FIXTURES + fixture, folder / name); }

    CliResult Run(const std::string& arguments) {
        return RunCliLine(folder.Path(), arguments + " -r '' --log log.txt --progress lines");
    }

    // The faces the compiled map writes with this texture.
    int32_t FacesOf(const std::string& file, const std::string& texture) {
        const CompiledMap map = ReadValidMap(folder / file);
        const auto slot = std::find(map.textures.begin(), map.textures.end(), texture);
        if (slot == map.textures.end()) return 0;
        const int32_t index = static_cast<int32_t>(slot - map.textures.begin());
        return static_cast<int32_t>(std::count_if(map.faces.begin(), map.faces.end(),
                                                  [&](const CompiledFace& f) { return f.textureIndex == index; }));
    }

    ScratchFolder folder;
};

// The line of the output that begins with `start`; empty when none does.
std::string LineBeginning(const std::string& text, const std::string& start) {
    for (const std::string& line : test::Lines(text))
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

// A sealed room and a ramp with sides turned by 0, 30, 90, 45, 180, 270,
// -30, 15.5, -90 and 360 degrees, once in the classic form and once as an
// editor saves it in the bracketed form: the same bytes.
TEST_F(LoadOptionsTest, ClassicLevelCompilesToTheBytesOfItsBracketedTwin) {
    Copy("classic_room.map", "classic.map");
    Copy("classic_room_bracketed.map", "twin.map");
    const CliResult classic = Run("compile classic.map");
    ASSERT_EQ(classic.status, 0) << classic.err;
    EXPECT_EQ(classic.err, "");
    EXPECT_EQ(LineBeginning(classic.out, "Loaded: "),
              "Loaded: 7 world brushes read, 41 sides in the classic form; flood start: 0 0 0");
    ASSERT_EQ(Run("compile twin.map").status, 0);
    const std::string bytes = ReadText(folder / "classic.vxm");
    EXPECT_GT(bytes.size(), 68u);
    EXPECT_TRUE(bytes == ReadText(folder / "twin.vxm"));
    EXPECT_GT(FacesOf("classic.vxm", "RAMP"), 0);
}

// The room's walls are all in func_group and func_detail entities; a CLIP
// brush, a door and a trigger stand inside.
TEST_F(LoadOptionsTest, RoomSealedByGroupsLeaksWithoutWithGroupsAndSealsWithIt) {
    Copy("room_sealed_by_groups.map", "room.map");
    CliResult result = Run("compile room.map --leaktest --start-entity auto");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(LineBeginning(result.out, "Loaded: "),
              "Loaded: 3 world brushes read, 6 brushes of other entities not compiled (func_group 2, func_detail 1, "
              "func_detail_wall 1, func_door 1, 1 more class); flood start: info_player_start at 0 0 40");
    EXPECT_EQ(LineBeginning(result.err, "Warning: "),
              "Warning: 4 brushes of func_group and func_detail entities are not compiled: --with-groups compiles "
              "them with the world (as --as-designed does).");
    EXPECT_NE(result.err.find("Leak: "), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(folder / "room.vxm"));

    result = Run("compile room.map --leaktest --start-entity auto --with-groups --skip-tool-brushes --fit-level");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(LineBeginning(result.out, "Loaded: "),
              "Loaded: 3 world brushes read, 4 added from groups and detail, 1 tool brush left out, 2 brushes of "
              "other entities not compiled (func_door 1, trigger_once 1); base squares of half-size 5800 for a "
              "level reaching 249 units from the origin (--fit-level); flood start: info_player_start at 0 0 40");
    EXPECT_FALSE(fs::exists(folder / "room.pts"));
    EXPECT_EQ(FacesOf("room.vxm", "WALL"), 4);
    EXPECT_EQ(FacesOf("room.vxm", "CLIP"), 0);
    EXPECT_EQ(FacesOf("room.vxm", "DOOR"), 0);
    EXPECT_EQ(FacesOf("room.vxm", "AAATRIGGER"), 0);

    // The CLIP brush is drawn unless it is left out.
    ASSERT_EQ(Run("compile room.map -q -o clip.vxm --start-entity auto --with-groups").status, 0);
    EXPECT_EQ(FacesOf("clip.vxm", "CLIP"), 6);
}

// A corridor 9 000 units long: the default squares lose its far part, and a
// pocket there that only an opening along the corridor leads into.
TEST_F(LoadOptionsTest, FitLevelKeepsWhatLiesBeyondTheDefaultSquare) {
    Copy("long_corridor.map", "corridor.map");
    CliResult result = Run("compile corridor.map -o cut.vxm --start-entity auto");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err,
              "Warning: 24 faces reach past the base square (half-size 5800) and lose their parts beyond it: "
              "--fit-level sizes the squares to the level.\n");
    EXPECT_EQ(FacesOf("cut.vxm", "FAR_END"), 0);

    result = Run("compile corridor.map -o whole.vxm --start-entity auto --fit-level");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(LineBeginning(result.out, "Loaded: ")
                  .find("; base squares of half-size 15168 for a level reaching 9018 units from the origin"),
              std::string::npos)
        << result.out;
    // The far end wall, both sides of the divider, and the floor out to
    // x 9000.
    EXPECT_EQ(FacesOf("whole.vxm", "FAR_END"), 2);
    const CompiledMap map = ReadValidMap(folder / "whole.vxm");
    float farthest = 0.0f;
    for (const CompiledFace& face : map.faces)
        for (const int32_t index : face.vertexIndices) farthest = std::max(farthest, map.vertices[static_cast<size_t>(index)].x);
    EXPECT_EQ(farthest, 9000.0f);
}

// --as-designed is its parts, and an option given beside it overrides its
// part: the same bytes as the parts given one by one.
TEST_F(LoadOptionsTest, AsDesignedIsItsPartsAndGivenOptionsOverrideThem) {
    Copy("room_sealed_by_groups.map", "room.map");
    // A light inside, so the lighting parts change the bytes too.
    std::ofstream(folder / "room.map", std::ios::app)
        << "{\n\"classname\" \"light\"\n\"origin\" \"0 0 80\"\n\"light\" \"300\"\n}\n";
    const std::string lights = " --entity-lights --subdivide 256";
    const std::string parts = "--with-groups --skip-tool-brushes --skip-open-brushes --start-entity auto --fit-level --solid-brushes "
                              "--tree scored --vis beam" + lights;
    auto replaced = [&](const std::string& part, const std::string& by) {
        std::string line = parts;
        return line.replace(line.find(part), part.size(), by);
    };
    struct Case {
        const char* asDesigned;  // beside --as-designed
        std::string same;        // the parts given by hand
    } cases[] = {
        {"", parts},
        {"--vis exact", replaced("--vis beam", "--vis exact")},
        {"--tree first", replaced("--tree scored", "--tree first")},
        {"--with-groups=false", replaced("--with-groups ", "")},
        {"--start 0 0 40", replaced("--start-entity auto", "--start 0 0 40")},
        {"--subdivide 0 --entity-lights=false", replaced(lights, "")},
        {"--solid-brushes=false", replaced("--solid-brushes ", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asDesigned);
        ASSERT_EQ(Run("compile room.map -q -o designed.vxm --as-designed " + std::string(c.asDesigned)).status, 0);
        ASSERT_EQ(Run("compile room.map -q -o parts.vxm " + c.same).status, 0);
        EXPECT_TRUE(ReadText(folder / "designed.vxm") == ReadText(folder / "parts.vxm"));
    }
    // The overrides are real: without the groups' walls the room is open,
    // and the light lights it.
    EXPECT_NE(Run("compile room.map -q -o open.vxm --as-designed --with-groups=false --leaktest").status, 0);
    ASSERT_EQ(Run("compile room.map -q -o lit.vxm --as-designed").status, 0);
    ASSERT_EQ(Run("compile room.map -q -o dark.vxm --as-designed --entity-lights=false").status, 0);
    EXPECT_FALSE(ReadText(folder / "lit.vxm") == ReadText(folder / "dark.vxm"));
}

// A sink that asks the run to stop when the visible sets begin: the flood
// and the leak check are behind it by then.
class StopAtVisibleSets : public test::RecordingSink {
protected:
    void ShowStage(std::string_view text) override {
        RecordingSink::ShowStage(text);
        if (text == "<Portal Visibility Skeleton>") RequestStop();
    }
};

// A real level as an editor saved it: sealed as designed, open when any of
// the parts that close it is left out.
TEST_F(LoadOptionsTest, RealLevelSealsAsDesignedOnly) {
    struct Case {
        const char* given;  // the option given beside --as-designed that turns a part off
        CompileOutcome outcome;
    } cases[] = {
        {"", CompileOutcome::Stopped},
        {"--with-groups", CompileOutcome::Leaked},
        {"--solid-brushes", CompileOutcome::Leaked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        CompileSettings settings;
        ApplyAsDesigned(settings, [&](std::string_view option) { return option == c.given; });
        settings.leakTest = true;
        settings.pointFilePath = folder / "e1m1_rabbit.pts";
        settings.logPath = folder / "e1m1_rabbit.log";
        StopAtVisibleSets sink;
        sink.input = VEXRA_SOURCE_DIR "/tests/data/real/spacehare-quake-maps/e1m1_rabbit.map";
        sink.output = (folder / "e1m1_rabbit.vxm").string();
        EXPECT_EQ(test::RunCompileJob(sink, settings), c.outcome);
        EXPECT_FALSE(fs::exists(sink.output));
    }
}

TEST_F(LoadOptionsTest, StartEntityAutoNamesTheClassesItLooksFor) {
    Copy("room_sealed_by_groups.map", "room.map");
    std::string text = ReadText(folder / "room.map");
    text.replace(text.find("info_player_start"), 17, "info_player_coop");
    std::ofstream(folder / "coop.map", std::ios::binary) << text;
    CliResult result = Run("compile coop.map -o coop.vxm --with-groups --start-entity auto");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(LineBeginning(result.out, "Loaded: ").find("; flood start: info_player_coop at 0 0 40"),
              std::string::npos)
        << result.out;

    text.replace(text.find("info_player_coop"), 16, "info_null");
    std::ofstream(folder / "none.map", std::ios::binary) << text;
    result = Run("compile none.map --start-entity auto");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "No start: none.map has no player start: no entity of the classes info_player_start, "
              "info_player_deathmatch, info_player_coop, info_player_start2, ms_player_spawn, ms_player_begin has an "
              "origin. Give the start with --start or --start-entity CLASS.\n");
    EXPECT_FALSE(fs::exists(folder / "none.vxm"));
    // As designed, such a map floods from the origin, and says so.
    result = Run("compile none.map --as-designed");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(LineBeginning(result.err, "Warning: none.map"),
              "Warning: none.map has no player start (no entity of the classes info_player_start, "
              "info_player_deathmatch, info_player_coop, info_player_start2, ms_player_spawn, ms_player_begin) with "
              "an origin; the flood starts at 0 0 0.");
    EXPECT_NE(LineBeginning(result.out, "Loaded: ").find("; flood start: 0 0 0"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace vexra

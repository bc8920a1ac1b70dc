// Where the flood starts (--start, --start-entity) and what a leak does to a
// run (warning lines, the point file, --leaktest), through the command line
// as editors call it and through the compile job.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

const std::string APP_FIXTURES = VEXRA_SOURCE_DIR "/tests/app/fixtures/";
const std::string BSP_FIXTURES = VEXRA_SOURCE_DIR "/tests/bsp/fixtures/";

class StartPointTest : public ::testing::Test {
protected:
    // The fixture is copied, as the point file lands beside the map.
    void Copy(const std::string& fixture, const std::string& name) { fs::copy_file(fixture, folder / name); }

    // The room's light entity is not what these tests are about: the line
    // saying it stays dark without --entity-lights is left out of err.
    CliResult Run(const std::string& arguments) {
        CliResult result = RunCliLine(folder.Path(), arguments + " --log log.txt");
        const std::string lightWarning = "Warning: the map has 1 point light;";
        for (size_t at = result.err.find(lightWarning); at != std::string::npos; at = result.err.find(lightWarning))
            result.err.erase(at, result.err.find('\n', at) + 1 - at);
        return result;
    }

    CompiledMap Read(const std::string& name) { return ReadValidMap(folder / name); }

    ScratchFolder folder;
};

// Whether every written face lies within the room's inside: map file x and
// y 448..576, z 32..160 (our y), give or take the clipping's rounding.
bool OnlyTheInside(const CompiledMap& map) {
    const float e = 0.01f;
    for (const CompiledFace& face : map.faces) {
        for (const int32_t index : face.vertexIndices) {
            const Vector3 v = map.vertices[static_cast<size_t>(index)];
            if (v.x < 448 - e || v.x > 576 + e || v.z < 448 - e || v.z > 576 + e || v.y < 32 - e || v.y > 160 + e)
                return false;
        }
    }
    return true;
}

const std::string PLAYER_START_HINT = "to flood from there.";

TEST_F(StartPointTest, OriginInTheVoidIsALeakFromTheStart) {
    // --leaktest stops the run after the flood, which keeps this quick.
    Copy(APP_FIXTURES + "room_away_from_origin.map", "room.map");
    const CliResult result = Run("compile room.map -q --leaktest");
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> err = test::Lines(result.err);
    ASSERT_EQ(err.size(), 4u) << result.err;
    EXPECT_EQ(err[0].rfind("Leak: the start point (0 0 0) lies outside the level, in leaf ", 0), 0u);
    // The player start inside the room is the way in.
    EXPECT_EQ(err[1], "Leak: the map has an info_player_start at (512 512 40): compile with "
                      "--start-entity info_player_start to flood from there.");
    EXPECT_EQ(err[2], "Leak: point file room.pts");
    EXPECT_EQ(err[3], "Leak test failed: no output file written.");
    EXPECT_EQ(ReadText(folder / "room.pts"), "0 0 0\n");
    EXPECT_FALSE(fs::exists(folder / "room.vxm"));
}

TEST_F(StartPointTest, PlayerStartHintOnlyWhereItLeadsIn) {
    const std::string room = ReadText(APP_FIXTURES + "room_away_from_origin.map");
    const std::string inside = "\"origin\" \"512 512 40\"";
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Above the ceiling, in the void.
    const std::string startOutside = replaced(room, inside, "\"origin\" \"512 512 300\"");
    const std::string noPlayerStart = replaced(room, "\"info_player_start\"", "\"info_null\"");
    // A start of another player-start class leads in as well.
    const std::string deathmatchStart = replaced(room, "\"info_player_start\"", "\"info_player_deathmatch\"");
    // Open through a hole, with the player start where the flood starts.
    const std::string holedRoom = ReadText(BSP_FIXTURES + "room_with_hole.map");
    const std::string openRoom =
        holedRoom + "{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 0\"\n}\n";
    // The origin in a second room whose one way out is the hole: its flood
    // leaves through other leaves, not from the start's own.
    const std::string worldspawn = "\"classname\" \"worldspawn\"\n";
    const size_t brushes = holedRoom.find(worldspawn) + worldspawn.size();
    const std::string light = "}\n{\n\"classname\" \"light\"";
    const std::string twoRooms =
        replaced(room, light, holedRoom.substr(brushes, holedRoom.rfind('}') - brushes) + light);
    struct Case {
        const char* what;
        const std::string& map;
        const char* options;
        bool hint;
    } cases[] = {
        {"a start in the void given by hand", room, "--start 512 40 512", true},
        {"a start in a room open to the void", twoRooms, "", true},
        {"the player start in the void too", startOutside, "", false},
        {"the player start was the start", startOutside, "--start-entity info_player_start", false},
        {"no player start", noPlayerStart, "", false},
        {"a deathmatch start", deathmatchStart, "", true},
        {"a start inside an open level", openRoom, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(folder / "level.map", std::ios::binary | std::ios::trunc) << c.map;
        const CliResult result = Run("compile level.map -q --leaktest " + std::string(c.options));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind("Leak: ", 0), 0u) << result.err;
        EXPECT_EQ(result.err.find(PLAYER_START_HINT) != std::string::npos, c.hint) << result.err;
    }
}

TEST_F(StartPointTest, StartEntityFloodsTheRoomAndClearsAStalePointFile) {
    Copy(APP_FIXTURES + "room_away_from_origin.map", "room.map");
    std::ofstream(folder / "room.pts") << "1 2 3\n";
    const CliResult result = Run("compile room.map -o entity.vxm --start-entity info_player_start");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("; flood start: info_player_start at 512 512 40\n"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(folder / "room.pts"));
    const CompiledMap map = Read("entity.vxm");
    EXPECT_GE(map.FaceCount(), 6);
    EXPECT_TRUE(OnlyTheInside(map));

    // The same point given by hand, in map file coordinates, gives the same
    // file; with the last two numbers swapped it is a point in the void.
    ASSERT_EQ(Run("compile room.map -q -o point.vxm --start 512 512 40").status, 0);
    EXPECT_EQ(ReadText(folder / "point.vxm"), ReadText(folder / "entity.vxm"));
    const CliResult swapped = Run("compile room.map -q -o swapped.vxm --start 512 40 512 --leaktest");
    EXPECT_NE(swapped.err.find("Leak: the start point (512 40 512) lies outside the level"), std::string::npos);
}

TEST_F(StartPointTest, MissingStartEntityOrBothStartOptionsFail) {
    Copy(APP_FIXTURES + "room_away_from_origin.map", "room.map");
    CliResult result = Run("compile room.map --start-entity info_player_deathmatch");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "No start: room.map has no entity of class \"info_player_deathmatch\" with an origin.\n");
    EXPECT_FALSE(fs::exists(folder / "room.vxm"));
    result = Run("compile room.map --start 1 2 3 --start-entity info_player_start");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("excludes"), std::string::npos) << result.err;
    // A map that cannot be opened is still the compile's own message.
    result = Run("compile missing.map --start-entity info_player_start");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Could not open file.\nmissing.map: No such file or directory\n");
}

TEST_F(StartPointTest, LeakTestMakesALeakAnErrorAndLeavesNoOutput) {
    Copy(BSP_FIXTURES + "room_with_hole.map", "hole.map");
    Copy(BSP_FIXTURES + "sealed_room.map", "sealed.map");
    CliResult result = Run("compile hole.map -q --leaktest");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(folder / "hole.vxm"));
    EXPECT_TRUE(fs::exists(folder / "hole.pts"));
    const std::string last = "Leak test failed: no output file written.\n";
    ASSERT_GE(result.err.size(), last.size());
    EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last);

    result = Run("compile sealed.map -q --leaktest");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(folder / "sealed.vxm"));
    EXPECT_FALSE(fs::exists(folder / "sealed.pts"));
}

class LeakJobTest : public StartPointTest {
protected:
    CompileOutcome Compile(const std::string& map, const CompileSettings& settings, test::RecordingSink& sink) {
        sink.input = map;
        return test::RunCompileJob(sink, settings);
    }
};

TEST_F(LeakJobTest, LeakLinesFollowTheFloodAndTheFileIsTheSameWithoutTheCheck) {
    // Draft visible sets keep the two whole compiles quick; the check
    // must not change the file in any mode.
    CompileSettings checked;
    checked.visMode = VisMode::Fast;
    checked.pointFilePath = folder / "hole.pts";
    test::RecordingSink sink;
    sink.output = (folder / "checked.vxm").string();
    ASSERT_EQ(Compile(BSP_FIXTURES + "room_with_hole.map", checked, sink), CompileOutcome::Finished);
    ASSERT_EQ(sink.stages.size(), 15u);
    EXPECT_EQ(sink.stages[0].rfind("Loaded: ", 0), 0u);
    EXPECT_EQ(sink.stages[5], "     Setting Visibility");
    EXPECT_EQ(sink.stages[6].rfind("Leak: the level is open: the flood goes from the start to the outside through ", 0),
              0u);
    EXPECT_EQ(sink.stages[7].rfind("Leak: leaf ", 0), 0u);
    EXPECT_EQ(sink.stages[8], "Leak: point file " + checked.pointFilePath.string());
    EXPECT_EQ(sink.stages[9], "<Portal Visibility Skeleton>");
    EXPECT_EQ(sink.stages.back(), "<Done>");
    EXPECT_EQ(ReadText(checked.pointFilePath).rfind("0 0 0\n", 0), 0u);

    CompileSettings unchecked;
    unchecked.visMode = VisMode::Fast;
    unchecked.leakCheck = false;
    test::RecordingSink plain;
    plain.output = (folder / "unchecked.vxm").string();
    ASSERT_EQ(Compile(BSP_FIXTURES + "room_with_hole.map", unchecked, plain), CompileOutcome::Finished);
    EXPECT_EQ(plain.stages.size(), 12u);
    EXPECT_EQ(ReadText(folder / "checked.vxm"), ReadText(folder / "unchecked.vxm"));
}

TEST_F(LeakJobTest, LeakTestEndsTheRunWithoutDone) {
    CompileSettings settings;
    settings.leakTest = true;
    test::RecordingSink sink;
    sink.output = (folder / "hole.vxm").string();
    EXPECT_EQ(Compile(BSP_FIXTURES + "room_with_hole.map", settings, sink), CompileOutcome::Leaked);
    ASSERT_EQ(sink.stages.size(), 9u);
    EXPECT_EQ(sink.stages.back(), "Leak test failed: no output file written.");
    EXPECT_EQ(sink.finishCount, 1);
    EXPECT_FALSE(fs::exists(folder / "hole.vxm"));
}

}  // namespace
}  // namespace vexra

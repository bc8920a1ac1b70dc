// Hand-edited, half-saved and machine-made input through the vexra binary:
// the compile either writes a file that the reader accepts, or stops with a
// clear message and a non-zero status; it never leaves a partial or
// temporary file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cli_run.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"

namespace vexra::test {
namespace {

namespace fs = std::filesystem;

// One sealed room with a ceiling light around the origin.
const fs::path kRoom = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.map";

std::string Room() { return ReadText(kRoom); }

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A six-sided box brush from (x0, y0, z0) to (x1, y1, z1) in file
// coordinates, sides facing outward.
std::string Box(const std::string& x0, const std::string& y0, const std::string& z0, const std::string& x1,
                const std::string& y1, const std::string& z1, const std::string& texture = "BOX") {
    const auto point = [](const std::string& a, const std::string& b, const std::string& c) {
        return "( " + a + " " + b + " " + c + " ) ";
    };
    const std::string axes = " [ 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n";
    return "{\n" + point(x0, y0, z0) + point(x0, y1, z0) + point(x0, y0, z1) + texture + axes +
           point(x1, y0, z0) + point(x1, y0, z1) + point(x1, y1, z0) + texture + axes +
           point(x0, y0, z0) + point(x0, y0, z1) + point(x1, y0, z0) + texture + axes +
           point(x0, y1, z0) + point(x1, y1, z0) + point(x0, y1, z1) + texture + axes +
           point(x0, y0, z0) + point(x1, y0, z0) + point(x0, y1, z0) + texture + axes +
           point(x0, y0, z1) + point(x0, y1, z1) + point(x1, y0, z1) + texture + axes + "}\n";
}

std::string World(const std::string& brushes) {
    return "{\n\"classname\" \"worldspawn\"\n" + brushes + "}\n";
}

// ---------------------------------------------------------------------------
// Map and light table contents: every case compiles to a valid file.

struct ContentCase {
    const char* name;
    std::function<std::string()> map;
    std::function<std::string()> rad;  // empty function: no light table
    // Further checks of the written file.
    std::function<void(const CompiledMap&)> check;
};

std::string LongName(size_t length) { return std::string(length, 'a'); }

// Twenty thousand two-sided brushes: a side facing +x and one facing -x
// further along, so that nothing lies behind both and both faces are cut
// away. The loader, its face list and its tables see every one of them, yet
// the compile stays fast: the brushes stand at 200 places only, as portals
// are cut from every distinct plane. (Separate box brushes would be the
// natural choice, but cutting portals from tens of thousands of planes
// through a tree of thousands of leaves takes minutes.) The sealed room
// keeps a real level around the origin.
std::string ManyBrushes() {
    std::string brushes;
    for (int i = 0; i < 20000; ++i) {
        const int place = i % 200;
        const std::string x = std::to_string(1000 + place), far = std::to_string(1016 + place);
        brushes += "{\n( " + x + " 0 0 ) ( " + x + " 0 16 ) ( " + x + " 16 0 ) THIN [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n";
        brushes += "( " + far + " 0 0 ) ( " + far + " 16 0 ) ( " + far + " 0 16 ) THIN [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n}\n";
    }
    const std::string room = Room();
    // The room's own world entity first, then another holding the brushes:
    // every world entity of a file is loaded.
    return room + World(brushes);
}

std::string BinaryBytes() {
    std::mt19937 random(7);
    std::string bytes(6000, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

const ContentCase kContentCases[] = {
    {"BinaryBytesInsideTheWorld", [] { return World(BinaryBytes()); }, nullptr, nullptr},
    {"NotANumber", [] { return Replaced(Room(), "-80 -80 -48", "nan -80 -48"); }, nullptr, nullptr},
    {"Infinities", [] { return Replaced(Room(), "-80 -80 -48", "inf -inf -48"); }, nullptr, nullptr},
    // 1e39 is beyond the float range: it reads as infinity.
    {"BeyondFloatRange", [] { return Replaced(Room(), "80 80 96", "1e39 80 96"); }, nullptr, nullptr},
    {"NegativeZero", [] { return Replaced(Room(), "-80 -80 -48", "-0 -0 -48"); }, nullptr, nullptr},
    {"HostileTextureAxes",
     [] { return Replaced(Replaced(Room(), "[ 0 1 0 0 ]", "[ nan inf 1e39 99999999999 ]"), "] 0 1 1", "] 1e39 nan -0"); },
     nullptr, nullptr},
    // Far beyond the base square of 5800: the sides' faces are cut off, and
    // the origin lies outside every brush.
    {"FarBeyondTheBaseSquare", [] { return World(Box("100000", "100000", "100000", "100200", "100200", "100200")); },
     nullptr, nullptr},
    {"HugeCoordinatesBesideARoom", [] { return Room() + World(Box("1e30", "0", "0", "2e30", "1", "1")); }, nullptr,
     nullptr},
    {"CollinearPoints",
     [] {
         return World("{\n( 0 0 0 ) ( 1 1 1 ) ( 2 2 2 ) LINE [ 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n"
                      "( 0 0 0 ) ( 1 1 1 ) ( 2 2 2 ) LINE [ 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n}\n");
     },
     nullptr, nullptr},
    {"AllPointsEqual",
     [] { return Room() + World("{\n( 5 5 5 ) ( 5 5 5 ) ( 5 5 5 ) DOT [ 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n}\n"); }, nullptr,
     nullptr},
    {"ZeroThicknessBrush", [] { return Room() + World(Box("-32", "0", "-32", "32", "0", "32")); }, nullptr, nullptr},
    {"DuplicatedSides",
     [] {
         std::string box = Box("-32", "-32", "-32", "32", "32", "32");
         const size_t firstSide = box.find('\n') + 1;
         const std::string side = box.substr(firstSide, box.find('\n', firstSide) + 1 - firstSide);
         box.insert(firstSide, side + side);
         return World(box);
     },
     nullptr, nullptr},
    // Tokens are cut to 511 characters, slots to 31 bytes and their zero.
    {"ThousandsOfCharactersInATextureName", [] { return Replaced(Room(), "FLOOR", LongName(5000)); }, nullptr,
     [](const CompiledMap& map) {
         ASSERT_FALSE(map.textures.empty());
         EXPECT_EQ(map.textures[0], LongName(31));
     }},
    {"ThousandsOfCharactersInAQuotedTextureName",
     [] { return Replaced(Room(), "FLOOR", "\"" + LongName(5000) + "\""); }, nullptr, nullptr},
    {"UnterminatedQuote", [] { return Room() + "{ \"classname\" \"worldspawn\" \"message\" \"never closed\n"; }, nullptr,
     nullptr},
    {"UnterminatedQuoteInASide", [] { return Replaced(Room(), "CEILING", "\"CEILING"); }, nullptr, nullptr},
    {"TooManyClosingBraces", [] { return Room() + "} } }\n}"; }, nullptr, nullptr},
    {"TooManyOpeningBraces", [] { return "{ { { {\n" + Room() + "{ {"; }, nullptr, nullptr},
    {"NoClosingBraces", [] { return Replaced(Room(), "}", ""); }, nullptr, nullptr},
    {"CutOffInTheMiddleOfASide", [] { return Room().substr(0, 900); }, nullptr, nullptr},
    {"TensOfThousandsOfBrushes", ManyBrushes, nullptr,
     [](const CompiledMap& map) { EXPECT_GT(map.FaceCount(), 0); }},
    {"LightTableOfGarbage", Room, [] { return BinaryBytes(); }, nullptr},
    {"LightTableWithHugeValues", Room,
     [] { return "LIGHT_WARM 99999999999 -99999999999 2147483648 99999999999999999999\n"; }, nullptr},
    {"LightTableWithMissingFields", Room, [] { return "LIGHT_WARM 255 200\nFLOOR\n"; }, nullptr},
    {"LightTableOfBracesAndQuotes", Room, [] { return "{ } ( ) [ ] \"LIGHT_WARM 1 2 3 4\n\"unterminated"; },
     nullptr},
};

class ContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ContentTest, CompilesToAValidFile) {
    const ContentCase& c = GetParam();
    ScratchFolder folder;
    WriteText(folder.Path() / "level.map", c.map());
    std::string rad;
    if (c.rad) {
        WriteText(folder.Path() / "level.rad", c.rad());
        rad = "level.rad";
    }
    const CliResult result = RunCli(folder.Path(), {"compile", "level.map", "-o", "level.vxm", "-r", rad, "-q",
                                                    "--log", "log.txt"});
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_TRUE(TemporaryFilesIn(folder.Path()).empty());
    // Standard error may carry notes (an open level's leak report) on
    // success; a failure must say what went wrong and write nothing.
    if (result.status != 0) {
        EXPECT_NE(result.err, "");
        EXPECT_FALSE(fs::exists(folder.Path() / "level.vxm"));
        return;
    }
    ASSERT_TRUE(fs::is_regular_file(folder.Path() / "level.vxm"));
    const CompiledMap map = ReadValidMap(folder.Path() / "level.vxm");
    if (c.check) c.check(map);
}

void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(BadInput, ContentTest, ::testing::ValuesIn(kContentCases),
                         [](const ::testing::TestParamInfo<ContentCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Paths that cannot be read or written.

struct PathCase {
    const char* name;
    std::function<void(const fs::path& folder)> setUp;
    std::vector<std::string> arguments;  // after "compile"; "--log log.txt" unless they give a log
    int status;                          // expected exit status
    // What standard error must hold, line by line; nothing at all when empty.
    std::vector<std::string> said;
    const char* outputLeft;  // a path in the folder that must not exist afterwards, or nullptr
    bool mapKept = false;    // level.map must be byte for byte what setUp wrote
};

void PutRoom(const fs::path& folder) { WriteText(folder / "level.map", Room()); }
void PutRoomAndTable(const fs::path& folder) {
    PutRoom(folder);
    WriteText(folder / "level.rad", "LIGHT_WARM 255 220 170 60\n");
}

const PathCase kPathCases[] = {
    // The map cannot be opened: the system's line, then the path and why.
    {"FolderAsMap", [](const fs::path& f) { fs::create_directory(f / "level.map"); },
     {"level.map", "-o", "out.vxm", "-r", ""}, 1, {"Could not open file.", "level.map: it is a folder"}, "out.vxm"},
    {"MapPathThroughARegularFile", PutRoom, {"level.map/inner.map", "-o", "out.vxm", "-r", ""}, 1,
     {"Could not open file.", "level.map/inner.map: Not a directory"}, "out.vxm"},
    {"MapAsDanglingLink", [](const fs::path& f) { fs::create_symlink(f / "nowhere.map", f / "level.map"); },
     {"level.map", "-o", "out.vxm", "-r", ""}, 1, {"Could not open file.", "level.map: No such file or directory"},
     "out.vxm"},
    // Nothing to compile: stopped before the tree, with what reading found.
    {"EmptyMap", [](const fs::path& f) { WriteText(f / "level.map", ""); }, {"level.map", "-o", "out.vxm", "-r", ""},
     1, {"Nothing to compile: level.map (0 bytes) holds no world brush that can be read: 0 entities read, no world "
         "entity"},
     "out.vxm"},
    {"BinaryMap", [](const fs::path& f) { WriteText(f / "level.map", BinaryBytes()); },
     {"level.map", "-o", "out.vxm", "-r", ""}, 1, {"Nothing to compile: level.map (6000 bytes)"},
     "out.vxm"},
    {"WorldspawnQuoteNeverClosed",
     [](const fs::path& f) { WriteText(f / "level.map", Replaced(Room(), "\"worldspawn\"", "\"worldspawn")); },
     {"level.map", "-o", "out.vxm", "-r", ""}, 1,
     {"1 entity read, no world entity (\"classname\" \"worldspawn\"); reading ended at the end of the file"},
     "out.vxm"},
    // The output cannot be created: found before the tree, with the reason.
    {"FolderAsOutput",
     [](const fs::path& f) {
         PutRoom(f);
         fs::create_directory(f / "out.vxm");
     },
     {"level.map", "-o", "out.vxm", "-r", ""}, 1, {"Unable to create output file.", "out.vxm: it is a folder"},
     nullptr},
    {"OutputFolderMissing", PutRoom, {"level.map", "-o", "missing/out.vxm", "-r", ""}, 1,
     {"Unable to create output file.", "missing/out.vxm: the folder missing does not exist"}, "missing"},
    {"OutputPathThroughARegularFile", PutRoom, {"level.map", "-o", "level.map/out.vxm", "-r", ""}, 1,
     {"Unable to create output file.", "level.map/out.vxm: level.map is not a folder"}, nullptr, true},
    // Every write to /dev/full fails with "no space left".
    {"FullDevice", PutRoom, {"level.map", "-o", "/dev/full", "-r", ""}, 1,
     {"Unable to write output file.", "/dev/full: No space left on device"}, nullptr},
    // Files to write that are inputs: refused before anything runs.
    {"OutputIsTheMap", PutRoom, {"level.map", "-o", "level.map", "-r", ""}, 2,
     {"Refused: the output file \"level.map\" is the map \"level.map\", which the compile must not overwrite; "
      "nothing was written."},
     nullptr, true},
    {"OutputLinksToTheMap",
     [](const fs::path& f) {
         PutRoom(f);
         fs::create_symlink("level.map", f / "out.vxm");
     },
     {"level.map", "-o", "out.vxm", "-r", ""}, 2, {"Refused: the output file \"out.vxm\" is the map"}, nullptr, true},
    {"OutputIsAHardLinkOfTheMap",
     [](const fs::path& f) {
         PutRoom(f);
         fs::create_hard_link(f / "level.map", f / "out.vxm");
     },
     {"level.map", "-o", "out.vxm", "-r", ""}, 2, {"Refused: the output file \"out.vxm\" is the map"}, nullptr, true},
    {"OutputIsTheLightTable", PutRoomAndTable, {"level.map", "-o", "level.rad", "-r", "level.rad"}, 2,
     {"Refused: the output file \"level.rad\" is the light table \"level.rad\""}, nullptr, true},
    {"LogIsTheMap", PutRoom, {"level.map", "-o", "out.vxm", "-r", "", "--log", "level.map"}, 2,
     {"Refused: the log \"level.map\" is the map \"level.map\""}, "out.vxm", true},
    {"LogIsTheLightTable", PutRoomAndTable, {"level.map", "-o", "out.vxm", "-r", "level.rad", "--log", "./level.rad"}, 2,
     {"Refused: the log \"./level.rad\" is the light table \"level.rad\""}, "out.vxm", true},
    // A leak's point file is level.pts beside level.map.
    {"PointFileIsTheLightTable",
     [](const fs::path& f) {
         PutRoom(f);
         WriteText(f / "level.pts", "LIGHT_WARM 255 220 170 60\n");
     },
     {"level.map", "-o", "out.vxm", "-r", "level.pts"}, 2,
     {"Refused: the point file \"level.pts\" is the light table \"level.pts\""}, "out.vxm", true},
    // A log that cannot be written is said once; the compile goes on.
    {"LogFolderMissing", PutRoom, {"level.map", "-o", "out.vxm", "-r", "", "--log", "missing/log.txt"}, 0,
     {"Warning: cannot write the log missing/log.txt: No such file or directory"}, nullptr, true},
    // An unreadable light table is no error: the level compiles unlit, and
    // the run says so.
    {"FolderAsLightTable",
     [](const fs::path& f) {
         PutRoom(f);
         fs::create_directory(f / "level.rad");
     },
     {"level.map", "-o", "out.vxm", "-r", "level.rad"}, 0,
     {"vexra: cannot read the light table \"level.rad\": compiling without lights."}, nullptr},
    {"LightTableAsDanglingLink",
     [](const fs::path& f) {
         PutRoom(f);
         fs::create_symlink(f / "nowhere.rad", f / "level.rad");
     },
     {"level.map", "-o", "out.vxm", "-r", "level.rad"}, 0,
     {"vexra: cannot read the light table \"level.rad\": compiling without lights."}, nullptr},
};

class PathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathTest, FailsClearlyOrCompiles) {
    const PathCase& c = GetParam();
    ScratchFolder folder;
    c.setUp(folder.Path());
    const std::string map = fs::is_regular_file(folder.Path() / "level.map") ? ReadText(folder.Path() / "level.map")
                                                                               : std::string();
    std::vector<std::string> arguments = {"compile"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.push_back("-q");
    if (std::find(c.arguments.begin(), c.arguments.end(), "--log") == c.arguments.end())
        arguments.insert(arguments.end(), {"--log", "log.txt"});
    const CliResult result = RunCli(folder.Path(), arguments);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status) << result.err;
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), c.said.size()) << result.err;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(c.said[i]), std::string::npos) << c.said[i] << "\n" << result.err;
    EXPECT_TRUE(TemporaryFilesIn(folder.Path()).empty());
    if (c.outputLeft) {
        EXPECT_FALSE(fs::exists(folder.Path() / c.outputLeft));
    }
    if (c.mapKept) {
        EXPECT_EQ(ReadText(folder.Path() / "level.map"), map);
    }
    if (c.status == 0) ReadValidMap(folder.Path() / "out.vxm");
}

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(BadInput, PathTest, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST(BadOutput, FolderGivenAsOutputIsLeftAsItWas) {
    ScratchFolder folder;
    PutRoom(folder.Path());
    fs::create_directory(folder.Path() / "out.vxm");
    WriteText(folder.Path() / "out.vxm" / "inside.txt", "kept");
    const CliResult result =
        RunCli(folder.Path(), {"compile", "level.map", "-o", "out.vxm", "-r", "", "-q", "--log", "log.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(fs::is_directory(folder.Path() / "out.vxm"));
    EXPECT_EQ(ReadText(folder.Path() / "out.vxm" / "inside.txt"), "kept");
}

}  // namespace
}  // namespace vexra::test

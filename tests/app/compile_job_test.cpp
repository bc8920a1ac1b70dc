/*
 * Runs compile jobs end to end and checks the outcome, the lines shown to the user, the log and
 * the output file. A test puts the input and output paths into a recording sink, changes the
 * fixture's settings where it needs to, and hands both to the job. Afterwards the sink holds the
 * stage lines in order, and the progress positions of a stage sit under the same index as its
 * line. Runs that fail are expected to return an outcome too, not to throw. The text form of the
 * log's times is checked on its own, without a job.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "app/compile_job.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"

namespace vexra {
namespace {

namespace fs = std::filesystem;
using test::Lines;
using test::ReadText;
using test::ReadValidMap;
using test::RecordingSink;
using test::RunCompileJob;
using test::ScratchFolder;

class CompileJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The framework builds a new fixture object for each test, so a path or thread count that
        // one test sets here does not reach the next.
        settings.logPath = folder / "Compile log.txt";
        // Only text for the log's record: the map that is really read comes from the sink's input,
        // so the two need not agree.
        settings.commandLine = "vexra compile level.map";
    }

    CompileOutcome Run(RecordingSink& sink) { return RunCompileJob(sink, settings); }

    ScratchFolder folder;
    CompileSettings settings;
};

// The argument is in milliseconds and trailing zeros are dropped, so 250 gives 0.25 and 1000 gives
// 1. 12345678 ms is 12345.678 s, which six digits round to 12345.7.
TEST(CompileLogTiming, SixSignificantDigits) {
    EXPECT_EQ(FormatSeconds(250), "0.25");
    EXPECT_EQ(FormatSeconds(0), "0");
    EXPECT_EQ(FormatSeconds(1234), "1.234");
    EXPECT_EQ(FormatSeconds(12345678), "12345.7");
    EXPECT_EQ(FormatSeconds(1000), "1");
}

TEST_F(CompileJobTest, MissingMapIsNamedWithTheReasonAndLogsNoTreeStage) {
    RecordingSink sink;
    sink.input = (folder / "missing.map").string();
    sink.output = (folder / "missing.vxm").string();
    EXPECT_EQ(Run(sink), CompileOutcome::MapNotOpened);
    EXPECT_EQ(sink.stages,
              (std::vector<std::string>{"Could not open file.", sink.input + ": No such file or directory"}));
    EXPECT_EQ(sink.finishCount, 1);
    // No tree stage ran: the log holds only the run's record.
    const std::vector<std::string> log = Lines(ReadText(settings.logPath));
    // Stops the test before the fixed indexes below can run past the end of a short log. Three
    // lines are the least that holds the empty line, the heading and the outcome.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "");
    EXPECT_EQ(log[1], "======= Compile record. =======");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // whatever follows the reason on the outcome line is left open.
    EXPECT_EQ(log.back().rfind("Outcome: failed: the map could not be opened", 0), 0u) << log.back();
    EXPECT_FALSE(fs::exists(folder / "missing.vxm"));
}

TEST_F(CompileJobTest, EmptyInputPathCannotBeOpened) {
    RecordingSink sink;
    // With no path there is nothing to put before a colon, so the second line is a sentence of its
    // own and not the "path: reason" form of a missing file.
    EXPECT_EQ(Run(sink), CompileOutcome::MapNotOpened);
    EXPECT_EQ(sink.stages, (std::vector<std::string>{"Could not open file.", "No map path was given."}));
}

TEST_F(CompileJobTest, LogThatCannotBeCreatedIsSaidOnce) {
    // The parent folder does not exist, so creating the log fails while the map and the output
    // remain usable. The run must still finish: a lost log costs a warning, not the compile.
    settings.logPath = folder / "no-such-folder" / "log.txt";
    RecordingSink sink;
    sink.input = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.map";
    sink.output = (folder / "small_room.vxm").string();
    EXPECT_EQ(Run(sink), CompileOutcome::Finished);
    const std::string said = "Warning: cannot write the log " + settings.logPath.string() + ": No such file or directory";
    // Counts whole lines equal to the warning, so a second attempt to write the log that warned
    // again would give 2.
    EXPECT_EQ(std::count(sink.stages.begin(), sink.stages.end(), said), 1);
    EXPECT_EQ(sink.finishCount, 1);
}

// Nothing a compile could use: the run stops before the tree, says what
// reading found, and writes nothing (also no log of a tree).
TEST_F(CompileJobTest, MapWithoutWorldBrushStopsBeforeTheTreeAndWritesNothing) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> words;  // what the line must say
    } cases[] = {
        {"empty", "", {"(0 bytes)", "0 entities read", "no world entity", "the file holds no token"}},
        {"no world", "{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 0\"\n}\n",
         {"(53 bytes)", "1 entity read", "no world entity"}},
        {"unclosed quote", "{\n\"classname\" \"worldspawn\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) A [ 1 0 0 0 ] [ 0 1 0 0 ] 0 1 1\n}\n}\n",
         {"1 entity read", "no world entity", "the last token read beginning at line 2, column 13",
          "a quoted text runs over several lines from line 2, column 13 (a quote left open?)"}},
        {"world without brushes", "{\n\"classname\" \"worldspawn\"\n}\n", {"a world entity", "the last token read beginning at line 3, column 1"}},
        {"unreadable side", "{\n\"classname\" \"worldspawn\"\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) A x 0 0 1 1\n}\n}\n",
         {"a world entity", "line 4, column 33", "(found \"x\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path map = folder / "level.map";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the run reads it. Binary mode keeps each newline one byte, which the expected byte
        // counts rely on, and opening truncates the map of the case before.
        std::ofstream(map, std::ios::binary) << c.text;
        RecordingSink sink;
        sink.input = map.string();
        sink.output = (folder / "level.vxm").string();
        EXPECT_EQ(Run(sink), CompileOutcome::NothingToCompile);
        // A single line means that neither a load summary nor a stage was shown; it also guards
        // the index below.
        ASSERT_EQ(sink.stages.size(), 1u);
        const std::string& line = sink.stages[0];
        EXPECT_EQ(line.rfind("Nothing to compile: " + map.string(), 0), 0u) << line;
        for (const std::string& word : c.words) EXPECT_NE(line.find(word), std::string::npos) << word << "\n" << line;
        EXPECT_FALSE(fs::exists(folder / "level.vxm"));
        EXPECT_EQ(ReadText(settings.logPath).find("Creating tree"), std::string::npos);
        EXPECT_EQ(sink.finishCount, 1);
    }
}

// A world entity that ends early at a side that cannot be read compiles
// what was read, and says where reading stopped.
TEST_F(CompileJobTest, WorldThatEndsEarlyIsNamedWithLineAndColumn) {
    const std::string room = test::ReadText(VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.map");
    const fs::path map = folder / "level.map";
    // The room's world brushes, then a brush whose side has neither an axis
    // block nor the classic form's numbers.
    const size_t worldEnd = room.rfind('}', room.rfind("\"info_player_start\""));
    // The last brace before the player's start closes the world entity, and the one before that
    // closes its last brush. Cutting just after the latter leaves the world open, so the appended
    // brush becomes part of it.
    const size_t worldClose = room.rfind('}', worldEnd - 1);
    std::string text = room.substr(0, worldClose + 1);
    text += "\n{\n( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) A x 0 0 1 1\n}\n}\n";
    std::ofstream(map, std::ios::binary) << text;
    RecordingSink sink;
    sink.input = map.string();
    sink.output = (folder / "level.vxm").string();
    EXPECT_EQ(Run(sink), CompileOutcome::Finished);
    const auto warning = std::find_if(sink.stages.begin(), sink.stages.end(),
                                      [](const std::string& line) { return line.rfind("Warning: ", 0) == 0; });
    ASSERT_NE(warning, sink.stages.end());
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    // The appended text ends with the side's line and two closing braces, each with its newline.
    // The newline count is therefore the number of the final brace's line, and the side stands two
    // lines above it.
    EXPECT_NE(warning->find("line " + std::to_string(lines - 2) + ", column 33 (found \"x\")"), std::string::npos)
        << *warning;
    EXPECT_NE(warning->find(" world brushes were read"), std::string::npos) << *warning;
}

TEST_F(CompileJobTest, SampleLevelRunsEveryStageAndLogsTheTreeStages) {
    RecordingSink sink;
    sink.input = VEXRA_SOURCE_DIR "/examples/three_rooms.map";
    sink.rad = VEXRA_SOURCE_DIR "/examples/three_rooms.rad";
    sink.output = (folder / "three_rooms.vxm").string();
    EXPECT_EQ(Run(sink), CompileOutcome::Finished);
    // The order matters beyond this check, as the indexes used further down are places in this
    // list: 4 and 5 are the portal sweeps, 7 the visible sets, 8 the lighting heading, 9 and 10
    // direct and bounce lighting.
    EXPECT_EQ(sink.stages,
              (std::vector<std::string>{"Loaded: 23 world brushes read; flood start: 0 0 0",
                                        "Warning: the map has 1 point light; it lights the level only with "
                                        "--entity-lights (as --as-designed does).",
                                        "<BSP Tree and Hidden Surface Removal>", "     Creating Tree",
                                        "     Creating Portals", "     Linking Portals",
                                        "     Setting Visibility", "<Portal Visibility Skeleton>",
                                        "<Radiocity>", "     Direct lighting", "     Bounce lighting",
                                        "<Writing File>", "<Done>"}));
    const std::vector<std::string> log = Lines(ReadText(settings.logPath));
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(log[0], "======= Creating tree. =======");
    EXPECT_EQ(log[1].rfind("Tree created in ", 0), 0u);
    EXPECT_EQ(log[2], "");
    EXPECT_EQ(log[3], "===== Creating portals. ======");
    EXPECT_EQ(log[4].rfind("Portals created in ", 0), 0u);
    EXPECT_EQ(log[6], "==== Setting visibility. =====");
    EXPECT_EQ(log[7].rfind("Visibility set in ", 0), 0u);
    // The suffix has 9 characters, counting its leading space and the full stop.
    for (int i : {1, 4, 7}) EXPECT_EQ(log[i].substr(log[i].size() - 9), " seconds.");
    // Then the run's record: every stage line with its time, and the outcome.
    ASSERT_EQ(log.size(), 8u + 4u + sink.stages.size() + 1u);
    EXPECT_EQ(log[9], "======= Compile record. =======");
    EXPECT_EQ(log[10], "Command: " + settings.commandLine);
    for (size_t i = 0; i < sink.stages.size(); ++i) {
        const std::string& entry = log[12 + i];
        EXPECT_NE(entry.find(" s  " + sink.stages[i]), std::string::npos) << entry;
        // How long the stage took; the load summary and its warning are not
        // stages.
        if (i > 1) {
            EXPECT_EQ(entry.back(), ')') << entry;
        }
    }
    EXPECT_EQ(log.back().rfind("Outcome: the compiled map was written to " + sink.output, 0), 0u) << log.back();
    EXPECT_GT(fs::file_size(folder / "three_rooms.vxm"), 68u);

    // Visible sets, direct and bounce lighting step once per reached leaf
    // (every leaf of this level has portals and faces), from 0 to 100.
    const CompiledMap compiled = ReadValidMap(folder / "three_rooms.vxm");
    const int32_t leaves = compiled.LeafCount();
    ASSERT_GT(leaves, 1);

    // Lit, but not flooded with light: some faces stay dark, some surfaces
    // are lit without being emitters, and some texels are partly lit.
    int dark = 0, bright = 0, between = 0;
    // Three values make one texel. Adding 2 on the left avoids subtracting from an unsigned size,
    // which would wrap for an empty light map. A sum of 600 is an average of 200 per channel; 1 to
    // 599 counts as partly lit.
    for (size_t texel = 0; texel + 2 < compiled.lightMaps.size(); texel += 3) {
        const int sum = compiled.lightMaps[texel] + compiled.lightMaps[texel + 1] + compiled.lightMaps[texel + 2];
        if (sum == 0) ++dark;
        else if (sum >= 600) ++bright;
        else ++between;
    }
    EXPECT_GT(dark, 0);
    EXPECT_GT(bright, 0);
    EXPECT_GT(between, 0);
    for (size_t stage : {7u, 9u, 10u}) {
        const std::vector<int32_t>& shown = sink.positionsByStage[stage];
        // One position for the start and one per leaf: 4 leaves would give 5. A stage that skipped
        // a leaf or reported one twice would change the count even if the bar still ended at the
        // right place.
        ASSERT_EQ(shown.size(), static_cast<size_t>(leaves) + 1) << sink.stages[stage];
        EXPECT_EQ(shown.front(), 0);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_GE(shown.back(), 99) << sink.stages[stage];
    }
    // "<Radiocity>" itself only resets the bar.
    EXPECT_EQ(sink.positionsByStage[8], (std::vector<int32_t>{0}));
    // The portal sweeps stay below 100.
    for (size_t stage : {4u, 5u}) {
        const std::vector<int32_t>& shown = sink.positionsByStage[stage];
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_LE(shown.back(), 99);
    }
}

// The one-room level's compiled bytes are pinned: any change to numbering,
// geometry, lighting or layout shows here, and so does any dependence on the
// thread count.
TEST_F(CompileJobTest, SmallRoomGivesTheSameBytesForEveryThreadCount) {
    const std::string expected = ReadText(VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.vxm");
    // An empty expectation would match an empty output, so the comparison below would prove
    // nothing.
    ASSERT_FALSE(expected.empty());
    for (int threads : {1, 2, 3}) {
        RecordingSink sink;
        sink.input = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.map";
        sink.rad = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.rad";
        sink.output = (folder / "small_room.vxm").string();
        settings.threads = threads;
        ASSERT_EQ(Run(sink), CompileOutcome::Finished);
        // Compared as a plain bool because EXPECT_EQ would print both binary files on a mismatch;
        // the thread count is what tells the rounds apart.
        EXPECT_TRUE(ReadText(sink.output) == expected) << "threads " << threads;
    }
}

TEST_F(CompileJobTest, OutputThatCannotBeCreatedIsReportedAndTheRunEnds) {
    // An ordinary file takes the place of the output's parent folder, so nothing can be created
    // beneath it. The message must name that parent as the cause, after the full output path.
    std::ofstream(folder / "a-file") << "x";
    RecordingSink sink;
    sink.input = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.map";
    sink.output = (folder / "a-file" / "out.vxm").string();
    EXPECT_EQ(Run(sink), CompileOutcome::OutputNotCreated);
    // Before the tree: no stage ran.
    EXPECT_EQ(sink.stages, (std::vector<std::string>{"Loaded: 7 world brushes read; flood start: 0 0 0",
                                                     "Unable to create output file.",
                                                     sink.output + ": " + (folder / "a-file").string() +
                                                         " is not a folder"}));
    EXPECT_EQ(sink.finishCount, 1);
}

// A sink whose path answers fail as an allocation does when memory runs out:
// while the map is read (the input path) or while the file is written (the
// output path), after every stage before it ran.
class OutOfMemorySink : public RecordingSink {
public:
    // Selects which of the two answers throws; the other goes to the base class, so a run meets
    // just one point of failure.
    bool failInput = false;
    std::string InputPath() override {
        if (failInput) throw std::bad_alloc();
        return RecordingSink::InputPath();
    }
    std::string OutputPath() override {
        if (!failInput) throw std::bad_alloc();
        return RecordingSink::OutputPath();
    }
};

TEST_F(CompileJobTest, RunningOutOfMemoryEndsTheRunWithAClearLineAndNoOutput) {
    for (const bool whileReading : {true, false}) {
        SCOPED_TRACE(whileReading ? "while reading the map" : "while writing");
        OutOfMemorySink sink;
        sink.failInput = whileReading;
        sink.input = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.map";
        sink.output = (folder / "out.vxm").string();
        // Leaves an older result at the output path. A run that opened or truncated that file
        // before failing would lose it, and the last check of the loop would show that.
        std::ofstream(sink.output) << "previous";
        EXPECT_EQ(Run(sink), CompileOutcome::OutOfMemory);
        ASSERT_FALSE(sink.stages.empty());
        // The line must come last: a stage shown after it would mean the run went on once memory
        // had failed.
        EXPECT_EQ(sink.stages.back(), OUT_OF_MEMORY_LINE);
        EXPECT_EQ(std::count(sink.stages.begin(), sink.stages.end(), "<Done>"), 0);
        EXPECT_EQ(sink.finishCount, 1);
        EXPECT_EQ(ReadText(folder / "out.vxm"), "previous");
    }
}

}  // namespace
}  // namespace vexra

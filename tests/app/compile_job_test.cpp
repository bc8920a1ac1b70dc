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
    void SetUp() override { settings.logPath = folder / "Compile log.txt"; }

    CompileOutcome Run(RecordingSink& sink) { return RunCompileJob(sink, settings); }

    ScratchFolder folder;
    CompileSettings settings;
};

TEST(CompileLogTiming, SixSignificantDigits) {
    EXPECT_EQ(FormatSeconds(250), "0.25");
    EXPECT_EQ(FormatSeconds(0), "0");
    EXPECT_EQ(FormatSeconds(1234), "1.234");
    EXPECT_EQ(FormatSeconds(12345678), "12345.7");
    EXPECT_EQ(FormatSeconds(1000), "1");
}

TEST_F(CompileJobTest, MissingMapGivesOneLineAndAnEmptyLog) {
    RecordingSink sink;
    sink.input = (folder / "missing.map").string();
    sink.output = (folder / "missing.vxm").string();
    EXPECT_EQ(Run(sink), CompileOutcome::MapNotOpened);
    EXPECT_EQ(sink.stages, (std::vector<std::string>{"Could not open file."}));
    EXPECT_EQ(sink.finishCount, 1);
    ASSERT_TRUE(fs::exists(settings.logPath));
    EXPECT_EQ(fs::file_size(settings.logPath), 0u);
    EXPECT_FALSE(fs::exists(folder / "missing.vxm"));
}

TEST_F(CompileJobTest, EmptyInputPathCannotBeOpened) {
    RecordingSink sink;
    EXPECT_EQ(Run(sink), CompileOutcome::MapNotOpened);
    EXPECT_EQ(sink.stages, (std::vector<std::string>{"Could not open file."}));
}

TEST_F(CompileJobTest, LogThatCannotBeCreatedIsSkipped) {
    settings.logPath = folder / "no-such-folder" / "log.txt";
    RecordingSink sink;
    sink.input = (folder / "missing.map").string();
    EXPECT_EQ(Run(sink), CompileOutcome::MapNotOpened);
    EXPECT_EQ(sink.finishCount, 1);
}

TEST_F(CompileJobTest, MapWithoutWorldEntityStillWritesAFile) {
    const fs::path map = folder / "no_world.map";
    std::ofstream(map) << "{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 0\"\n}\n";
    RecordingSink sink;
    sink.input = map.string();
    sink.output = (folder / "no_world.vxm").string();
    EXPECT_EQ(Run(sink), CompileOutcome::Finished);
    EXPECT_EQ(sink.stages, (std::vector<std::string>{
                               "<BSP Tree and Hidden Surface Removal>", "     Creating Tree",
                               "<Portal Visibility Skeleton>", "<Radiocity>", "     Direct lighting",
                               "     Bounce lighting", "<Writing File>", "<Done>"}));
    EXPECT_EQ(Lines(ReadText(settings.logPath)), (std::vector<std::string>{"======= Creating tree. ======="}));
    EXPECT_TRUE(fs::exists(folder / "no_world.vxm"));
    EXPECT_EQ(sink.finishCount, 1);
}

TEST_F(CompileJobTest, SampleLevelRunsEveryStageAndLogsTheTreeStages) {
    RecordingSink sink;
    sink.input = VEXRA_SOURCE_DIR "/examples/three_rooms.map";
    sink.rad = VEXRA_SOURCE_DIR "/examples/three_rooms.rad";
    sink.output = (folder / "three_rooms.vxm").string();
    EXPECT_EQ(Run(sink), CompileOutcome::Finished);
    EXPECT_EQ(sink.stages,
              (std::vector<std::string>{"<BSP Tree and Hidden Surface Removal>", "     Creating Tree",
                                        "     Creating Portals", "     Linking Portals",
                                        "     Setting Visibility", "<Portal Visibility Skeleton>",
                                        "<Radiocity>", "     Direct lighting", "     Bounce lighting",
                                        "<Writing File>", "<Done>"}));
    const std::vector<std::string> log = Lines(ReadText(settings.logPath));
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0], "======= Creating tree. =======");
    EXPECT_EQ(log[1].rfind("Tree created in ", 0), 0u);
    EXPECT_EQ(log[2], "");
    EXPECT_EQ(log[3], "===== Creating portals. ======");
    EXPECT_EQ(log[4].rfind("Portals created in ", 0), 0u);
    EXPECT_EQ(log[6], "==== Setting visibility. =====");
    EXPECT_EQ(log[7].rfind("Visibility set in ", 0), 0u);
    for (int i : {1, 4, 7}) EXPECT_EQ(log[i].substr(log[i].size() - 9), " seconds.");
    EXPECT_GT(fs::file_size(folder / "three_rooms.vxm"), 68u);

    // Visible sets, direct and bounce lighting step once per reached leaf
    // (every leaf of this level has portals and faces), from 0 to 100.
    const CompiledMap compiled = ReadValidMap(folder / "three_rooms.vxm");
    const int32_t leaves = compiled.LeafCount();
    ASSERT_GT(leaves, 1);

    // Lit, but not flooded with light: some faces stay dark, some surfaces
    // are lit without being emitters, and some texels are partly lit.
    int dark = 0, bright = 0, between = 0;
    for (size_t texel = 0; texel + 2 < compiled.lightMaps.size(); texel += 3) {
        const int sum = compiled.lightMaps[texel] + compiled.lightMaps[texel + 1] + compiled.lightMaps[texel + 2];
        if (sum == 0) ++dark;
        else if (sum >= 600) ++bright;
        else ++between;
    }
    EXPECT_GT(dark, 0);
    EXPECT_GT(bright, 0);
    EXPECT_GT(between, 0);
    for (size_t stage : {5u, 7u, 8u}) {
        const std::vector<int32_t>& shown = sink.positionsByStage[stage];
        ASSERT_EQ(shown.size(), static_cast<size_t>(leaves) + 1) << sink.stages[stage];
        EXPECT_EQ(shown.front(), 0);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_GE(shown.back(), 99) << sink.stages[stage];
    }
    // "<Radiocity>" itself only resets the bar.
    EXPECT_EQ(sink.positionsByStage[6], (std::vector<int32_t>{0}));
    // The portal sweeps stay below 100.
    for (size_t stage : {2u, 3u}) {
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
    ASSERT_FALSE(expected.empty());
    for (int threads : {1, 2, 3}) {
        RecordingSink sink;
        sink.input = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.map";
        sink.rad = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.rad";
        sink.output = (folder / "small_room.vxm").string();
        settings.threads = threads;
        ASSERT_EQ(Run(sink), CompileOutcome::Finished);
        EXPECT_TRUE(ReadText(sink.output) == expected) << "threads " << threads;
    }
}

TEST_F(CompileJobTest, OutputThatCannotBeCreatedIsReportedAndTheRunEnds) {
    std::ofstream(folder / "a-file") << "x";
    RecordingSink sink;
    sink.input = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.map";
    sink.output = (folder / "a-file" / "out.vxm").string();
    EXPECT_EQ(Run(sink), CompileOutcome::OutputNotCreated);
    ASSERT_GE(sink.stages.size(), 2u);
    EXPECT_EQ(sink.stages[sink.stages.size() - 2], "Unable to create output file.");
    EXPECT_EQ(sink.stages.back(), "<Done>");
    EXPECT_EQ(sink.finishCount, 1);
}

// A sink whose path answers fail as an allocation does when memory runs out:
// while the map is read (the input path) or while the file is written (the
// output path), after every stage before it ran.
class OutOfMemorySink : public RecordingSink {
public:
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
        std::ofstream(sink.output) << "previous";
        EXPECT_EQ(Run(sink), CompileOutcome::OutOfMemory);
        ASSERT_FALSE(sink.stages.empty());
        EXPECT_EQ(sink.stages.back(), OUT_OF_MEMORY_LINE);
        EXPECT_EQ(std::count(sink.stages.begin(), sink.stages.end(), "<Done>"), 0);
        EXPECT_EQ(sink.finishCount, 1);
        EXPECT_EQ(ReadText(folder / "out.vxm"), "previous");
    }
}

}  // namespace
}  // namespace vexra

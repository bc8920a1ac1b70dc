/*
 * Pins down small rules that the rest of the program builds on: how progress adds up and is shown,
 * which sink is current, what an error holds by default, and how output, log and point file names
 * come from a given path. The sink tests drive a RecordingSink through the public calls and
 * compare what it kept.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "app/paths.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"

namespace vexra {
namespace {

using test::RecordingSink;

TEST(ProgressSinkArithmetic, StepOfTwelveAndAHalfShowsTruncatedPositions) {
    RecordingSink sink;
    sink.SetStep(12.5f);
    sink.AddStage("<Stage>");
    // AddStage has already recorded its reset to 0; dropping it leaves just the eight steps.
    sink.positions.clear();
    for (int i = 0; i < 8; ++i) sink.Step();
    // The fraction is kept between steps and cut off only for display: three steps make 37.5,
    // shown as 37, where adding up truncated values would give 36.
    EXPECT_EQ(sink.positions, (std::vector<int32_t>{12, 25, 37, 50, 62, 75, 87, 100}));
}

TEST(ProgressSinkArithmetic, AddStageResetsThePositionButKeepsTheStep) {
    RecordingSink sink;
    sink.SetStep(10.0f);
    sink.Step();
    sink.Step();
    sink.AddStage("     Next");
    EXPECT_EQ(sink.Position(), 0.0f);
    EXPECT_EQ(sink.positions.back(), 0);
    sink.Step();
    EXPECT_EQ(sink.positions.back(), 10);
    EXPECT_EQ(sink.stages, (std::vector<std::string>{"     Next"}));
}

TEST(ProgressSinkArithmetic, PositionsOutsideTheBarStayDisplayable) {
    EXPECT_EQ(ProgressSink::DisplayedPosition(99.99f), 99);
    EXPECT_EQ(ProgressSink::DisplayedPosition(250.0f), 100);
    EXPECT_EQ(ProgressSink::DisplayedPosition(INFINITY), 100);
    // NaN fails every ordered comparison and converting it to an integer is undefined, so it needs
    // an answer before the cast.
    EXPECT_EQ(ProgressSink::DisplayedPosition(NAN), 0);
    EXPECT_EQ(ProgressSink::DisplayedPosition(-3.0f), 0);
}

TEST(CurrentSink, PublishedSinkReceivesStageCalls) {
    RecordingSink sink;
    PublishCurrentSink(&sink);
    CurrentSink().AddStage("<Radiocity>");
    // Must come before the local sink goes out of scope, or the current sink would dangle.
    PublishCurrentSink(nullptr);
    CurrentSink().AddStage("ignored");  // the silent sink
    EXPECT_EQ(sink.stages, (std::vector<std::string>{"<Radiocity>"}));
}

TEST(ErrorType, DefaultsForCaptionAndStyle) {
    const CError plain("Start location is not in the tree.");
    EXPECT_EQ(plain.Message(), "Start location is not in the tree.");
    EXPECT_EQ(plain.Caption(), "Error:");
    EXPECT_EQ(plain.Style(), 48);
    const CError custom(nullptr, "Caption", 4);
    EXPECT_FALSE(custom.HasMessage());
    EXPECT_EQ(custom.Caption(), "Caption");
    EXPECT_EQ(custom.Style(), 4);
    const CError copy = plain;
    EXPECT_EQ(copy.Message(), plain.Message());
}

// The cut is at the last full stop of the whole path, folders included; with no full stop, or
// nothing before it, the result is empty.
TEST(OutputPathRule, ProposedFromTheLastFullStop) {
    struct Case {
        const char* input;
        const char* output;
    } cases[] = {
        {"maps/level.map", "maps/level.vxm"},
        {"my.maps/level", "my.vxm"},
        {"level", ""},
        {".map", ""},
        {"", ""},
        {"a.b.map", "a.b.vxm"},
        {"x.", "x.vxm"},
    };
    for (const Case& c : cases) EXPECT_EQ(ProposeOutputPath(c.input), c.output) << c.input;
}

TEST(PathsBesideTheFiles, LogBesideTheOutputAndPointFileBesideTheMap) {
    EXPECT_EQ(LogPathBeside("maps/level.vxm"), "maps/level.log");
    EXPECT_EQ(LogPathBeside("level"), "level.log");
    // An output named NAME.log is not its own log.
    EXPECT_EQ(LogPathBeside("out/level.log"), "out/level.log.log");
    // A device is written in place and gets no log beside it.
    EXPECT_EQ(LogPathBeside("/dev/null"), "");
    EXPECT_EQ(LogPathBeside(""), "");

    EXPECT_EQ(PointFileBeside("maps/level.map"), "maps/level.pts");
    // A map already named .pts gets the ending appended, so the point file cannot overwrite it.
    EXPECT_EQ(PointFileBeside("maps/level.pts"), "maps/level.pts.pts");
}

}  // namespace
}  // namespace vexra

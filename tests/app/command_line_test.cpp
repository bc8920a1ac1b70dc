// Runs the vexra binary as scripts and editors do: output into files, no
// terminal, no standard input; and the terminal sink on its own, with a fake
// clock, for what only a terminal shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/cli/terminal_sink.h"
#include "tests/support/cli_run.h"
#include "tests/support/files.h"

namespace vexra {
namespace {

namespace fs = std::filesystem;
using test::CliResult;
using test::ReadText;
using test::RunCliLine;
using test::VexraCli;
using test::ScratchFolder;

// One sealed room with a light: compiles in a blink.
const std::string kSmallRoom = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room";

class CommandLineTest : public ::testing::Test {
protected:
    CliResult Run(const std::string& arguments) { return RunCliLine(folder.Path(), arguments); }

    ScratchFolder folder;
};

TEST_F(CommandLineTest, MissingMapFailsNamingThePathAndTheReason) {
    const CliResult result = Run("compile missing.map --log log.txt");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Could not open file.\nmissing.map: No such file or directory\n");
    EXPECT_EQ(result.out, "");
    // No tree stage ran; the log keeps the run's record.
    const std::string log = ReadText(folder / "log.txt");
    EXPECT_EQ(log.find("Creating tree"), std::string::npos);
    EXPECT_NE(log.find("Command: " + std::string(VexraCli()) + " compile missing.map --log log.txt\n"),
              std::string::npos)
        << log;
}

TEST_F(CommandLineTest, OutputPathWithoutExtensionIsRefused) {
    const CliResult result = Run("compile level --log log.txt");
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("-o"), std::string::npos);
}

// Whatever the parser finds wrong with the command line, the status is
// the one scripts are told of; help and version are not errors.
TEST_F(CommandLineTest, UsageErrorsExitWithTwo) {
    const char* const lines[] = {"compile",    "compile a.map b.map", "compile a.map --threads -1",
                                 "frobnicate", "compile a.map --bogus", "info"};
    for (const char* arguments : lines) {
        SCOPED_TRACE(arguments);
        const CliResult result = Run(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err, "");
    }
}

TEST_F(CommandLineTest, HelpAndVersion) {
    CliResult result = Run("--version");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("vexra ", 0), 0u);
    result = Run("compile --help");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("--rad"), std::string::npos);
}

TEST_F(CommandLineTest, PipedCompilePrintsPlainStageLinesAndFindsTheLightTableBeside) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "level.map");
    fs::copy_file(kSmallRoom + std::string(".rad"), folder / "level.rad");
    const CliResult result = Run("compile level.map --log log.txt");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> got = test::Lines(result.out);
    ASSERT_EQ(got.size(), 13u) << result.out;
    EXPECT_EQ(got[0], "Using light table level.rad");
    EXPECT_EQ(got[1], "<BSP Tree and Hidden Surface Removal>");
    EXPECT_EQ(got[11], "<Done>");
    EXPECT_EQ(got[12].rfind("Wrote level.vxm in ", 0), 0u);
    EXPECT_TRUE(fs::exists(folder / "level.vxm"));
}

// A light table given by hand that is not there (a folder or a dangling
// link: tests/robustness): the level compiles unlit, as always, but the
// run says so, quiet or not; an empty value asks for no lights and says
// nothing.
TEST_F(CommandLineTest, MissingLightTableIsSaid) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "level.map");
    for (const char* quiet : {"", " -q"}) {
        SCOPED_TRACE(quiet);
        fs::remove(folder / "out.vxm");
        const CliResult result = Run("compile level.map -o out.vxm --log log.txt -r missing.rad" + std::string(quiet));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "vexra: cannot read the light table \"missing.rad\": compiling without lights.\n");
        EXPECT_TRUE(fs::exists(folder / "out.vxm"));
    }
    EXPECT_EQ(Run("compile level.map -o out.vxm --log log.txt -r ''").err, "");
}

TEST_F(CommandLineTest, QuietPrintsNothingOnSuccess) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "level.map");
    const CliResult result = Run("compile level.map -o out.vxm -r '' -q --log log.txt");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(folder / "out.vxm"));
}

TEST_F(CommandLineTest, UnwritableOutputFailsWithTheMessage) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "level.map");
    std::ofstream(folder / "file") << "x";
    const CliResult result = Run("compile level.map -o file/out.vxm -q --log log.txt");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Unable to create output file.\nfile/out.vxm: file is not a folder\n");
}

TEST_F(CommandLineTest, MapNamedLikeAPointFileSurvivesASealedCompile) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "room.pts");
    const CliResult result = Run("compile room.pts -q --log log.txt");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(folder / "room.pts"));
    EXPECT_TRUE(fs::exists(folder / "room.vxm"));
}

TEST_F(CommandLineTest, VisibleSetModeSaysWhichMadeTheSets) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "level.map");
    // Only the front end: the line, the status and the file, whatever the
    // mode's sets are.
    struct Case {
        const char* options;
        const char* line;  // the mode line printed before the stages; none for exact
    } cases[] = {
        {"", nullptr},
        {"--vis exact", nullptr},
        {"--vis beam",
         "Visible sets: beam mode, every leaf a straight sight line can reach (sound, not the exact search's bytes)"},
        {"--vis fast", "Visible sets: fast mode, a superset of the exact sets (for drafts only)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        fs::remove(folder / "out.vxm");
        const CliResult result = Run("compile level.map -o out.vxm -r '' --log log.txt " + std::string(c.options));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        if (c.line) {
            EXPECT_EQ(result.out.rfind(c.line + std::string("\n<BSP Tree"), 0), 0u) << result.out;
        } else {
            EXPECT_EQ(result.out.find("Visible sets"), std::string::npos) << result.out;
        }
        EXPECT_TRUE(fs::exists(folder / "out.vxm"));
    }
    EXPECT_EQ(Run("compile level.map -o out.vxm -r '' -q --log log.txt --vis beam").out, "");
    const CliResult unknown = Run("compile level.map -o unknown.vxm --log log.txt --vis slow");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_FALSE(fs::exists(folder / "unknown.vxm"));
    EXPECT_NE(Run("compile --help").out.find("beam"), std::string::npos);
}

// Into a file, as a log of a build pipeline: the stage lines unless the
// bar is asked for (a terminal of mpirun's, say, that the program cannot
// see as one); quiet wins over both.
TEST_F(CommandLineTest, ProgressChoosesTheBarOrTheStageLines) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "level.map");
    struct Case {
        const char* options;
        bool bar;
    } cases[] = {{"", false}, {"--progress auto", false}, {"--progress lines", false}, {"--progress bar", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const CliResult result = Run("compile level.map -o out.vxm -r '' --log log.txt " + std::string(c.options));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.find("\033[2K") != std::string::npos, c.bar) << result.out;
        // Either way every stage is there, and the closing line.
        EXPECT_NE(result.out.find("<Writing File>"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("\nWrote out.vxm in "), std::string::npos) << result.out;
    }
    EXPECT_EQ(Run("compile level.map -o out.vxm -r '' -q --progress bar --log log.txt").out, "");
    EXPECT_EQ(Run("compile level.map -o out.vxm -r '' --progress dots --log log.txt").status, 2);
}

TEST(TerminalSinkLines, ErrorLinesAreThoseWithoutStageForm) {
    EXPECT_TRUE(TerminalSink::IsErrorLine("Could not open file."));
    EXPECT_TRUE(TerminalSink::IsErrorLine("Unable to create output file."));
    EXPECT_FALSE(TerminalSink::IsErrorLine("<Done>"));
    EXPECT_FALSE(TerminalSink::IsErrorLine("     Creating Tree"));
}

// What a TerminalSink writes, on a fake clock that the test moves.
class TerminalSinkRun {
public:
    explicit TerminalSinkRun(TerminalSinkOptions options) {
        options.now = [this] { return now; };
        sink = std::make_unique<TerminalSink>(std::move(options), m_out, m_err);
    }
    ~TerminalSinkRun() {
        std::fclose(m_out);
        std::fclose(m_err);
        std::free(m_outText);
        std::free(m_errText);
    }
    std::string Out() { return Text(m_out, m_outText, m_outSize); }
    std::string Err() { return Text(m_err, m_errText, m_errSize); }

    TerminalSinkOptions::Clock::time_point now{};
    std::unique_ptr<TerminalSink> sink;

private:
    static std::string Text(std::FILE* file, char*& text, size_t& size) {
        std::fflush(file);
        return std::string(text, size);
    }
    char* m_outText = nullptr;
    char* m_errText = nullptr;
    size_t m_outSize = 0, m_errSize = 0;
    std::FILE* m_out = open_memstream(&m_outText, &m_outSize);
    std::FILE* m_err = open_memstream(&m_errText, &m_errSize);
};

const std::string kBeamHint =
    "Visible sets: the exact search can take very long on open levels; --vis beam computes sound sets in "
    "seconds.\n";

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(TerminalSinkHint, LongExactSetsOnATerminalPointToBeamOnce) {
    TerminalSinkOptions options;
    options.interactive = true;
    TerminalSinkRun run(options);
    // Another stage may take as long as it likes.
    run.sink->AddStage("<BSP Tree and Hidden Surface Removal>");
    run.now += std::chrono::minutes(5);
    run.sink->Tick();
    run.sink->AddStage("<Portal Visibility Skeleton>");
    run.now += EXACT_SETS_HINT_AFTER - std::chrono::milliseconds(1);
    run.sink->Tick();
    EXPECT_EQ(Count(run.Out(), kBeamHint), 0u);
    run.now += std::chrono::milliseconds(1);
    run.sink->Tick();
    // A line of its own, with the live bar drawn again below it.
    const std::string out = run.Out();
    ASSERT_EQ(Count(out, "\r\033[2K" + kBeamHint), 1u) << out;
    EXPECT_NE(out.find("Portal Visibility Skeleton>", out.find(kBeamHint)), std::string::npos);
    // Once per compile.
    run.now += std::chrono::hours(1);
    run.sink->Tick();
    run.sink->AddStage("<Radiocity>");
    run.sink->AddStage("<Portal Visibility Skeleton>");
    run.now += std::chrono::hours(1);
    run.sink->Tick();
    run.sink->Finish();
    EXPECT_EQ(Count(run.Out(), kBeamHint), 1u);
    EXPECT_EQ(run.Err(), "");
}

TEST(TerminalSinkHint, NoHintForOtherModesPipesOrQuiet) {
    struct Case {
        const char* what;
        VisMode mode;
        bool interactive;
        bool quiet;
        const char* out;  // the whole output; null: only that the hint is missing
    } cases[] = {
        {"beam", VisMode::Beam, true, false, nullptr},
        {"fast", VisMode::Fast, true, false, nullptr},
        {"a pipe", VisMode::Exact, false, false, "<Portal Visibility Skeleton>\n"},
        {"quiet", VisMode::Exact, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TerminalSinkOptions options;
        options.visMode = c.mode;
        options.interactive = c.interactive;
        options.quiet = c.quiet;
        TerminalSinkRun run(options);
        run.sink->AddStage("<Portal Visibility Skeleton>");
        run.now += std::chrono::hours(1);
        run.sink->Tick();
        run.sink->Finish();
        const std::string out = run.Out();
        EXPECT_EQ(out.find("--vis beam"), std::string::npos) << out;
        if (c.out) {
            EXPECT_EQ(out, c.out);
        }
    }
}

}  // namespace
}  // namespace vexra

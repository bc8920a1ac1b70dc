// Runs the vexra binary as scripts and editors do: output into files, no
// terminal, no standard input. (The sink's lines over long stages, on a fake
// clock: terminal_sink_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    // The stage lines as they are, each on its own line; after each but the
    // last its time, on a line that begins with "# " and names it.
    std::vector<std::string> got;
    std::vector<std::string> timed;
    for (const std::string& line : test::Lines(result.out)) {
        if (line.rfind("# ", 0) != 0) {
            got.push_back(line);
            continue;
        }
        ASSERT_FALSE(got.empty()) << result.out;
        const size_t first = got.back().find_first_not_of(' ');
        EXPECT_EQ(line.rfind("# " + got.back().substr(first) + ": took ", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 2), " s") << line;
        timed.push_back(got.back());
    }
    ASSERT_EQ(got.size(), 14u) << result.out;
    EXPECT_EQ(got[0], "Using light table level.rad");
    // The load summary is information on standard output, with no time.
    EXPECT_EQ(got[1], "Loaded: 7 world brushes read; flood start: 0 0 0");
    EXPECT_EQ(got[2], "<BSP Tree and Hidden Surface Removal>");
    EXPECT_EQ(got[12], "<Done>");
    EXPECT_EQ(got[13].rfind("Wrote level.vxm in ", 0), 0u);
    EXPECT_EQ(timed, std::vector<std::string>(got.begin() + 2, got.begin() + 12));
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
            EXPECT_EQ(result.out.rfind(c.line + std::string("\nLoaded: "), 0), 0u) << result.out;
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

}  // namespace
}  // namespace vexra

// Runs the vexra binary as scripts and editors do: output into files, no
// terminal, no standard input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/cli/terminal_sink.h"

namespace vexra {
namespace {

namespace fs = std::filesystem;

// One sealed room with a light: compiles in a blink.
const std::string kSmallRoom = VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room";

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("vexra-cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    RunResult Run(const std::string& arguments) {
        const fs::path out = folder / "stdout.txt", err = folder / "stderr.txt";
        const std::string command = std::string("cd '") + folder.string() + "' && '" + VEXRA_CLI + "' " +
                                    arguments + " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
        RunResult result;
        const int raw = std::system(command.c_str());
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = ReadFile(out);
        result.err = ReadFile(err);
        return result;
    }

    fs::path folder;
};

TEST_F(CommandLineTest, MissingMapFailsWithTheMessageAndLeavesAnEmptyLog) {
    const RunResult result = Run("compile missing.map --log log.txt");
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.err, "Could not open file.\n");
    EXPECT_EQ(result.out, "");
    ASSERT_TRUE(fs::exists(folder / "log.txt"));
    EXPECT_EQ(fs::file_size(folder / "log.txt"), 0u);
}

TEST_F(CommandLineTest, OutputPathWithoutExtensionIsRefused) {
    const RunResult result = Run("compile level --log log.txt");
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("-o"), std::string::npos);
}

TEST_F(CommandLineTest, HelpAndVersion) {
    RunResult result = Run("--version");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("vexra ", 0), 0u);
    result = Run("compile --help");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("--rad"), std::string::npos);
}

TEST_F(CommandLineTest, PipedCompilePrintsPlainStageLinesAndFindsTheLightTableBeside) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "level.map");
    fs::copy_file(kSmallRoom + std::string(".rad"), folder / "level.rad");
    const RunResult result = Run("compile level.map --log log.txt");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::stringstream lines(result.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 13u) << result.out;
    EXPECT_EQ(got[0], "Using light table level.rad");
    EXPECT_EQ(got[1], "<BSP Tree and Hidden Surface Removal>");
    EXPECT_EQ(got[11], "<Done>");
    EXPECT_EQ(got[12].rfind("Wrote level.vxm in ", 0), 0u);
    EXPECT_TRUE(fs::exists(folder / "level.vxm"));
}

TEST_F(CommandLineTest, QuietPrintsNothingOnSuccess) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "level.map");
    const RunResult result = Run("compile level.map -o out.vxm -r '' -q --log log.txt");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(folder / "out.vxm"));
}

TEST_F(CommandLineTest, UnwritableOutputFailsWithTheMessage) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "level.map");
    std::ofstream(folder / "file") << "x";
    const RunResult result = Run("compile level.map -o file/out.vxm -q --log log.txt");
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.err, "Unable to create output file.\n");
}

TEST_F(CommandLineTest, MapNamedLikeAPointFileSurvivesASealedCompile) {
    fs::copy_file(kSmallRoom + std::string(".map"), folder / "room.pts");
    const RunResult result = Run("compile room.pts -q --log log.txt");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(folder / "room.pts"));
    EXPECT_TRUE(fs::exists(folder / "room.vxm"));
}

TEST(TerminalSinkLines, ErrorLinesAreThoseWithoutStageForm) {
    EXPECT_TRUE(TerminalSink::IsErrorLine("Could not open file."));
    EXPECT_TRUE(TerminalSink::IsErrorLine("Unable to create output file."));
    EXPECT_FALSE(TerminalSink::IsErrorLine("<Done>"));
    EXPECT_FALSE(TerminalSink::IsErrorLine("     Creating Tree"));
}

}  // namespace
}  // namespace vexra

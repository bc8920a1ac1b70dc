// Ctrl-C: the command line ends a long compile promptly and leaves the
// previous output file as it was, with no temporary file beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/interrupt.h"
#include "bench/level_generator.h"
#include "output/compiled_map.h"
#include "tests/support/cli_run.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"

namespace vexra::test {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

const std::string PREVIOUS = "the previous output";

struct SignalCase {
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class InterruptTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(InterruptTest, EndsTheCompilePromptlyAndKeepsThePreviousOutput) {
    ScratchFolder folder;
    // A grid of rooms whose exact visible sets take minutes: the signal
    // always finds the compile at work.
    bench::LevelSettings settings;
    settings.rows = 4;
    settings.columns = 4;
    const bench::GeneratedLevel level = bench::GenerateLevel(settings);
    WriteText(folder.Path() / "level.map", level.map);
    WriteText(folder.Path() / "level.rad", level.rad);
    WriteText(folder.Path() / "level.vxm", PREVIOUS);

    CliProcess process(folder.Path(), {"compile", "level.map", "--vis", "exact", "--log", "log.txt"});
    ASSERT_TRUE(process.Started());
    // Stage lines are printed as the stages begin; wait for the costly one.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (process.Out().find("<Portal Visibility Skeleton>") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(process.Out().find("<Portal Visibility Skeleton>"), std::string::npos) << process.Out();

    process.Signal(GetParam().signal);
    // A generous bound, not a timing: the waiting thread looks every 200 ms.
    const CliResult result = process.Wait(10s);
    ASSERT_TRUE(result.exited) << "still running 10 s after the signal";
    EXPECT_EQ(result.status, 128 + GetParam().signal);
    EXPECT_NE(result.err.find("Interrupted."), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("<Done>"), std::string::npos);
    EXPECT_EQ(ReadText(folder.Path() / "level.vxm"), PREVIOUS);
    EXPECT_TRUE(TemporaryFilesIn(folder.Path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(SignalCase{"CtrlC", SIGINT}, SignalCase{"Terminate", SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// The registry is process-wide and is closed for good by a removal, so each
// of these runs in a child process of its own.

TEST(TemporaryFilesDeathTest, RemovalDeletesRegisteredFilesAndRefusesNewOnes) {
    ScratchFolder folder;
    const std::string first = (folder.Path() / "a.tmp-1").string();
    const std::string renamed = (folder.Path() / "b.tmp-2").string();
    const std::string final = (folder.Path() / "b.vxm").string();
    EXPECT_EXIT(
        {
            const int a = CreateTemporaryFile(first, 0644);
            const int b = CreateTemporaryFile(renamed, 0644);
            if (a < 0 || b < 0) std::_Exit(10);
            ::close(a);
            ::close(b);
            // b is complete: renamed into place and released.
            if (::rename(renamed.c_str(), final.c_str()) != 0) std::_Exit(11);
            ReleaseTemporaryFile(renamed);
            if (RemoveTemporaryFiles() != 1) std::_Exit(12);
            if (fs::exists(first) || !fs::exists(final)) std::_Exit(13);
            // From now on nothing can be created...
            if (CreateTemporaryFile((folder.Path() / "c.tmp-3").string(), 0644) != -1 || errno != ECANCELED)
                std::_Exit(14);
            // ... so a write that races the interruption fails and keeps
            // the previous file.
            if (WriteCompiledMapFile(final, CompiledMapImage{}) != WriteResult::CannotCreate) std::_Exit(15);
            std::_Exit(fs::file_size(final) == 0 && TemporaryFilesIn(folder.Path()).empty() ? 0 : 16);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TemporaryFiles, CreationIsExclusiveAndReleaseFreesTheSlot) {
    ScratchFolder folder;
    const std::string path = (folder.Path() / "x.tmp-1").string();
    WriteText(path, "someone else's");
    EXPECT_EQ(CreateTemporaryFile(path, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadText(path), "someone else's");
    fs::remove(path);
    // Far more creations than slots, each released: no slot stays taken.
    for (int i = 0; i < 4 * MAX_TEMPORARY_FILES; ++i) {
        const int fd = CreateTemporaryFile(path, 0644);
        ASSERT_GE(fd, 0) << i;
        ::close(fd);
        ::unlink(path.c_str());
        ReleaseTemporaryFile(path);
    }
    EXPECT_EQ(CreateTemporaryFile(std::string(MAX_TEMPORARY_PATH, 'a'), 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
}  // namespace vexra::test

// Compiles across processes, started as a studio starts them: mpirun with
// the vexra binary. The file rank 0 writes must be the one a single process
// writes, for every process and thread count; a process that dies must end
// the compile with a message and leave the previous output in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/level_generator.h"
#include "tests/support/cli_run.h"
#include "tests/support/files.h"

namespace vexra::test {
namespace {

namespace fs = std::filesystem;

// mpirun with what this machine needs: more processes than cores, no
// binding of a process to one core (each runs threads of its own), and the
// launcher's consent to run as root where the tests run so.
std::vector<std::string> Launcher(int processes) {
    std::vector<std::string> argv = {VEXRA_MPIEXEC, "-np", std::to_string(processes), "--oversubscribe",
                                     "--bind-to", "none"};
    if (::geteuid() == 0) argv.push_back("--allow-run-as-root");
    argv.push_back(VexraCli());
    return argv;
}

CliResult RunDistributed(const fs::path& folder, int processes, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = Launcher(processes);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CliProcess process(folder, VEXRA_MPIEXEC, argv);
    EXPECT_TRUE(process.Started());
    return process.Wait(std::chrono::seconds(240));
}

struct Level {
    const char* name;
    std::string map;                 // copied into the folder as level.map
    std::string rad;                 // empty: none
    std::vector<std::string> start;  // extra arguments for the flood start
};

std::vector<Level> Levels() {
    bench::LevelSettings settings;  // 2 x 2 rooms with pillars, ramps and lights
    const bench::GeneratedLevel generated = bench::GenerateLevel(settings);
    return {
        // One small room: several shared steps have fewer items than processes.
        {"small_room", ReadText(FixturePath("app", "small_room.map")), ReadText(FixturePath("app", "small_room.rad")),
         {}},
        {"sample", ReadText(VEXRA_SOURCE_DIR "/examples/three_rooms.map"),
         ReadText(VEXRA_SOURCE_DIR "/examples/three_rooms.rad"), {}},
        {"rooms2x2", generated.map, generated.rad, {}},
        {"hl_currents", ReadText(VEXRA_TEST_DATA_DIR "/real/ericw-tools/hl_currents.map"), "",
         {"--start-entity", "info_player_start"}},
    };
}

// One level in both modes: one process, then 2 processes of 1 thread and
// 3 of 2 threads (more threads than the stages' first items at times).
TEST(DistributedCompile, WritesTheFileOneProcessWrites) {
    for (const Level& level : Levels()) {
        for (const char* vis : {"exact", "beam"}) {
            SCOPED_TRACE(std::string(level.name) + ", " + vis);
            ScratchFolder folder;
            ASSERT_FALSE(level.map.empty()) << "missing map of " << level.name;
            WriteText(folder / "level.map", level.map);
            std::vector<std::string> arguments = {"compile", "level.map", "--vis", vis, "-r",
                                                  level.rad.empty() ? "" : "level.rad"};
            if (!level.rad.empty()) WriteText(folder / "level.rad", level.rad);
            arguments.insert(arguments.end(), level.start.begin(), level.start.end());

            std::vector<std::string> single = arguments;
            single.insert(single.end(), {"-o", "single.vxm", "-q"});
            const CliResult one = RunCli(folder.Path(), single);
            ASSERT_TRUE(one.exited && one.status == 0) << one.err;
            const std::vector<uint8_t> expected = ReadFileBytes(folder / "single.vxm");
            ASSERT_FALSE(expected.empty());

            for (const auto& [processes, threads] : {std::pair{2, "1"}, std::pair{3, "2"}}) {
                SCOPED_TRACE(std::to_string(processes) + " processes of " + threads + " threads");
                const std::string output = "shared" + std::to_string(processes) + ".vxm";
                std::vector<std::string> shared = arguments;
                shared.insert(shared.end(), {"-o", output, "--threads", threads});
                const CliResult run = RunDistributed(folder.Path(), processes, shared);
                ASSERT_TRUE(run.exited && run.status == 0) << run.out << run.err;
                EXPECT_NE(run.out.find("Distributed compile: " + std::to_string(processes) + " processes"),
                          std::string::npos)
                    << run.out;
                // Rank 0 alone speaks: one line of its own, once; stage
                // lines, no bar, although Open MPI gives it a terminal.
                EXPECT_EQ(run.out.find("Wrote " + output), run.out.rfind("Wrote " + output)) << run.out;
                EXPECT_EQ(run.out.find("\033[2K"), std::string::npos) << run.out;
                EXPECT_NE(run.out.find("\n<Portal Visibility Skeleton>\n"), std::string::npos) << run.out;
                EXPECT_EQ(ReadFileBytes(folder / output), expected);
            }
        }
    }
}

// Every process builds the tree itself, so each must take the rule of the
// command line: a scored tree gives the same file over processes too, and
// the output says which tree made it.
TEST(DistributedCompile, BuildsTheScoredTreeInEveryProcess) {
    ScratchFolder folder;
    WriteText(folder / "level.map", ReadText(VEXRA_SOURCE_DIR "/examples/three_rooms.map"));
    WriteText(folder / "level.rad", ReadText(VEXRA_SOURCE_DIR "/examples/three_rooms.rad"));
    const std::vector<std::string> arguments = {"compile", "level.map", "--tree", "scored", "--vis", "beam"};

    std::vector<std::string> single = arguments;
    single.insert(single.end(), {"-o", "single.vxm"});
    const CliResult one = RunCli(folder.Path(), single);
    ASSERT_TRUE(one.exited && one.status == 0) << one.err;
    EXPECT_NE(one.out.find("\nTree: scored splitting planes"), std::string::npos) << one.out;
    const std::vector<uint8_t> expected = ReadFileBytes(folder / "single.vxm");
    ASSERT_FALSE(expected.empty());
    // The first-face tree's file differs: the rule took effect.
    std::vector<std::string> first = {"compile", "level.map", "--vis", "beam", "-q", "-o", "first.vxm"};
    ASSERT_EQ(RunCli(folder.Path(), first).status, 0);
    EXPECT_NE(ReadFileBytes(folder / "first.vxm"), expected);

    std::vector<std::string> shared = arguments;
    shared.insert(shared.end(), {"-o", "shared.vxm", "--threads", "1"});
    const CliResult run = RunDistributed(folder.Path(), 2, shared);
    ASSERT_TRUE(run.exited && run.status == 0) << run.out << run.err;
    EXPECT_EQ(ReadFileBytes(folder / "shared.vxm"), expected);
}

// Process ids of the vexra processes run by mpirun for `output`, with the
// rank the launcher gave each.
std::vector<std::pair<pid_t, int>> RanksWriting(const std::string& output) {
    std::vector<std::pair<pid_t, int>> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (arguments.rfind(VexraCli(), 0) != 0 || arguments.find(output) == std::string::npos) continue;
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environment, variable, '\0')) {
            const std::string key = "OMPI_COMM_WORLD_RANK=";
            if (variable.rfind(key, 0) == 0) {
                found.emplace_back(std::stoi(name), std::stoi(variable.substr(key.size())));
            }
        }
    }
    return found;
}

// A process that dies (mpirun ends the others; rank 0 says so) and one that
// stops answering (rank 0 notices the silence): either way the compile ends
// with a message and the previous output stays.
TEST(DistributedCompile, ALostProcessEndsTheCompileAndKeepsThePreviousOutput) {
    struct Loss {
        const char* name;
        int signal;
        const char* message;
    };
    for (const Loss& loss : {Loss{"killed", SIGKILL, "the distributed compile stopped"},
                             Loss{"stopped", SIGSTOP, "process 1 has not answered for 2 s"}}) {
        SCOPED_TRACE(loss.name);
        ScratchFolder folder;
        // Exact sets of 3 x 2 rooms on one thread: seconds of shared work in
        // which to lose a process.
        bench::LevelSettings settings;
        settings.columns = 3;
        const bench::GeneratedLevel level = bench::GenerateLevel(settings);
        WriteText(folder / "level.map", level.map);
        WriteText(folder / "level.rad", level.rad);
        const std::string output = std::string(loss.name) + "-run.vxm";
        WriteText(folder / output, "the previous output");

        std::vector<std::string> argv = Launcher(2);
        argv.insert(argv.end(), {"compile", "level.map", "-o", output, "--threads", "1", "--process-timeout", "2"});
        CliProcess process(folder.Path(), VEXRA_MPIEXEC, argv);
        ASSERT_TRUE(process.Started());
        // Wait for rank 0's line of the shared stage, then take rank 1 away.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (process.Out().find("<Portal Visibility Skeleton>") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the visible sets never started";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        bool lost = false;
        for (const auto& [pid, rank] : RanksWriting(output)) {
            if (rank == 1) lost = ::kill(pid, loss.signal) == 0;
        }
        ASSERT_TRUE(lost) << "no process of rank 1 found";

        const CliResult result = process.Wait(std::chrono::seconds(60));
        EXPECT_TRUE(!result.exited || result.status != 0);
        EXPECT_NE(result.err.find(loss.message), std::string::npos) << result.err;
        EXPECT_EQ(ReadText(folder / output), "the previous output");
        // Nothing left behind: no temporary output beside the file, only
        // the log of the run.
        const std::string log = std::string(loss.name) + "-run.log";
        std::vector<std::string> expected = {output, log, "level.map", "level.rad", "stderr.txt", "stdout.txt"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folder.Names(), expected);
        EXPECT_TRUE(RanksWriting(output).empty()) << "a process of the compile is still there";
    }
}

}  // namespace
}  // namespace vexra::test

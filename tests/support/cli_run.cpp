/*
 * Starts a child process with posix_spawn, sends its output to two files and collects its status
 * with waitpid. Both runners build a CliProcess, expect it to have started and call Wait, which
 * reaps the child and then reads the files back. The steps share m_pid, which is positive only
 * while there is a child to reap.
 */
#include "tests/support/cli_run.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "tests/support/files.h"

extern char** environ;

namespace vexra::test {

namespace fs = std::filesystem;

namespace {

// Long enough for any run of the tests, short of the test's own timeout.
constexpr std::chrono::seconds RUN_BOUND(120);

std::vector<std::string> WithProgram(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {VEXRA_CLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}  // namespace

CliProcess::CliProcess(const fs::path& folder, const std::vector<std::string>& arguments)
    : CliProcess(folder, VEXRA_CLI, WithProgram(arguments)) {}

CliProcess::CliProcess(const fs::path& folder, const std::string& program, std::vector<std::string> argv)
    : m_out(folder / "stdout.txt"), m_err(folder / "stderr.txt") {
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    // The pointers refer to this constructor's own argv strings, which outlive the spawn call; the
    // null ends the list.
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so both output paths are opened from the parent's
    // directory, even for a relative folder, before the child moves.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, pointers.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

CliProcess::~CliProcess() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void CliProcess::Signal(int signal) { ::kill(m_pid, signal); }

std::string CliProcess::Out() const { return ReadText(m_out); }

CliResult CliProcess::Wait(std::chrono::seconds bound) {
    CliResult result;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int raw = 0;
    while (m_pid > 0) {
        const pid_t done = ::waitpid(m_pid, &raw, WNOHANG);
        if (done == m_pid) {
            // A reaped pid may be reused by the system; clearing it keeps the destructor from
            // killing an unrelated process.
            m_pid = -1;
            result.exited = WIFEXITED(raw);
            result.status = result.exited ? WEXITSTATUS(raw) : -1;
            break;
        }
        // Tested after waitpid, so a child that has already ended keeps its real status even when
        // the bound has passed.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.out = ReadText(m_out);
    result.err = ReadText(m_err);
    return result;
}

const char* VexraCli() { return VEXRA_CLI; }

CliResult RunCli(const fs::path& folder, const std::vector<std::string>& arguments) {
    CliProcess process(folder, arguments);
    EXPECT_TRUE(process.Started());
    return process.Wait(RUN_BOUND);
}

// Skips WithProgram, as the shell is the program here: for the arguments -r '' the script is exec,
// the quoted binary path, then -r ''.
CliResult RunCliLine(const fs::path& folder, const std::string& arguments) {
    // The shell splits the line and hands over to vexra itself, so the
    // status is the binary's own.
    CliProcess process(folder, "/bin/sh", {"sh", "-c", std::string("exec '") + VEXRA_CLI + "' " + arguments});
    EXPECT_TRUE(process.Started());
    return process.Wait(RUN_BOUND);
}

}  // namespace vexra::test

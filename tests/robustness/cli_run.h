// Runs the vexra binary in a child process, in a scratch folder, with its
// output into files, as a script would; and looks at what it left behind.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vexra::test {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct CliResult {
    bool exited = false;  // false: killed by a signal (or by the time bound)
    int status = -1;      // exit status when exited
    std::string out;
    std::string err;
};

// A started vexra process; its standard output and error go to files in the
// folder, its standard input is /dev/null.
class CliProcess {
public:
    CliProcess(const fs::path& folder, const std::vector<std::string>& arguments)
        : m_out(folder / "stdout.txt"), m_err(folder / "stderr.txt") {
        std::vector<std::string> argv = {VEXRA_CLI};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (std::string& argument : argv) pointers.push_back(argument.data());
        pointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Relative paths in the arguments are relative to the folder.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (posix_spawn(&m_pid, VEXRA_CLI, &actions, nullptr, pointers.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CliProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signal) { ::kill(m_pid, signal); }
    std::string Out() const { return ReadText(m_out); }

    // Waits for the process to end; past the bound it is killed, and the
    // result says it did not exit.
    CliResult Wait(std::chrono::seconds bound) {
        CliResult result;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int raw = 0;
        while (m_pid > 0) {
            const pid_t done = ::waitpid(m_pid, &raw, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                result.exited = WIFEXITED(raw);
                result.status = result.exited ? WEXITSTATUS(raw) : -1;
                break;
            }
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

private:
    fs::path m_out;
    fs::path m_err;
    pid_t m_pid = -1;
};

// Runs to the end; no run of the bad-input table comes near the bound.
inline CliResult RunCli(const fs::path& folder, const std::vector<std::string>& arguments) {
    CliProcess process(folder, arguments);
    EXPECT_TRUE(process.Started());
    return process.Wait(std::chrono::seconds(120));
}

// Names in the folder that the writer uses for its temporary files.
inline std::vector<std::string> TemporaryFilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
}

// A scratch folder per test, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("vexra-robust-") + info->test_suite_name() + "-" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        m_path = fs::temp_directory_path() / name;
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

}  // namespace vexra::test

// Runs the vexra binary in a child process, in a folder, with its output
// into files and no standard input, as scripts and editors run it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vexra::test {

struct CliResult {
    bool exited = false;  // false: killed by a signal (or by the time bound)
    int status = -1;      // exit status when exited
    std::string out;
    std::string err;
};

// A started vexra process; its standard output and error go to stdout.txt
// and stderr.txt in the folder, its standard input is /dev/null, and
// relative paths in its arguments are relative to the folder.
class CliProcess {
public:
    CliProcess(const std::filesystem::path& folder, const std::vector<std::string>& arguments);
    // `program` with argv as given (argv[0] included), with the same files.
    CliProcess(const std::filesystem::path& folder, const std::string& program, std::vector<std::string> argv);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signal);
    // Standard output so far.
    std::string Out() const;

    // Waits for the process to end; past the bound it is killed, and the
    // result says it did not exit.
    CliResult Wait(std::chrono::seconds bound);

private:
    std::filesystem::path m_out;
    std::filesystem::path m_err;
    pid_t m_pid = -1;
};

// The vexra binary the tests run.
const char* VexraCli();

// Runs to the end; no run of the tests comes near the bound.
CliResult RunCli(const std::filesystem::path& folder, const std::vector<std::string>& arguments);
// The same, with the arguments in one line as a shell reads it (so "-r ''"
// passes an empty argument).
CliResult RunCliLine(const std::filesystem::path& folder, const std::string& arguments);

}  // namespace vexra::test

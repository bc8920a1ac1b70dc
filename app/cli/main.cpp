// vexra: the command-line front end. It turns the command line into a
// CompileJob (or another tool's call) and the outcome into an exit status.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "app/cli/info_command.h"
#include "app/cli/terminal_sink.h"
#include "app/compile_job.h"
#include "app/interrupt.h"
#include "app/paths.h"
#include "app/worker_thread.h"

namespace {

constexpr int EXIT_COMPILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct CompileArguments {
    std::string map;
    std::string output;
    std::string rad;
    bool radGiven = false;
    std::string log;
    bool quiet = false;
    int threads = 0;
    std::string vis = "exact";
};

// The light table beside the map: same base name, extension "rad".
std::string LightTableBeside(const std::string& mapPath) {
    std::filesystem::path rad(mapPath);
    rad.replace_extension("rad");
    std::error_code error;
    return std::filesystem::is_regular_file(rad, error) ? rad.string() : std::string();
}

int RunCompile(const CompileArguments& arguments) {
    vexra::TerminalSinkOptions options;
    options.inputPath = arguments.map;
    options.quiet = arguments.quiet;
    options.interactive = !arguments.quiet && isatty(STDOUT_FILENO) == 1;

    options.outputPath = arguments.output.empty() ? vexra::ProposeOutputPath(arguments.map) : arguments.output;
    if (options.outputPath.empty()) {
        std::fprintf(stderr,
                     "vexra: cannot derive an output path from \"%s\": it has no extension. "
                     "Give one with -o.\n",
                     arguments.map.c_str());
        return EXIT_USAGE;
    }

    if (arguments.radGiven) {
        options.radPath = arguments.rad;
    } else {
        options.radPath = LightTableBeside(arguments.map);
        if (!options.radPath.empty() && !arguments.quiet)
            std::printf("Using light table %s\n", options.radPath.c_str());
    }

    vexra::CompileSettings settings;
    settings.logPath = arguments.log.empty() ? vexra::DefaultLogPath() : std::filesystem::path(arguments.log);
    settings.threads = arguments.threads;
    settings.visMode = arguments.vis == "fast" ? vexra::VisMode::Fast : vexra::VisMode::Exact;
    if (settings.visMode == vexra::VisMode::Fast && !arguments.quiet)
        std::printf("Visible sets: fast mode, a superset of the exact sets (for drafts only)\n");

    vexra::TerminalSink sink(options, stdout, stderr);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    vexra::CompileOutcome outcome = vexra::CompileOutcome::Finished;
    const auto start = std::chrono::steady_clock::now();

    // Ctrl-C ends the run from the waiting loop below, which removes the
    // writer's temporary file; the previous output file stays as it was.
    vexra::InstallInterruptHandlers();
    vexra::WorkerThread worker;
    const bool started = worker.Start([&] {
        const vexra::CompileOutcome result = vexra::CompileJob(sink, settings);
        std::lock_guard lock(mutex);
        outcome = result;
        finished = true;
        done.notify_one();
    });
    if (!started) {
        std::fprintf(stderr, "vexra: cannot start the compile thread.\n");
        return EXIT_COMPILE_FAILED;
    }
    {
        std::unique_lock lock(mutex);
        while (!done.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished; })) {
            if (const int signal = vexra::InterruptSignal()) vexra::ExitInterrupted(signal);
            lock.unlock();
            sink.Tick();
            lock.lock();
        }
    }
    worker.Join();

    if (outcome != vexra::CompileOutcome::Finished) return EXIT_COMPILE_FAILED;
    if (!arguments.quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Wrote %s in %.2f seconds.\n", options.outputPath.c_str(), seconds);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Vexra Compiler: compiles a level map and its light table into a compiled map (.vxm)."};
    app.set_version_flag("--version", std::string("vexra ") + VEXRA_VERSION);
    app.require_subcommand(1);

    CompileArguments compile;
    CLI::App* compileCommand = app.add_subcommand("compile", "Compile a map file into a compiled map file");
    compileCommand->add_option("MAP", compile.map, "The map file to compile")->required();
    compileCommand->add_option("-o,--output", compile.output,
                               "Output file (default: the map path with the extension .vxm)");
    compileCommand
        ->add_option("-r,--rad", compile.rad,
                     "Light table file (default: NAME.rad beside NAME.map when it exists; "
                     "an empty value compiles without lights)")
        ->each([&compile](const std::string&) { compile.radGiven = true; });
    compileCommand->add_option("--log", compile.log,
                               "Log file of the tree stages (default: \"Compile log.txt\" in "
                               "$XDG_STATE_HOME/vexra or ~/.local/state/vexra)");
    compileCommand->add_flag("-q,--quiet", compile.quiet, "Print only errors");
    compileCommand->add_option("--threads", compile.threads, "Threads of the parallel stages (default: every core)")
        ->check(CLI::NonNegativeNumber);
    compileCommand->add_option("--vis", compile.vis,
                               "Visible sets: exact (default) or fast, a cheap superset for draft compiles")
        ->check(CLI::IsMember({"exact", "fast"}));

    std::string infoPath;
    vexra::InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand("info", "Summarise a compiled map file and check it");
    infoCommand->add_option("FILE", infoPath, "The compiled map file (.vxm)")->required();
    infoCommand->add_flag("--check", info.check, "Validate every invariant; exit non-zero on the first violation");
    infoCommand->add_flag("--json", info.json, "Print one JSON object for scripts");

    CLI11_PARSE(app, argc, argv);

    if (compileCommand->parsed()) return RunCompile(compile);
    if (infoCommand->parsed()) return vexra::RunInfoCommand(infoPath, info, std::cout, std::cerr);
    return EXIT_USAGE;
}

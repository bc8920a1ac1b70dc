// vexra: the command-line front end. It turns the command line into a
// CompileJob (or another tool's call) and the outcome into an exit status.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/info_command.h"
#include "app/cli/render_command.h"
#include "app/cli/terminal_sink.h"
#include "app/compile_job.h"
#include "base/interrupt.h"
#include "app/paths.h"
#include "base/worker_thread.h"
#ifdef VEXRA_WITH_MPI
#include "app/distributed/mpi_share.h"
#endif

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
    std::string progress = "auto";
    int threads = 0;
    std::string vis = "exact";
    std::string tree = "first";
    std::vector<float> start;  // map file coordinates, three numbers or none
    std::string startEntity;
    bool leakTest = false;
    int processTimeout = 60;
};

// A point of the map file as the loader stores it: second and third
// numbers swapped.
vexra::Vector3 FromMapFile(const std::vector<float>& numbers) {
    return vexra::SwapMapAxes(vexra::Vector3(numbers[0], numbers[1], numbers[2]));
}

std::string MapFilePoint(vexra::Vector3 point) {
    const vexra::Vector3 file = vexra::SwapMapAxes(point);
    char text[96];
    std::snprintf(text, sizeof text, "%g %g %g", file.x + 0.0, file.y + 0.0, file.z + 0.0);
    return text;
}

// The flood start of --start or --start-entity (the origin without them).
// False after an error message when the entity is not in the map. A map
// that cannot be read is left to the compile job, which reports it.
bool ResolveStart(const CompileArguments& arguments, vexra::Vector3& start) {
    if (!arguments.start.empty()) {
        start = FromMapFile(arguments.start);
    } else if (!arguments.startEntity.empty()) {
        const std::optional<vexra::Vector3> origin = vexra::FindEntityOrigin(arguments.map, arguments.startEntity);
        if (!origin) {
            if (!std::ifstream(arguments.map)) return true;
            std::fprintf(stderr, "vexra: %s has no entity of class \"%s\" with an origin.\n", arguments.map.c_str(),
                         arguments.startEntity.c_str());
            return false;
        }
        start = *origin;
        if (!arguments.quiet)
            std::printf("Flood start: %s at %s\n", arguments.startEntity.c_str(), MapFilePoint(start).c_str());
    }
    return true;
}

// The light table beside the map: same base name, extension "rad".
std::string LightTableBeside(const std::string& mapPath) {
    std::filesystem::path rad(mapPath);
    rad.replace_extension("rad");
    std::error_code error;
    return std::filesystem::is_regular_file(rad, error) ? rad.string() : std::string();
}

// Runs the compile job on the worker thread while this thread waits: every
// 200 ms it calls tick, and once a signal came it ends the process with the
// message `interrupted` (ExitInterrupted), which removes the writer's
// temporary file, so that the previous output file stays as it was. Empty
// when the worker thread cannot start.
std::optional<vexra::CompileOutcome> RunOnWorker(vexra::ProgressSink& sink, const vexra::CompileSettings& settings,
                                                  const char* interrupted, const std::function<void()>& tick) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    vexra::CompileOutcome outcome = vexra::CompileOutcome::Finished;
    vexra::InstallInterruptHandlers();
    vexra::WorkerThread worker;
    const bool started = worker.Start([&] {
        const vexra::CompileOutcome result = vexra::CompileJob(sink, settings);
        std::lock_guard lock(mutex);
        outcome = result;
        finished = true;
        done.notify_one();
    });
    if (!started) return std::nullopt;
    {
        std::unique_lock lock(mutex);
        while (!done.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished; })) {
            if (const int signal = vexra::InterruptSignal()) vexra::ExitInterrupted(signal, interrupted);
            lock.unlock();
            tick();
            lock.lock();
        }
    }
    worker.Join();
    return outcome;
}

#ifdef VEXRA_WITH_MPI
// Outcomes of a distributed compile that one process may reach alone (the
// others reach the rest alike): the others would wait for it.
bool FailedAlone(vexra::CompileOutcome outcome) {
    return outcome == vexra::CompileOutcome::OutOfMemory || outcome == vexra::CompileOutcome::ShareFailed;
}

// What rank 0 tells the other processes of a distributed compile before it
// starts: whether to go on (or the exit status it ends with), the flood
// start, and the map and light table themselves, so that the other
// machines need no copy of them.
struct DistributedStart {
    int32_t status = 0;  // 0: compile; else every process ends with it
    vexra::Vector3 start = vexra::START_LOCATION;
};

// Rank 0: sends its decision and, to go on, the start and the input files.
void SendStart(vexra::MpiSession& session, const DistributedStart& decision, const std::string& map,
               const std::string& rad) {
    std::vector<uint8_t> bytes(sizeof decision);
    std::memcpy(bytes.data(), &decision, sizeof decision);
    bool present = true;
    session.Broadcast(bytes, present);
    if (decision.status != 0) return;
    bytes.clear();
    present = vexra::ReadWholeFile(map, bytes);
    session.Broadcast(bytes, present);
    bytes.clear();
    present = !rad.empty() && vexra::ReadWholeFile(rad, bytes);
    session.Broadcast(bytes, present);
}

// Every other rank: compiles what rank 0 sent, silently, and writes nothing.
int RunCompileShare(const CompileArguments& arguments, vexra::MpiSession& session) {
    std::vector<uint8_t> bytes;
    bool present = false;
    session.Broadcast(bytes, present);
    DistributedStart decision;
    if (bytes.size() != sizeof decision) session.Abort(EXIT_COMPILE_FAILED);
    std::memcpy(&decision, bytes.data(), sizeof decision);
    if (decision.status != 0) return decision.status;

    vexra::ReceivedFiles files;
    vexra::SilentSink sink;
    auto keep = [&](const char* suffix) {
        const std::filesystem::path path = files.Write(suffix, bytes);
        if (path.empty()) {
            std::fprintf(stderr,
                         "vexra: process %d cannot write its copy of the input files in the temporary folder.\n",
                         session.Rank());
            session.Abort(EXIT_COMPILE_FAILED);
        }
        return path.string();
    };
    session.Broadcast(bytes, present);
    // A map rank 0 could not read: a path that does not exist, so that this
    // compile stops where rank 0's does.
    sink.input = present ? keep(".map") : "/nonexistent/vexra-rank-map";
    session.Broadcast(bytes, present);
    if (present) sink.rad = keep(".rad");
    sink.output = "/nonexistent/vexra-rank-output";

    vexra::CompileSettings settings;
    settings.threads = arguments.threads;
    settings.visMode = vexra::VisModeNamed(arguments.vis);
    settings.tree = vexra::TreeRuleNamed(arguments.tree);
    settings.start = decision.start;
    settings.leakTest = arguments.leakTest;
    settings.share = &session;

    // The launcher ends the processes when one of them fails; rank 0 says so.
    const std::optional<vexra::CompileOutcome> outcome = RunOnWorker(sink, settings, nullptr, [] {});
    if (!outcome || FailedAlone(*outcome)) session.Abort(EXIT_COMPILE_FAILED);
    return *outcome == vexra::CompileOutcome::Finished ? 0 : EXIT_COMPILE_FAILED;
}
#endif

int RunCompile(const CompileArguments& arguments, [[maybe_unused]] vexra::WorkShare* share) {
#ifdef VEXRA_WITH_MPI
    // The only WorkShare of this program.
    auto* session = static_cast<vexra::MpiSession*>(share);
    if (session) session->SetSilenceLimit(std::chrono::seconds(arguments.processTimeout));
    if (session && session->Rank() != 0) return RunCompileShare(arguments, *session);
    // Rank 0 tells the others whether and how to go on before any return.
    auto tellOthers = [&](int status, vexra::Vector3 start = vexra::START_LOCATION, const std::string& rad = {}) {
        if (!session) return status;
        SendStart(*session, DistributedStart{status, start}, arguments.map, rad);
        return status;
    };
#else
    auto tellOthers = [](int status, vexra::Vector3 = {}, const std::string& = {}) { return status; };
#endif
    vexra::TerminalSinkOptions options;
    options.inputPath = arguments.map;
    options.quiet = arguments.quiet;
    // Open MPI hands every process a terminal of its own, whatever mpirun
    // itself writes to (mostly a log, for a compile that runs for hours):
    // there the bar is drawn only when asked for.
    const bool terminal = isatty(STDOUT_FILENO) == 1 && share == nullptr;
    options.interactive =
        !arguments.quiet && (arguments.progress == "bar" || (arguments.progress == "auto" && terminal));

    options.outputPath = arguments.output.empty() ? vexra::ProposeOutputPath(arguments.map) : arguments.output;
    if (options.outputPath.empty()) {
        std::fprintf(stderr,
                     "vexra: cannot derive an output path from \"%s\": it has no extension. "
                     "Give one with -o.\n",
                     arguments.map.c_str());
        return tellOthers(EXIT_USAGE);
    }

    if (arguments.radGiven) {
        options.radPath = arguments.rad;
        // A light table that cannot be read leaves the level unlit, and the
        // compile goes on; a path given by hand that leads to none is most
        // likely mistyped, so it is said (on standard error, as leaks are).
        std::error_code error;
        if (!options.radPath.empty() && !(std::filesystem::is_regular_file(options.radPath, error) &&
                                          std::ifstream(options.radPath, std::ios::binary).good()))
            std::fprintf(stderr, "vexra: cannot read the light table \"%s\": compiling without lights.\n",
                         options.radPath.c_str());
    } else {
        options.radPath = LightTableBeside(arguments.map);
        if (!options.radPath.empty() && !arguments.quiet)
            std::printf("Using light table %s\n", options.radPath.c_str());
    }

    vexra::CompileSettings settings;
    settings.logPath = arguments.log.empty() ? vexra::DefaultLogPath() : std::filesystem::path(arguments.log);
    settings.threads = arguments.threads;
    settings.visMode = vexra::VisModeNamed(arguments.vis);
    options.visMode = settings.visMode;
    if (!arguments.quiet) {
        // The default, exact, needs no line.
        if (settings.visMode == vexra::VisMode::Beam)
            std::printf("Visible sets: beam mode, every leaf a straight sight line can reach "
                        "(sound, not the exact search's bytes)\n");
        if (settings.visMode == vexra::VisMode::Fast)
            std::printf("Visible sets: fast mode, a superset of the exact sets (for drafts only)\n");
    }
    settings.tree = vexra::TreeRuleNamed(arguments.tree);
    // The default, the first-face tree, needs no line.
    if (!arguments.quiet && settings.tree == vexra::TreeRule::Scored)
        std::printf("Tree: scored splitting planes, far fewer leaves (not the first-face tree's bytes)\n");
    if (!ResolveStart(arguments, settings.start)) return tellOthers(EXIT_COMPILE_FAILED);
    tellOthers(0, settings.start, options.radPath);
    settings.share = share;
    if (vexra::IsShared(share) && !arguments.quiet)
        std::printf("Distributed compile: %d processes share the visible sets and the lighting\n", share->Ranks());
    settings.pointFilePath = std::filesystem::path(arguments.map).replace_extension("pts");
    // A map that is itself named NAME.pts must never be taken for its own
    // point file, which a sealed compile removes.
    if (settings.pointFilePath == std::filesystem::path(arguments.map)) settings.pointFilePath += ".pts";
    settings.leakTest = arguments.leakTest;

    vexra::TerminalSink sink(options, stdout, stderr);
    const auto start = std::chrono::steady_clock::now();
    // In a distributed compile the launcher ends every process when one of
    // them fails.
    const char* interrupted = vexra::IsShared(share)
                                  ? "vexra: the distributed compile stopped: one of its processes ended or could not "
                                    "be reached, or the run was interrupted. No output file written."
                                  : "Interrupted.";
    const std::optional<vexra::CompileOutcome> outcome =
        RunOnWorker(sink, settings, interrupted, [&sink] { sink.Tick(); });
    if (!outcome) {
        std::fprintf(stderr, "vexra: cannot start the compile thread.\n");
#ifdef VEXRA_WITH_MPI
        if (session) session->Abort(EXIT_COMPILE_FAILED);
#endif
        return EXIT_COMPILE_FAILED;
    }
#ifdef VEXRA_WITH_MPI
    if (session && FailedAlone(*outcome)) session->Abort(EXIT_COMPILE_FAILED);
#endif
    if (*outcome != vexra::CompileOutcome::Finished) return EXIT_COMPILE_FAILED;
    if (!arguments.quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Wrote %s in %.2f seconds.\n", options.outputPath.c_str(), seconds);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vexra::WorkShare* share = nullptr;
#ifdef VEXRA_WITH_MPI
    // Started by mpirun: one process of a distributed compile.
    std::unique_ptr<vexra::MpiSession> session;
    try {
        session = vexra::MpiSession::StartIfLaunched(argc, argv);
    } catch (const vexra::WorkShareError& error) {
        std::fprintf(stderr, "vexra: %s\n", error.what());
        return EXIT_COMPILE_FAILED;
    }
    if (session) {
        // A process that stops answering, or a message that cannot get
        // through, ends every process at once: threads may still be
        // computing, and the others would wait.
        vexra::MpiSession* shared = session.get();
        session->SetFailureHandler([shared](const std::string& why) {
            std::fprintf(stderr, "vexra: the distributed compile failed (process %d): %s. No output file written.\n",
                         shared->Rank(), why.c_str());
            std::fflush(stderr);
            vexra::RemoveTemporaryFiles();
            shared->Abort(EXIT_COMPILE_FAILED);
        });
    }
    share = session.get();
    // Only rank 0 speaks; the others compute their share.
    const bool speaks = !session || session->Rank() == 0;
#else
    const bool speaks = true;
#endif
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
    compileCommand
        ->add_option("--progress", compile.progress,
                     "How the stages show: bar (a live progress bar), lines (a line as each stage starts) or "
                     "auto (default: the bar on a terminal, lines into a file or pipe and under mpirun)")
        ->check(CLI::IsMember({"auto", "bar", "lines"}));
    compileCommand->add_option("--threads", compile.threads, "Threads of the parallel stages (default: every core)")
        ->check(CLI::NonNegativeNumber);
    compileCommand
        ->add_option("--vis", compile.vis,
                     "Visible sets: exact (default; can take very long on open levels), beam (every leaf a "
                     "straight sight line can reach, far faster on open levels, not the exact bytes) or fast "
                     "(a cheap superset for draft compiles)")
        ->check(CLI::IsMember({"exact", "beam", "fast"}));
    compileCommand
        ->add_option("--tree", compile.tree,
                     "How the BSP tree takes each node's splitting plane: first (default; the plane of the "
                     "first face that has one) or scored (the plane that splits least and balances best; far "
                     "fewer leaves, so every later stage is faster; not the first-face tree's bytes)")
        ->check(CLI::IsMember({"first", "scored"}));
    CLI::Option* startOption =
        compileCommand
            ->add_option("--start", compile.start,
                         "Flood from this point, in map file coordinates (x y z as the editor shows them; "
                         "the compiler swaps y and z as it does for brushes) (default: 0 0 0)")
            ->expected(3)
            ->type_name("X Y Z");
    compileCommand
        ->add_option("--start-entity", compile.startEntity,
                     "Flood from the \"origin\" of the first entity of this class, e.g. info_player_start")
        ->excludes(startOption);
    compileCommand
        ->add_option("--process-timeout", compile.processTimeout,
                     "Under mpirun: end the compile when a process that holds work has not answered for this "
                     "many seconds (default: 60)")
        ->check(CLI::PositiveNumber);
    compileCommand->add_flag("--leaktest", compile.leakTest,
                             "Make a leak an error: no output file, exit status 1 (a leak is otherwise a "
                             "warning; either way NAME.pts beside NAME.map shows the way out)");

    std::string infoPath;
    vexra::InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand("info", "Summarise a compiled map file and check it");
    infoCommand->add_option("FILE", infoPath, "The compiled map file (.vxm)")->required();
    infoCommand->add_flag("--check", info.check, "Validate every invariant; exit non-zero on the first violation");
    infoCommand->add_flag("--json", info.json, "Print one JSON object for scripts");

    std::string renderPath;
    vexra::RenderOptions render;
    std::vector<float> renderCamera;
    std::vector<float> renderLookAt;
    std::string renderSize = "800x600";
    bool lightMapsOnly = false;
    bool unlit = false;
    CLI::App* renderCommand = app.add_subcommand(
        "render", "Draw a compiled map with its light maps into a PNG picture (a software renderer)");
    renderCommand->footer(
        "Positions are map file coordinates: x y z as the level editor shows them, z up. The compiled map "
        "stores them with y and z swapped (as the compiler reads brushes); render swaps them back.");
    renderCommand->add_option("FILE", renderPath, "The compiled map file (.vxm)")->required();
    renderCommand->add_option("-o,--output", render.output, "The picture of the view (.png)");
    renderCommand->add_option("--atlas", render.atlas,
                              "Every light map as a grid of 16 x 16 tiles in face order (.png), with or without -o");
    CLI::Option* cameraOption = renderCommand
                                    ->add_option("--camera", renderCamera,
                                                 "Camera position (default: the start entity's origin, else 0 0 0, "
                                                 "the compiler's default flood start)")
                                    ->expected(3)
                                    ->type_name("X Y Z");
    renderCommand
        ->add_option("--look-at", renderLookAt,
                     "Point the camera looks at (default: along the longest open level direction from the "
                     "camera, of 16 probed)")
        ->expected(3)
        ->type_name("X Y Z");
    renderCommand
        ->add_option("--start-entity", render.startEntity,
                     "Camera at the \"origin\" of the first entity of this class, e.g. info_player_start")
        ->excludes(cameraOption);
    renderCommand->add_option("--map", render.mapPath,
                              "The map file that holds the start entity (default: FILE with the extension .map)");
    renderCommand->add_option("--fov", render.fieldOfView, "Horizontal field of view in degrees (default: 90)")
        ->check(CLI::Range(1.0, 170.0));
    renderCommand->add_option("--size", renderSize, "Picture size (default: 800x600)")->type_name("WIDTHxHEIGHT");
    CLI::Option* lightMapsOption = renderCommand->add_flag(
        "--lightmaps-only", lightMapsOnly, "White surfaces lit by the light maps alone, to judge the lighting");
    renderCommand->add_flag("--unlit", unlit, "Texture colours without the light maps")->excludes(lightMapsOption);
    renderCommand->add_flag("--nearest", render.nearestTexels, "Show each light-map texel as a flat cell");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version end here as a success; every other error of
        // the command line is a usage error, whatever the parser numbers it.
        const int status = speaks ? app.exit(error) : error.get_exit_code();
        return status == 0 ? 0 : EXIT_USAGE;
    }

    if (compileCommand->parsed()) return RunCompile(compile, share);
    if (!speaks) return 0;
    if (infoCommand->parsed()) return vexra::RunInfoCommand(infoPath, info, std::cout, std::cerr);
    if (renderCommand->parsed()) {
        if (!vexra::ParseImageSize(renderSize, render.width, render.height)) {
            std::fprintf(stderr, "vexra render: --size must be WIDTHxHEIGHT, each 1 to %d\n", vexra::RENDER_MAX_SIZE);
            return EXIT_USAGE;
        }
        if (!renderCamera.empty()) render.camera = vexra::Vector3(renderCamera[0], renderCamera[1], renderCamera[2]);
        if (!renderLookAt.empty()) render.lookAt = vexra::Vector3(renderLookAt[0], renderLookAt[1], renderLookAt[2]);
        render.shading = lightMapsOnly ? vexra::Shading::LightMapsOnly
                                       : (unlit ? vexra::Shading::Unlit : vexra::Shading::Lit);
        return vexra::RunRenderCommand(renderPath, render, std::cout, std::cerr);
    }
    return EXIT_USAGE;
}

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
#include <set>
#include <string>
#include <vector>

#include "mapinput/map_entities.h"
#include "app/cli/info_command.h"
#include "app/cli/render_command.h"
#include "app/cli/terminal_sink.h"
#include "app/as_designed.h"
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
    vexra::LoadOptions load;  // --with-groups, --skip-tool-brushes, --skip-open-brushes, --fit-level
    bool leakTest = false;
    bool solidBrushes = false;
    int processTimeout = 60;
    vexra::LightingSettings lighting;  // --entity-lights, --light-scale, --subdivide
    std::string commandLine;  // as the log records it
    bool asDesigned = false;
    // The options given on the command line, which override the parts of
    // --as-designed.
    std::set<std::string, std::less<>> given;
};

// The command line as a shell would take it back: arguments with blanks or
// shell characters in single quotes.
std::string JoinCommandLine(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i > 0) line += ' ';
        const bool plain = !argument.empty() && argument.find_first_not_of(
                                                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                    "0123456789_-+=.,/:@%") == std::string::npos;
        if (plain) {
            line += argument;
            continue;
        }
        line += '\'';
        for (const char c : argument) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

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

// The flood start of --start (the origin without it) and how it was
// chosen, for the load summary. --start-entity is resolved by the compile
// job, which reads the map's entities.
void ResolveStart(const CompileArguments& arguments, vexra::CompileSettings& settings) {
    if (!arguments.start.empty()) {
        settings.start = FromMapFile(arguments.start);
        settings.startDescription = MapFilePoint(settings.start) + " (--start)";
    }
    settings.startEntity = arguments.startEntity;
}

// What every process of a compile takes from the command line: the stages'
// choices, the same for rank 0 and the others of a distributed compile.
vexra::CompileSettings StageSettings(const CompileArguments& arguments) {
    vexra::CompileSettings settings;
    settings.threads = arguments.threads;
    settings.visMode = vexra::VisModeNamed(arguments.vis);
    settings.load = arguments.load;
    settings.leakTest = arguments.leakTest;
    settings.solidBrushes = arguments.solidBrushes;
    settings.tree = vexra::TreeRuleNamed(arguments.tree);
    settings.lighting = arguments.lighting;
    ResolveStart(arguments, settings);
    if (arguments.asDesigned)
        vexra::ApplyAsDesigned(settings, [&](std::string_view option) { return arguments.given.contains(option); });
    return settings;
}

// The light table beside the map, as the dialog finds it too.
using vexra::LightTableBeside;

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

    vexra::CompileSettings settings = StageSettings(arguments);
    settings.start = decision.start;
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

    vexra::CompileSettings settings = StageSettings(arguments);
    settings.logPath = arguments.log.empty() ? vexra::LogPathBeside(options.outputPath)
                                             : std::filesystem::path(arguments.log);
    settings.commandLine = arguments.commandLine;
    options.visMode = settings.visMode;
    if (!arguments.quiet) {
        // The default, exact, needs no line.
        if (settings.visMode == vexra::VisMode::Beam)
            std::printf("Visible sets: beam mode, every leaf a straight sight line can reach "
                        "(sound, not the exact search's bytes)\n");
        if (settings.visMode == vexra::VisMode::Fast)
            std::printf("Visible sets: fast mode, a superset of the exact sets (for drafts only)\n");
        // Nor does the default tree, the first-face one.
        if (settings.tree == vexra::TreeRule::Scored)
            std::printf("Tree: scored splitting planes, far fewer leaves (not the first-face tree's bytes)\n");
    }
    settings.pointFilePath = vexra::PointFileBeside(arguments.map);
    if (vexra::IsShared(share)) {
        // The compile job checks these too, but the other processes must
        // not start on a compile that rank 0 then refuses.
        if (const std::optional<std::string> refusal = vexra::FindOverwrittenInput(
                {{"the map", arguments.map}, {"the light table", options.radPath}},
                {{"the output file", options.outputPath},
                 {"the log", settings.logPath},
                 {"the point file", settings.pointFilePath}})) {
            std::fprintf(stderr, "%s\n", refusal->c_str());
            return tellOthers(EXIT_USAGE);
        }
        if (const std::optional<std::string> problem = vexra::OutputFolderProblem(options.outputPath)) {
            std::fprintf(stderr, "Unable to create output file.\n%s: %s\n", options.outputPath.c_str(),
                         problem->c_str());
            return tellOthers(EXIT_COMPILE_FAILED);
        }
    }
    tellOthers(0, settings.start, options.radPath);
    settings.share = share;
    if (vexra::IsShared(share) && !arguments.quiet)
        std::printf("Distributed compile: %d processes share the visible sets and the lighting\n", share->Ranks());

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
    if (*outcome == vexra::CompileOutcome::InputWouldBeOverwritten) return EXIT_USAGE;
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
                               "Log file of the compile: the tree stages' banners and timings, then the command "
                               "line, every stage line with its time, the warnings and the outcome (default: the "
                               "output path with the extension .log, beside it)");
    compileCommand->add_flag("-q,--quiet", compile.quiet, "Print only errors");
    compileCommand
        ->add_option("--progress", compile.progress,
                     "How the stages show: bar (a live progress bar), lines (a line as each stage starts; "
                     "between them, lines beginning with \"# \" give long stages' progress every 10 s and each "
                     "stage's time) or auto (default: the bar on a terminal, lines into a file or pipe and under "
                     "mpirun)")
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
                     "Flood from the \"origin\" of the first entity of this class, e.g. info_player_start; auto: "
                     "the player's start, the first class of " + vexra::PlayerStartClassList() + " the map has")
        ->excludes(startOption);
    compileCommand->add_flag("--as-designed", compile.asDesigned,
                             "Compile the map as its designer means it, for an editor's compile profile: " +
                                 vexra::AsDesignedSummary() +
                                 ". An option given as well overrides its part (--vis exact, --with-groups=false)");
    compileCommand->add_flag("--with-groups", compile.load.withGroups,
                             "Compile the brushes of func_group, func_detail and func_detail_* entities (an "
                             "editor's groups, layers and detail) with the world's");
    compileCommand->add_flag("--skip-tool-brushes", compile.load.skipToolBrushes,
                             "Leave out brushes whose every side is a tool texture (CLIP, TRIGGER, ORIGIN, HINT, "
                             "SKIP and their relatives; the README lists them)");
    compileCommand->add_flag("--skip-open-brushes", compile.load.skipOpenBrushes,
                             "Leave out brushes of fewer than four sides, which bound no space (sheets and wedges "
                             "of decompiled maps)");
    compileCommand->add_flag("--fit-level", compile.load.fitLevel,
                             "Size the squares that faces and portals are cut from to the level (default: half-size "
                             "5800, which cuts off the parts of larger levels beyond it)");
    compileCommand
        ->add_option("--process-timeout", compile.processTimeout,
                     "Under mpirun: end the compile when a process that holds work has not answered for this "
                     "many seconds (default: 60)")
        ->check(CLI::PositiveNumber);
    compileCommand->add_flag("--leaktest", compile.leakTest,
                             "Make a leak an error: no output file, exit status 1 (a leak is otherwise a "
                             "warning; either way NAME.pts beside NAME.map shows the way out)");
    // Lighting beyond the light table.
    compileCommand->add_flag("--entity-lights", compile.lighting.entityLights,
                             "Light the level by its light entities too: point lights and spotlights, the sun "
                             "(light_environment) and info_texlights records");
    compileCommand
        ->add_option("--light-scale", compile.lighting.lightScale,
                     "Multiply every emitter's strength (light table and entities) by this (default: 1)")
        ->check(CLI::NonNegativeNumber);
    compileCommand
        ->add_option("--subdivide", compile.lighting.subdivide,
                     "Cut faces longer than this many units along their texture axes into pieces, each with "
                     "its own light map (default: 0, off; 256 gives texels of at most 16 units)")
        ->check(CLI::NonNegativeNumber);
    compileCommand->add_flag("--solid-brushes", compile.solidBrushes,
                             "Treat the inside of world brushes as solid: the flood never enters a leaf that lies "
                             "within a brush, so it cannot leak through one (default: every leaf is open space)");

    std::string infoPath;
    vexra::InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand(
        "info", "Summarise a compiled map file and check every invariant (exit status 1 when one is broken)");
    infoCommand->add_option("FILE", infoPath, "The compiled map file (.vxm)")->required();
    // Every run checks; the flag stays for the scripts that give it.
    bool checkGiven = false;
    infoCommand->add_flag("--check", checkGiven, "Accepted for older scripts: every run validates every invariant");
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
                     "Camera at the \"origin\" of the first entity of this class, e.g. info_player_start; "
                     "auto: the player's start, as for compile")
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

    if (compileCommand->parsed()) {
        compile.commandLine = JoinCommandLine(argc, argv);
        for (const CLI::Option* option : compileCommand->get_options())
            if (option->count() > 0)
                for (const std::string& name : option->get_lnames()) compile.given.insert("--" + name);
        return RunCompile(compile, share);
    }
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

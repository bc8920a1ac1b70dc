#include "app/compile_job.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>

#include "bsp/leak.h"
#include "bsp/leaf_visibility.h"
#include "bsp/visible_sets.h"
#include "output/compiled_map.h"
#include "radiosity/light_table.h"
#include "radiosity/lighting.h"

namespace vexra {

namespace {

// Milliseconds of a monotonic clock; differences wrap as unsigned 32-bit.
uint32_t ClockMilliseconds() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void LogTiming(CompileLog& log, const char* what, uint32_t start) {
    log.Line(std::string(what) + FormatSeconds(ClockMilliseconds() - start) + " seconds.");
}

// 100 / count (or 1 / count * 100), computed in double and rounded once.
float StepFor(double numerator, int32_t count) {
    return static_cast<float>(numerator / static_cast<double>(count));
}

}  // namespace

CompileLog::CompileLog(const std::filesystem::path& path) {
    if (!path.empty()) m_stream.open(path, std::ios::out | std::ios::trunc);
}

void CompileLog::Line(std::string_view text) {
    if (!m_stream.is_open()) return;
    m_stream << text << '\n';
    m_stream.flush();
}

std::string FormatSeconds(uint32_t milliseconds) {
    const float seconds = static_cast<float>(static_cast<double>(milliseconds) / 1000.0);
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(seconds));
    return text;
}

int32_t CountReachedLeaves(BspNode* root) {
    int32_t count = 0;
    WalkInOrder(root, [&count](BspNode& node) {
        if (node.IsLeaf() && node.reached) ++count;
    });
    return count;
}

bool RunTreeStages(MapData& map, Vector3 start, std::unique_ptr<PortalArray>& portals,
                   std::unique_ptr<BspNode>& root, CompileLog& log, int threads, TreeRule tree) {
    ProgressSink& sink = CurrentSink();
    log.Line("======= Creating tree. =======");
    uint32_t clock = ClockMilliseconds();
    sink.AddStage("<BSP Tree and Hidden Surface Removal>");
    sink.AddStage("     Creating Tree");
    sink.SetStep(static_cast<float>(1.0 / static_cast<double>(map.FaceCount()) * 100.0));

    root = BuildTree(map, tree);
    if (!root) return false;
    LogTiming(log, "Tree created in ", clock);

    log.Line("");
    log.Line("===== Creating portals. ======");
    clock = ClockMilliseconds();
    NumberEntries(map.planes);
    std::vector<Plane> planeArray;
    FillPlaneArray(planeArray, map.planes);
    LinkPortals(planeArray, root.get(), portals, threads);
    LogTiming(log, "Portals created in ", clock);

    log.Line("");
    log.Line("==== Setting visibility. =====");
    clock = ClockMilliseconds();
    if (portals) SetVisibility(root.get(), start);
    LogTiming(log, "Visibility set in ", clock);
    return portals != nullptr;
}

namespace {

// The entity class of the player's start, which real levels place inside.
constexpr const char* PLAYER_START_CLASS = "info_player_start";

// Reports a leak with stage lines and writes its point file, or removes a
// stale point file when the level is sealed. True when the level leaks.
bool ReportLeak(ProgressSink& sink, const CompileSettings& settings, BspNode* root) {
    const LeakReport leak = FindLeak(root, settings.start);
    std::error_code error;
    if (!leak.leaks) {
        if (!settings.pointFilePath.empty()) std::filesystem::remove(settings.pointFilePath, error);
        return false;
    }
    for (const std::string& line : DescribeLeak(leak, root)) sink.AddStage(line);
    // Most real levels have the origin outside their walls, in the void
    // around them or in a pocket of it that leads out. Their player start
    // is the usual way in, so when the flood from there stays in, the
    // report points to it. When that leaks as well (it may have been the
    // start), the map needs mending, not another start.
    const std::optional<Vector3> player = FindEntityOrigin(sink.InputPath(), PLAYER_START_CLASS);
    if (player && !FindLeak(root, *player).leaks)
        sink.AddStage("Leak: the map has an " + std::string(PLAYER_START_CLASS) + " at (" + FormatMapPoint(*player) +
                      "): compile with --start-entity " + PLAYER_START_CLASS + " to flood from there.");
    if (!settings.pointFilePath.empty()) {
        const std::string path = settings.pointFilePath.string();
        sink.AddStage(WritePointFile(settings.pointFilePath, LeakPoints(leak.path))
                          ? "Leak: point file " + path
                          : "Leak: unable to write point file " + path);
    }
    return true;
}

// The stages after the map is loaded. Split out so that an escaping CError
// still finds the run's data owned by CompileJob and freed there.
CompileOutcome RunStages(ProgressSink& sink, const CompileSettings& settings, MapData& map,
                         std::unique_ptr<BspNode>& root, std::unique_ptr<PortalArray>& portals,
                         CompileLog& log) {
    const bool treeBuilt = RunTreeStages(map, settings.start, portals, root, log, settings.threads, settings.tree);
    // The leak search follows the portals, which are still linked here.
    if (treeBuilt && settings.leakCheck && ReportLeak(sink, settings, root.get()) && settings.leakTest) {
        sink.AddStage("Leak test failed: no output file written.");
        return CompileOutcome::Leaked;
    }

    const int32_t count = CountReachedLeaves(root.get());
    sink.SetStep(StepFor(100.0, count));
    sink.AddStage(VISIBLE_SETS_STAGE);
    VisibilityOptions visibility;
    visibility.threads = settings.threads;
    visibility.mode = settings.visMode;
    visibility.share = settings.share;
    BuildVisibleSets(root.get(), visibility);
    FreePortals(portals);

    sink.AddStage("<Radiocity>");
    sink.SetStep(StepFor(100.0, count));
    LightTable lights = LoadLightTable(map.textures, sink.RadPath());
    BuildLightMaps(root.get(), lights);
    FreeLightTable(lights);

    sink.AddStage("     Direct lighting");
    LightingOptions lighting;
    lighting.threads = settings.threads;
    lighting.share = settings.share;
    DirectLighting(root.get(), root.get(), lighting);

    sink.AddStage("     Bounce lighting");
    ComputeFaceAverages(root.get());
    // Only rank 0 writes, so only it needs the final light.
    lighting.shareEverywhere = false;
    BounceLighting(root.get(), root.get(), lighting);
    if (settings.share && settings.share->Rank() != 0) return CompileOutcome::Finished;

    sink.AddStage("<Writing File>");
    switch (WriteCompiledMap(root.get(), map)) {
        case WriteResult::Written: return CompileOutcome::Finished;
        case WriteResult::CannotCreate: return CompileOutcome::OutputNotCreated;
        case WriteResult::WriteFailed: return CompileOutcome::OutputNotWritten;
    }
    return CompileOutcome::Finished;
}

}  // namespace

CompileOutcome CompileJob(ProgressSink& sink, const CompileSettings& settings) {
    PublishCurrentSink(&sink);
    CompileLog log(settings.logPath);

    MapData map;
    std::unique_ptr<BspNode> root;
    std::unique_ptr<PortalArray> portals;

    // A level too large for the memory there is: what the stages held is
    // released by the time the line is shown (or just below).
    auto outOfMemory = [&sink] {
        sink.AddStage(OUT_OF_MEMORY_LINE);
        return CompileOutcome::OutOfMemory;
    };
    CompileOutcome outcome;
    try {
        if (LoadMap(sink.InputPath(), map)) {
            outcome = RunStages(sink, settings, map, root, portals, log);
        } else {
            sink.AddStage("Could not open file.");
            outcome = CompileOutcome::MapNotOpened;
        }
    } catch (const CError& error) {
        // The pipeline does not raise it for any tree it builds; should it
        // ever escape, the run still ends cleanly and says why.
        sink.AddStage(error.HasMessage() ? error.Message() : error.Caption());
        outcome = CompileOutcome::Aborted;
    } catch (const WorkShareError& error) {
        sink.AddStage(std::string("Distributed compile failed: ") + error.what() + "; no output file written.");
        outcome = CompileOutcome::ShareFailed;
    } catch (const std::bad_alloc&) {
        outcome = outOfMemory();
    } catch (const std::length_error&) {
        outcome = outOfMemory();
    }

    FreeMapData(map);
    FreePortals(portals);
    DestroyTree(root);
    if (outcome == CompileOutcome::Finished || outcome == CompileOutcome::OutputNotCreated ||
        outcome == CompileOutcome::OutputNotWritten)
        sink.AddStage("<Done>");
    sink.Finish();
    return outcome;
}

}  // namespace vexra

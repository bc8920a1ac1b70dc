#include "app/compile_job.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <stdexcept>

#include "app/paths.h"
#include "bsp/leak.h"
#include "bsp/leaf_visibility.h"
#include "bsp/solid_leaves.h"
#include "bsp/visible_sets.h"
#include "mapinput/map_entities.h"
#include "output/compiled_map.h"
#include "radiosity/entity_lights.h"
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

// "1 brush", "2 brushes".
std::string Count(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// 100 / count (or 1 / count * 100), computed in double and rounded once.
float StepFor(double numerator, int32_t count) {
    return static_cast<float>(numerator / static_cast<double>(count));
}

}  // namespace

CompileLog::CompileLog(const std::filesystem::path& path) {
    if (path.empty()) return;
    errno = 0;
    m_stream.open(path, std::ios::out | std::ios::trunc);
    if (!m_stream.is_open()) {
        std::error_code error;
        m_problem = std::filesystem::is_directory(path, error) ? std::string("it is a folder")
                    : errno != 0                               ? SystemReason(errno)
                                                               : std::string("it cannot be created");
    }
}

void CompileLog::Line(std::string_view text) {
    if (!m_stream.is_open()) return;
    m_stream << text << '\n';
    m_stream.flush();
    if (!m_stream && m_problem.empty()) m_problem = errno != 0 ? SystemReason(errno) : "it cannot be written";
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

namespace {

// What the solid leaves closed off, as a stage line.
std::string SolidLine(const SolidLeaves& solid, bool startInside) {
    std::string line = std::string(SOLID_SUMMARY_PREFIX) + "the flood enters none of " +
                       Count(solid.insideBrushes, "leaf inside world brushes", "leaves inside world brushes") +
                       " and " + Count(solid.betweenPlaneCopies, "thin leaf", "thin leaves") +
                       " between two copies of one plane";
    if (solid.openBrushes > 0)
        line += "; " + Count(solid.openBrushes, "brush is", "brushes are") +
                " not closed by its faces (larger than the square its sides are cut from, or open) and " +
                (solid.openBrushes == 1 ? "takes" : "take") + " no part";
    line += ".";
    if (startInside) line += " The start lies inside a world brush: nothing is reached.";
    return line;
}

}  // namespace

bool RunTreeStages(MapData& map, Vector3 start, std::unique_ptr<PortalArray>& portals,
                   std::unique_ptr<BspNode>& root, CompileLog& log, int threads, bool solidBrushes,
                   TreeRule tree) {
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
    LinkPortals(planeArray, root.get(), portals, threads, map.baseHalfSize);
    LogTiming(log, "Portals created in ", clock);

    log.Line("");
    log.Line("==== Setting visibility. =====");
    clock = ClockMilliseconds();
    if (portals && solidBrushes) {
        const SolidLeaves solid = FindSolidLeaves(root.get(), map, threads);
        SetVisibility(root.get(), start, solid);
        sink.AddStage(SolidLine(solid, solid.Holds(FindStartLeaf(root.get(), start))));
    } else if (portals) {
        SetVisibility(root.get(), start);
    }
    LogTiming(log, "Visibility set in ", clock);
    return portals != nullptr;
}

namespace {

// Reports a leak with stage lines and writes its point file, or removes a
// stale point file when the level is sealed. True when the level leaks.
bool ReportLeak(ProgressSink& sink, const CompileSettings& settings, BspNode* root,
                const std::vector<MapEntity>& entities) {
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
    const std::optional<StartEntity> player = FindStartEntity(entities, AUTO_START_CLASS);
    if (player && !FindLeak(root, player->origin).leaks)
        sink.AddStage("Leak: the map has an " + player->className + " at (" + FormatMapPoint(player->origin) +
                      "): compile with --start-entity " + player->className + " to flood from there.");
    if (!settings.pointFilePath.empty()) {
        const std::string path = settings.pointFilePath.string();
        sink.AddStage(WritePointFile(settings.pointFilePath, LeakPoints(leak.path))
                          ? "Leak: point file " + path
                          : "Leak: unable to write point file " + path);
    }
    return true;
}

// Thrown at a stage boundary once the front end asked the run to stop; the
// stages skip their remaining items when they see the request, so the run
// gets here soon after it.
struct RunStopped {};

void StopIfAsked(const ProgressSink& sink) {
    if (sink.StopRequested()) throw RunStopped{};
}

// The light entities of the map when --entity-lights asks for them, with
// their problems said. (Without it the load summary says what stays dark.)
std::optional<EntityLightSet> ReadLights(ProgressSink& sink, const LightingSettings& lighting,
                                         const std::vector<MapEntity>& entities) {
    if (!lighting.entityLights) return std::nullopt;
    EntityLightSet lights = ReadEntityLights(entities);
    for (const std::string& problem : lights.problems) sink.AddStage(problem);
    ScaleEntityLights(lights, lighting.lightScale);
    return lights;
}

// The warning of lights that lie in solid or outside the level.
void ReportLightsOutside(ProgressSink& sink, const EntityLightingReport& report) {
    if (report.outside == 0) return;
    std::string line = "Warning: " + Count(report.outside, "light lies", "lights lie") +
                       " in solid or outside the level and " + (report.outside == 1 ? "is" : "are") + " left out: at ";
    for (size_t i = 0; i < report.outsidePositions.size(); ++i)
        line += (i > 0 ? ", (" : "(") + FormatMapPoint(report.outsidePositions[i]) + ")";
    if (static_cast<size_t>(report.outside) > report.outsidePositions.size()) line += " and more";
    sink.AddStage(line + " (map file coordinates).");
}

// The stages after the map is loaded. Split out so that an escaping CError
// still finds the run's data owned by CompileJob and freed there.
CompileOutcome RunStages(ProgressSink& sink, const CompileSettings& settings, MapData& map,
                         std::unique_ptr<BspNode>& root, std::unique_ptr<PortalArray>& portals,
                         CompileLog& log, const std::vector<MapEntity>& entities) {
    const std::optional<EntityLightSet> entityLights = ReadLights(sink, settings.lighting, entities);
    const bool treeBuilt = RunTreeStages(map, settings.start, portals, root, log, settings.threads,
                                           settings.solidBrushes, settings.tree);
    StopIfAsked(sink);
    // The leak search follows the portals, which are still linked here.
    if (treeBuilt && settings.leakCheck && ReportLeak(sink, settings, root.get(), entities) && settings.leakTest) {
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
    StopIfAsked(sink);
    // Once the leaves and their sets stand: cut earlier, the seams would
    // open the walls to the flood (radiosity/light_map_density.cpp).
    SubdivideLeafFaces(root.get(), map.texInfos, settings.lighting.subdivide);

    sink.AddStage("<Radiocity>");
    sink.SetStep(StepFor(100.0, count));
    std::vector<std::string> tableProblems;
    // The map's texture lights first: a record of the table file for the
    // same texture then overrides them.
    if (entityLights) ApplyTextureLights(map.textures, entityLights->textureLights);
    LightTable lights = LoadLightTable(map.textures, sink.RadPath(), &tableProblems);
    for (const std::string& problem : tableProblems) sink.AddStage(problem);
    if (settings.lighting.lightScale != 1.0) ScaleLightTable(lights, settings.lighting.lightScale);
    BuildLightMaps(root.get(), lights);
    FreeLightTable(lights);

    sink.AddStage("     Direct lighting");
    LightingOptions lighting;
    lighting.threads = settings.threads;
    lighting.share = settings.share;
    DirectLighting(root.get(), root.get(), lighting);
    StopIfAsked(sink);
    if (entityLights) {
        sink.AddStage("     Entity lighting");
        ReportLightsOutside(sink, EntityLighting(root.get(), *entityLights, map.textures, settings.threads));
        sink.SetStep(StepFor(100.0, count));
        StopIfAsked(sink);
    }

    sink.AddStage("     Bounce lighting");
    ComputeFaceAverages(root.get());
    // Only rank 0 writes, so only it needs the final light.
    lighting.shareEverywhere = false;
    BounceLighting(root.get(), root.get(), lighting);
    if (entityLights) ApplyMinimumLight(root.get(), entityLights->minimumLight);
    StopIfAsked(sink);
    if (settings.share && settings.share->Rank() != 0) return CompileOutcome::Finished;

    sink.AddStage("<Writing File>");
    switch (WriteCompiledMap(root.get(), map)) {
        case WriteResult::Written: return CompileOutcome::Finished;
        case WriteResult::CannotCreate: return CompileOutcome::OutputNotCreated;
        case WriteResult::WriteFailed: return CompileOutcome::OutputNotWritten;
    }
    return CompileOutcome::Finished;
}

// The stage lines of a run with the moment each was added, for the log.
class RunRecord final : public StageObserver {
public:
    RunRecord() : m_start(std::chrono::steady_clock::now()), m_wallStart(std::time(nullptr)) {}

    void OnStage(std::string_view text) override {
        // Called while a run that ran out of memory says so: the record
        // then loses the line, not the run.
        try {
            m_lines.push_back({std::string(text), SecondsSince(m_start)});
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }

    // Appended to the log after the tree stages' lines: how the run was
    // asked for, every stage line with its start and how long its stage
    // took (a stage runs until the next line of its level or above; warning
    // lines have no time), and the outcome.
    void WriteTo(CompileLog& log, const std::string& commandLine, const std::string& outcome) const {
        const double end = SecondsSince(m_start);
        log.Line("");
        log.Line("======= Compile record. =======");
        if (!commandLine.empty()) log.Line("Command: " + commandLine);
        char started[64] = "";
        std::tm local{};
        if (localtime_r(&m_wallStart, &local)) std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", &local);
        log.Line(std::string("Started: ") + started);
        for (size_t i = 0; i < m_lines.size(); ++i) {
            const Line& line = m_lines[i];
            char text[64];
            std::snprintf(text, sizeof text, "%10.3f s  ", line.at);
            std::string entry = text + line.text;
            const int level = Level(line.text);
            if (level > 0) {
                double until = end;
                for (size_t next = i + 1; next < m_lines.size(); ++next) {
                    const int nextLevel = Level(m_lines[next].text);
                    if (nextLevel > 0 && nextLevel <= level) {
                        until = m_lines[next].at;
                        break;
                    }
                }
                std::snprintf(text, sizeof text, "  (%.3f s)", until - line.at);
                entry += text;
            }
            log.Line(entry);
        }
        char total[64];
        std::snprintf(total, sizeof total, " (%.3f s in all)", end);
        log.Line("Outcome: " + outcome + total);
    }

private:
    struct Line {
        std::string text;
        double at = 0.0;  // seconds since the run started
    };

    static double SecondsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // 2 for a sub-stage, 1 for a stage, 0 for any other line (a warning, an
    // error).
    static int Level(const std::string& text) {
        if (!text.empty() && text.front() == '<') return 1;
        if (text.rfind("     ", 0) == 0) return 2;
        return 0;
    }

    std::chrono::steady_clock::time_point m_start;
    std::time_t m_wallStart;
    std::vector<Line> m_lines;
};

std::string DescribeOutcome(CompileOutcome outcome, const std::string& outputPath) {
    switch (outcome) {
        case CompileOutcome::Finished: return "the compiled map was written to " + outputPath + ".";
        case CompileOutcome::MapNotOpened: return "failed: the map could not be opened; nothing was written.";
        case CompileOutcome::NothingToCompile: return "failed: the map holds nothing to compile; nothing was written.";
        case CompileOutcome::InputWouldBeOverwritten: return "refused: a file to write is an input; nothing ran.";
        case CompileOutcome::OutputNotCreated: return "failed: the output file could not be created.";
        case CompileOutcome::OutputNotWritten: return "failed: the output file could not be written.";
        case CompileOutcome::Stopped: return "stopped on request; nothing was written.";
        case CompileOutcome::StartNotFound: return "failed: the start entity is not in the map; nothing was written.";
        case CompileOutcome::Aborted: return "failed: a stage ended the compile; nothing was written.";
        case CompileOutcome::Leaked: return "failed: the level leaks (leak test); nothing was written.";
        case CompileOutcome::OutOfMemory: return "failed: out of memory; nothing was written.";
        case CompileOutcome::ShareFailed: return "failed: the distributed compile stopped; nothing was written.";
    }
    return "ended.";
}

// A whole number of units: "5800".
std::string Units(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// The line of a map that gives no world brush: what reading found.
std::string NothingToCompileLine(const std::string& path, const MapLoadReport& report) {
    std::string line = "Nothing to compile: " + path + " (" + std::to_string(report.fileBytes) +
                       (report.fileBytes == 1 ? " byte" : " bytes") + ") holds no world brush that can be read: " +
                       std::to_string(report.entities) + (report.entities == 1 ? " entity" : " entities") + " read, ";
    if (report.worldEntities == 0) {
        line += "no world entity (\"classname\" \"worldspawn\")";
    } else {
        line += report.worldEntities == 1 ? "a world entity" : std::to_string(report.worldEntities) + " world entities";
    }
    if (report.toolBrushes > 0)
        line += "; " + Count(report.toolBrushes, "tool brush", "tool brushes") + " left out (--skip-tool-brushes)";
    if (report.stoppedEarly) {
        line += "; reading stopped at line " + std::to_string(report.stopLine) + ", column " +
                std::to_string(report.stopColumn) + " (found \"" + report.stopToken + "\")";
    } else if (report.lastTokenLine == 0) {
        line += "; the file holds no token";
    } else {
        line += "; reading ended at the end of the file, the last token read beginning at line " +
                std::to_string(report.lastTokenLine) + ", column " + std::to_string(report.lastTokenColumn);
    }
    if (report.spanningQuoteLine > 0)
        line += "; a quoted text runs over several lines from line " + std::to_string(report.spanningQuoteLine) +
                ", column " + std::to_string(report.spanningQuoteColumn) + " (a quote left open?)";
    return line + ". Nothing was written.";
}

// The brushes of the entities that are not compiled, by class, from the
// scan of the map's entities: the most brushes first, at most
// LISTED_CLASSES classes named.
std::string NotCompiledByClass(const std::vector<MapEntity>& entities, const LoadOptions& options, int64_t& total) {
    constexpr size_t LISTED_CLASSES = 4;
    std::vector<std::pair<std::string, int64_t>> classes;
    total = 0;
    for (const MapEntity& entity : entities) {
        if (entity.brushes == 0 || entity.className == "worldspawn") continue;
        if (options.withGroups && IsGroupClass(entity.className)) continue;
        const std::string name = entity.className.empty() ? std::string("(no class)") : entity.className;
        auto known = std::find_if(classes.begin(), classes.end(), [&](const auto& c) { return c.first == name; });
        if (known == classes.end()) known = classes.insert(classes.end(), {name, 0});
        known->second += entity.brushes;
        total += entity.brushes;
    }
    std::stable_sort(classes.begin(), classes.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::string list;
    for (size_t i = 0; i < classes.size() && i < LISTED_CLASSES; ++i)
        list += (i > 0 ? ", " : "") + classes[i].first + " " + std::to_string(classes[i].second);
    if (classes.size() > LISTED_CLASSES)
        list += ", " + Count(static_cast<int64_t>(classes.size() - LISTED_CLASSES), "more class", "more classes");
    return list;
}

// The load summary, one line, then the lines that point to what the map
// seems to need: the brushes of groups and detail left out, brushes that
// mix the two side forms, faces cut short by the base square.
std::vector<std::string> LoadSummaryLines(const MapLoadReport& report, const MapData& map,
                                          const std::vector<MapEntity>& entities, const CompileSettings& settings) {
    const LoadOptions& options = settings.load;
    std::vector<std::string> parts;
    parts.push_back(Count(report.worldBrushes, "world brush", "world brushes") + " read");
    if (options.withGroups) parts.push_back(std::to_string(report.groupBrushes) + " added from groups and detail");
    if (options.skipToolBrushes) parts.push_back(Count(report.toolBrushes, "tool brush", "tool brushes") + " left out");
    if (options.skipOpenBrushes)
        parts.push_back(Count(report.openBrushes, "open brush", "open brushes") + " left out");
    int64_t notCompiled = 0;
    const std::string classes = NotCompiledByClass(entities, options, notCompiled);
    if (notCompiled > 0)
        parts.push_back(Count(notCompiled, "brush", "brushes") + " of other entities not compiled (" + classes + ")");
    if (report.classicSides > 0) parts.push_back(Count(report.classicSides, "side", "sides") + " in the classic form");
    const LightCounts lightCounts = CountEntityLights(entities);
    if (settings.lighting.entityLights && lightCounts.Total() > 0)
        parts.push_back(DescribeLightCounts(lightCounts) + " (--entity-lights)");
    std::string line(LOAD_SUMMARY_PREFIX);
    for (size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? ", " : "") + parts[i];
    if (options.fitLevel)
        line += "; base squares of half-size " + Units(map.baseHalfSize) + " for a level reaching " +
                Units(report.levelReach) + " units from the origin (--fit-level)";
    line += "; flood start: " +
            (settings.startDescription.empty() ? FormatMapPoint(settings.start) : settings.startDescription);

    std::vector<std::string> lines{line};
    if (!options.withGroups) {
        int64_t grouped = 0;
        for (const MapEntity& entity : entities)
            if (IsGroupClass(entity.className)) grouped += entity.brushes;
        if (grouped > 0)
            lines.push_back("Warning: " + Count(grouped, "brush", "brushes") +
                            " of func_group and func_detail entities " + (grouped == 1 ? "is" : "are") +
                            " not compiled: --with-groups compiles them with the world (as --as-designed does).");
    }
    if (!settings.lighting.entityLights && lightCounts.Total() > 0)
        lines.push_back("Warning: the map has " + DescribeLightCounts(lightCounts) +
                        (lightCounts.Total() == 1 ? "; it lights" : "; they light") +
                        " the level only with --entity-lights (as --as-designed does).");
    if (report.mixedFormBrushes > 0)
        lines.push_back("Warning: " + Count(report.mixedFormBrushes, "brush mixes", "brushes mix") +
                        " the classic and the bracketed side forms; each side was read in its own form.");
    if (report.facesPastSquare > 0 && !options.fitLevel)
        lines.push_back("Warning: " + Count(report.facesPastSquare, "face reaches", "faces reach") +
                        " past the base square (half-size " + Units(map.baseHalfSize) +
                        ") and " + (report.facesPastSquare == 1 ? "loses its parts" : "lose their parts") +
                        " beyond it: --fit-level sizes the squares to the level.");
    return lines;
}

// The warning of a map whose world entity ended early at a side that
// cannot be read: the brushes after it are not compiled.
std::string StoppedEarlyLine(const std::string& path, const MapLoadReport& report) {
    return "Warning: " + path + ": reading stopped at line " + std::to_string(report.stopLine) + ", column " +
           std::to_string(report.stopColumn) + " (found \"" + report.stopToken +
           "\"), where a world brush side cannot be read; " + std::to_string(report.worldBrushes) +
           (report.worldBrushes == 1 ? " world brush was" : " world brushes were") +
           " read, and the rest of that world entity is not compiled.";
}

// Refuses a run whose output, log or point file would overwrite its map or
// light table.
std::optional<std::string> CheckPaths(ProgressSink& sink, const CompileSettings& settings) {
    return FindOverwrittenInput({{"the map", sink.InputPath()}, {"the light table", sink.RadPath()}},
                                {{"the output file", sink.OutputPath()},
                                 {"the log", settings.logPath},
                                 {"the point file", settings.pointFilePath}});
}

// Loads the map and runs the stages, after the checks that must come first:
// a map that gives nothing to compile, and an output that could not be
// created at the end.
CompileOutcome LoadAndRun(ProgressSink& sink, const CompileSettings& settings, bool writes, MapData& map,
                          std::unique_ptr<BspNode>& root, std::unique_ptr<PortalArray>& portals, CompileLog& log,
                          std::string& output, bool& stagesRan) {
    const std::string input = sink.InputPath();
    MapLoadReport report;
    if (!LoadMap(input, map, &report, settings.load)) {
        sink.AddStage("Could not open file.");
        sink.AddStage(input.empty() ? std::string("No map path was given.") : input + ": " + ReadProblem(input));
        return CompileOutcome::MapNotOpened;
    }
    if (map.brushes.empty()) {
        sink.AddStage(NothingToCompileLine(input, report));
        return CompileOutcome::NothingToCompile;
    }
    const std::vector<MapEntity> entities = ReadMapEntities(input);
    CompileSettings run = settings;
    if (!settings.startEntity.empty()) {
        const std::optional<StartEntity> start = FindStartEntity(entities, settings.startEntity);
        if (start) {
            run.start = start->origin;
            run.startDescription = start->className + " at " + FormatMapPoint(start->origin);
        } else if (settings.startFallsBack) {
            sink.AddStage("Warning: " + input + " has no " +
                          (settings.startEntity == AUTO_START_CLASS
                               ? "player start (no entity of the classes " + PlayerStartClassList() + ")"
                               : "entity of class \"" + settings.startEntity + "\"") +
                          " with an origin; the flood starts at " + FormatMapPoint(settings.start) + ".");
        } else {
            sink.AddStage(settings.startEntity == AUTO_START_CLASS
                              ? "No start: " + input + " has no player start: no entity of the classes " +
                                    PlayerStartClassList() +
                                    " has an origin. Give the start with --start or --start-entity CLASS."
                              : "No start: " + input + " has no entity of class \"" + settings.startEntity +
                                    "\" with an origin.");
            return CompileOutcome::StartNotFound;
        }
    }
    for (const std::string& line : LoadSummaryLines(report, map, entities, run)) sink.AddStage(line);
    if (report.stoppedEarly) sink.AddStage(StoppedEarlyLine(input, report));
    // Before the stages that can take hours: the output must be possible at
    // the end.
    output = sink.OutputPath();
    if (writes) {
        if (const std::optional<std::string> problem = OutputFolderProblem(output)) {
            sink.AddStage("Unable to create output file.");
            sink.AddStage(output + ": " + *problem);
            return CompileOutcome::OutputNotCreated;
        }
    }
    stagesRan = true;
    return RunStages(sink, run, map, root, portals, log, entities);
}

}  // namespace

CompileOutcome CompileJob(ProgressSink& sink, const CompileSettings& settings) {
    PublishCurrentSink(&sink);
    // Only the process that writes checks the files it writes.
    const bool writes = !settings.share || settings.share->Rank() == 0;
    RunRecord record;
    sink.Observe(&record);
    // Opened once the paths are known to be safe, so a refused run does not
    // even truncate the log.
    std::optional<CompileLog> log;
    bool logProblemSaid = false;
    auto sayLogProblem = [&] {
        if (!log || logProblemSaid || log->Problem().empty()) return;
        logProblemSaid = true;
        sink.AddStage("Warning: cannot write the log " + settings.logPath.string() + ": " + log->Problem());
    };

    MapData map;
    std::unique_ptr<BspNode> root;
    std::unique_ptr<PortalArray> portals;

    // A level too large for the memory there is: what the stages held is
    // released by the time the line is shown (or just below).
    auto outOfMemory = [&sink] {
        sink.AddStage(OUT_OF_MEMORY_LINE);
        return CompileOutcome::OutOfMemory;
    };
    CompileOutcome outcome = CompileOutcome::Finished;
    bool stagesRan = false;
    std::string output;
    try {
        const std::optional<std::string> refusal = writes ? CheckPaths(sink, settings) : std::nullopt;
        if (refusal) {
            sink.AddStage(*refusal);
            outcome = CompileOutcome::InputWouldBeOverwritten;
        } else {
            log.emplace(settings.logPath);
            sayLogProblem();
            outcome = LoadAndRun(sink, settings, writes, map, root, portals, *log, output, stagesRan);
        }
    } catch (const RunStopped&) {
        sink.AddStage(STOPPED_LINE);
        outcome = CompileOutcome::Stopped;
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
    // The writer's own failures end the run as usual; the early check of
    // the output's folder ends it before any stage.
    if (stagesRan && (outcome == CompileOutcome::Finished || outcome == CompileOutcome::OutputNotCreated ||
                      outcome == CompileOutcome::OutputNotWritten))
        sink.AddStage("<Done>");
    sayLogProblem();
    sink.Observe(nullptr);
    if (log) {
        try {
            record.WriteTo(*log, settings.commandLine, DescribeOutcome(outcome, output));
        } catch (const std::bad_alloc&) {
            // The record is lost; the run's outcome stands.
        }
    }
    sink.Finish();
    return outcome;
}

}  // namespace vexra

// vexra-bench: runs the compile's stages one by one on a generated level or
// a map file and reports each stage's wall time, the peak memory and the
// work counts of the expensive stages. With --piece-costs it also times every
// item of the shared stages and predicts their time on many processes.
#include <sys/resource.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mapinput/map_entities.h"
#include "app/compile_job.h"
#include "base/worker_thread.h"
#include "bench/level_generator.h"
#include "bench/piece_costs.h"
#include "bsp/leaf_visibility.h"
#include "bsp/solid_leaves.h"
#include "bsp/visible_sets.h"
#include "output/compiled_map.h"
#include "radiosity/entity_lights.h"
#include "output/compiled_map_reader.h"
#include "radiosity/light_table.h"
#include "radiosity/lighting.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using BenchSink = vexra::SilentSink;

// One row of the timing table, kept in the order the stages ran. PrintPieceCosts looks rows up by
// name, so a stage's name also serves as a key. CPU time above wall time shows threads at work
// side by side: 2 s of wall time with 8 s of CPU time is four busy cores on average.
struct StageTime {
    std::string name;
    double seconds;
    double cpuSeconds;  // of every thread of the process
};

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The kernel keeps this as a high-water mark that does not fall when memory is freed, so one
// reading at the end covers every stage. Linux counts it in KiB.
long PeakMemoryKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// RunStages fills this and main prints it afterwards. A stage that is skipped leaves its defaults
// in place; where 0 would be a real result, as for solidLeaves and fileBytes, the default is -1 so
// that main can tell "not run" and leave the line out.
struct Report {
    std::vector<StageTime> stages;
    int32_t faces = 0, planes = 0, portals = 0, leaves = 0, reachedLeaves = 0, visiblePairs = 0;
    // --solid-brushes: the leaves found inside world brushes, and the brushes the test could not use.
    int32_t solidLeaves = -1, openBrushes = 0;
    vexra::VisibilityStats visibility;
    vexra::LightingStats direct;
    vexra::LightingStats bounce;
    int64_t lightMaps = 0;           // light maps with patches
    int32_t entityLightsShot = 0;    // --entity-lights: lights shot, lights in solid
    int32_t entityLightsOutside = 0;
    uint64_t entitySightTests = 0;
    uint64_t lightChecksum = 0;      // FNV-1a of every patch's light after the bounce
    uint64_t portalChecksum = 0;     // FNV-1a of the openings and how the leaves list them
    int64_t fileBytes = -1;          // the written file, when it was written and read back
    int64_t writtenFaces = 0;
};

// Light settings of the run.
struct LightingChoice {
    bool reference = false;  // the plain sequential stages
    bool pruning = true;
    bool blocks = true;
    bool packets = true;
    vexra::LightingSettings lights;  // --entity-lights, --light-scale, --subdivide
};

// FNV-1a over 32-bit values, each as its four bytes from the lowest.
struct Fnv1a {
    // The starting value is also the sum of no input at all, so a run without a portal array
    // prints it as the portal checksum.
    uint64_t hash = 14695981039346656037ull;
    void Mix(uint32_t value) {
        // Taking the bytes by shifts rather than from memory gives the same sum on machines of
        // either byte order: 0x01020304 is mixed as 04, 03, 02, 01.
        for (int i = 0; i < 4; ++i) {
            hash ^= static_cast<uint8_t>(value >> (8 * i));
            hash *= 1099511628211ull;
        }
    }
    void Mix(int32_t value) { Mix(static_cast<uint32_t>(value)); }
    // Hashes the bit pattern, not the value, so the smallest rounding difference changes the sum,
    // and 0.0 and -0.0 count as different although they compare equal.
    void Mix(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        Mix(bits);
    }
};

// FNV-1a over the red, green, blue and intensity of every patch, in walk
// order: equal sums for equal light maps.
uint64_t LightChecksum(vexra::BspNode* root, int64_t& maps) {
    Fnv1a hash;
    vexra::WalkInOrder(root, [&](vexra::BspNode& node) {
        for (const vexra::LightMap& map : node.lightMaps) {
            // Maps without patches add neither to the sum nor to the count, so a change in how
            // many empty maps there are does not show in the checksum.
            if (map.patches.empty()) continue;
            // Adds to the caller's count without resetting it, so the count must start at zero, as
            // Report::lightMaps does.
            ++maps;
            for (const vexra::Patch& patch : map.patches) {
                hash.Mix(patch.light.red);
                hash.Mix(patch.light.green);
                hash.Mix(patch.light.blue);
                hash.Mix(patch.light.intensity);
            }
        }
    });
    return hash.hash;
}

// FNV-1a over every portal in array order (plane, vertex bits, its leaves
// by tree position, blocked) and then every leaf's list of portals by array
// position: equal sums for the same openings in the same order.
uint64_t PortalChecksum(vexra::BspNode* root, const vexra::PortalArray* portals) {
    Fnv1a hash;
    if (!portals) return hash.hash;
    // Leaves are hashed by their number in the walk, because their addresses change from run to
    // run. The table has to be complete before the first portal is hashed.
    std::unordered_map<const vexra::BspNode*, uint32_t> position;
    uint32_t at = 0;
    vexra::WalkInOrder(root, [&](vexra::BspNode& node) { position.emplace(&node, at++); });
    // A missing leaf gets the marker 0xffffffff, which no position reaches in a tree that fits in
    // memory. A node that is not in this tree makes at() throw instead of hashing something
    // arbitrary.
    auto leaf = [&](const vexra::BspNode* node) { return node ? position.at(node) : 0xffffffffu; };
    for (const vexra::Portal& portal : *portals) {
        hash.Mix(portal.plane.normal.x);
        hash.Mix(portal.plane.normal.y);
        hash.Mix(portal.plane.normal.z);
        hash.Mix(portal.plane.d);
        // The count goes in before the corners so that the boundary between one polygon and the
        // data after it is part of the sum.
        hash.Mix(static_cast<uint32_t>(portal.polygon.vertices.size()));
        for (const vexra::Vector3& v : portal.polygon.vertices) {
            hash.Mix(v.x);
            hash.Mix(v.y);
            hash.Mix(v.z);
        }
        hash.Mix(leaf(portal.leaves[0]));
        hash.Mix(leaf(portal.leaves[1]));
        hash.Mix(portal.blocked ? 1u : 0u);
    }
    vexra::WalkInOrder(root, [&](vexra::BspNode& node) {
        // Mixing the length first keeps neighbouring lists apart: a node listing portal 5 followed
        // by one with no portals gives 1, 5, 0, while the reverse gives 0, 1, 5.
        hash.Mix(static_cast<uint32_t>(node.portals.size()));
        for (const vexra::Portal* portal : node.portals) {
            // The pointer difference is the portal's index, which holds only while the nodes point
            // into this very array. The checksum must therefore be taken before the array is
            // freed.
            hash.Mix(portal ? static_cast<uint32_t>(portal - portals->data()) : 0xffffffffu);
        }
    });
    return hash.hash;
}

// Runs the body once and adds its row only after it returns, so a body that throws leaves no row.
// Nothing done between two calls of Time appears in the table, which is why the checksums and
// counts in RunStages stay outside the bodies.
template <typename F>
void Time(Report& report, const char* name, F&& body) {
    // The steady clock cannot be set back, so a change of the system time during a stage does not
    // distort the difference.
    const auto start = Clock::now();
    const double cpuStart = ProcessCpuSeconds();
    body();
    report.stages.push_back({name, std::chrono::duration<double>(Clock::now() - start).count(),
                             ProcessCpuSeconds() - cpuStart});
}

// pieces: when given, the shared stages run through it (every item here, timed).
void RunStages(BenchSink& sink, int threads, vexra::TreeRule tree, vexra::VisMode mode, vexra::Vector3 start,
               bool solidBrushes, bool portalsOnly, bool floodOnly, bool lighting, const LightingChoice& choice,
               vexra::bench::PieceRecorder* pieces, Report& report) {
    using namespace vexra;
    // Has to come before the first stage: stages such as BuildBeamSets are not handed the sink but
    // fetch it with CurrentSink().
    PublishCurrentSink(&sink);
    MapData map;
    std::unique_ptr<BspNode> root;
    std::unique_ptr<PortalArray> portals;
    Time(report, "load", [&] { LoadMap(sink.input, map); });
    // Stays empty without --entity-lights, and the later lighting steps test it rather than the
    // setting. The reading and scaling are not timed, so they have no row in the table.
    std::optional<EntityLightSet> entityLights;
    if (choice.lights.entityLights) {
        entityLights = ReadEntityLights(ReadMapEntities(sink.input));
        ScaleEntityLights(*entityLights, choice.lights.lightScale);
    }
    report.faces = map.FaceCount();
    Time(report, "tree", [&] { root = BuildTree(map, tree); });
    Time(report, "portals", [&] {
        std::vector<Plane> planes;
        report.planes = NumberEntries(map.planes);
        FillPlaneArray(planes, map.planes);
        report.portals = LinkPortals(planes, root.get(), portals, threads);
    });
    // Taken here because the portals still exist; the visible sets stage frees them at its end.
    report.portalChecksum = PortalChecksum(root.get(), portals.get());
    // This way out frees everything itself, since the common "free" stage at the end is not
    // reached. The leaves have not been counted yet, so the report shows 0 for them.
    if (portalsOnly) {
        Time(report, "free", [&] {
            FreePortals(portals);
            FreeMapData(map);
            DestroyTree(root);
        });
        return;
    }
    // Without a portal array this falls through to the plain branch, and solidLeaves keeps its -1.
    // The solid leaves must be found first because the flood takes them as input.
    if (solidBrushes && portals) {
        SolidLeaves solid;
        Time(report, "solid leaves", [&] { solid = FindSolidLeaves(root.get(), map, threads); });
        report.solidLeaves = static_cast<int32_t>(solid.leaves.size());
        report.openBrushes = solid.openBrushes;
        Time(report, "flood", [&] { SetVisibility(root.get(), start, solid); });
    } else {
        // The test for portals is inside the body, so the table has a "flood" row even when there
        // was nothing to flood.
        Time(report, "flood", [&] {
            if (portals) SetVisibility(root.get(), start);
        });
    }
    // Must follow the flood, whose result is read here through the reached flag. The walk also
    // visits inner nodes, which are passed over.
    WalkInOrder(root.get(), [&](BspNode& node) {
        if (!node.IsLeaf()) return;
        ++report.leaves;
        if (node.reached) ++report.reachedLeaves;
    });
    if (floodOnly) {
        Time(report, "free", [&] {
            FreePortals(portals);
            FreeMapData(map);
            DestroyTree(root);
        });
        return;
    }
    Time(report, "visible sets", [&] {
        VisibilityOptions options;
        options.threads = threads;
        options.mode = mode;
        options.stats = &report.visibility;
        // Null in an ordinary run. With a recorder the stage hands its items over to it, and
        // SetStage must be called first so that they are recorded under this name, the one
        // PrintPieceCosts asks for later.
        options.share = pieces;
        if (pieces) pieces->SetStage("visible sets");
        BuildVisibleSets(root.get(), options);
        // No later step here uses the portals, so they go now and their memory is free for the
        // lighting. The time this takes counts toward the visible sets.
        FreePortals(portals);
    });
    WalkInOrder(root.get(), [&](BspNode& node) { report.visiblePairs += node.VisibleCount(); });
    if (lighting) {
        LightingOptions options;
        options.threads = threads;
        options.reference = choice.reference;
        options.pruning = choice.pruning;
        options.blocks = choice.blocks;
        options.packets = choice.packets;
        options.share = pieces;
        // The order matters: the faces are cut before BuildLightMaps makes maps for them, and the
        // texture lights are applied before the light table is loaded from the same textures. A
        // scale of exactly 1 leaves the table as it was loaded.
        Time(report, "light maps", [&] {
            SubdivideLeafFaces(root.get(), map.texInfos, choice.lights.subdivide);
            if (entityLights) ApplyTextureLights(map.textures, entityLights->textureLights);
            LightTable table = LoadLightTable(map.textures, sink.rad);
            if (choice.lights.lightScale != 1.0) ScaleLightTable(table, choice.lights.lightScale);
            BuildLightMaps(root.get(), table);
        });
        // The same options serve both lighting stages and only the target of the counts is
        // switched, so that direct and bounce work are reported apart. Forgetting the switch would
        // mix the two.
        options.stats = &report.direct;
        if (pieces) pieces->SetStage("direct lighting");
        Time(report, "direct lighting", [&] { DirectLighting(root.get(), root.get(), options); });
        if (entityLights) {
            Time(report, "entity lighting", [&] {
                const EntityLightingReport lit = EntityLighting(root.get(), *entityLights, map.textures, threads);
                report.entityLightsShot = lit.shot;
                report.entityLightsOutside = lit.outside;
                report.entitySightTests = lit.sightTests;
            });
        }
        options.stats = &report.bounce;
        if (pieces) pieces->SetStage("bounce lighting");
        // The face averages are worked out only after direct and entity lighting have run, and
        // their time is part of this row.
        Time(report, "bounce lighting", [&] {
            ComputeFaceAverages(root.get());
            BounceLighting(root.get(), root.get(), options);
        });
        // Applied after the bounce, so the bounce does not work from it, but before the checksum
        // and the written file, which both include it. It is not timed.
        if (entityLights) ApplyMinimumLight(root.get(), entityLights->minimumLight);
        report.lightChecksum = LightChecksum(root.get(), report.lightMaps);
        Time(report, "write", [&] { WriteCompiledMap(root.get(), map); });
        std::vector<uint8_t> bytes;
        CompiledMap written;
        // Both calls give a false result on success, and the file is parsed only once its bytes
        // were loaded. If either fails, fileBytes stays -1 and main prints no "written" line; the
        // run itself goes on.
        if (!LoadCompiledMapBytes(sink.output, bytes) && !ReadCompiledMap(bytes, written)) {
            report.fileBytes = static_cast<int64_t>(bytes.size());
            report.writtenFaces = static_cast<int64_t>(written.faces.size());
        }
    }
    // Only the map and the tree are left at this point, the portals having gone with the visible
    // sets stage.
    Time(report, "free", [&] {
        FreeMapData(map);
        DestroyTree(root);
    });
}

// Per shared stage: its items as timed here, and its time on each count of
// processes as the dealing would go, against the ideal.
void PrintPieceCosts(const vexra::bench::PieceRecorder& pieces, const std::vector<int>& rankCounts,
                     double latency, const Report& report) {
    std::printf("piece costs: every item timed on this process's one thread; predicted: process r starts on "
                "item r, the first process deals the rest, over processes of one thread each, %.0f us per "
                "ask of another process; ideal: the one-process cost / processes, and never less than the "
                "largest item, per call\n",
                latency * 1e6);
    // These names have to match both the SetStage calls and the Time rows in RunStages. A stage
    // renamed in one place only would be skipped or shown with a stage time of 0.
    for (const char* stage : {"visible sets", "direct lighting", "bounce lighting"}) {
        // The prediction for one process supplies the plain totals, such as the sum of the items
        // and the largest one. No calls means the stage did not run, as the lighting after
        // --vis-only, and it gets no table.
        const vexra::bench::StagePrediction whole =
            vexra::bench::PredictStage(pieces.Steps(), stage, 1, latency);
        if (whole.calls == 0) continue;
        double stageSeconds = 0;
        for (const StageTime& time : report.stages) {
            if (time.name == stage) stageSeconds = time.seconds;
        }
        // Stage time less item time is the work outside the items only when the items ran one
        // after another. On several threads their times overlap, and the sum can exceed the
        // stage's wall time.
        std::printf("  %s: %d call%s, %lld items, one process %.4f s (the stage %.4f s: %.4f s outside the "
                    "items), largest item %.4f s, results %.0f KiB\n",
                    stage, whole.calls, whole.calls == 1 ? "" : "s", static_cast<long long>(whole.items),
                    whole.total, stageSeconds, stageSeconds - whole.total, whole.largest,
                    static_cast<double>(whole.resultBytes) / 1024.0);
        std::printf("    %9s %12s %12s %9s %11s\n", "processes", "predicted", "ideal", "speed-up", "efficiency");
        for (const int ranks : rankCounts) {
            const vexra::bench::StagePrediction p =
                vexra::bench::PredictStage(pieces.Steps(), stage, ranks, latency);
            // With 8 s of items and 0.5 s predicted on 32 processes, the speed-up is 16 and the
            // efficiency 50 %. A prediction of zero gives a speed-up of 0 instead of a division by
            // zero.
            const double speedUp = p.predicted > 0 ? p.total / p.predicted : 0.0;
            std::printf("    %9d %10.4f s %10.4f s %9.2f %10.1f %%\n", ranks, p.predicted, p.ideal, speedUp,
                        100.0 * speedUp / ranks);
        }
    }
}

}  // namespace

// Parses the options, prepares the input in a temporary folder, runs the stages on a worker
// thread, deletes the folder and only then prints. Each return between the folder's creation and
// its deletion has to remove the folder itself.
int main(int argc, char** argv) {
    CLI::App app{"vexra-bench: time the compile's stages on a generated level or a map file"};
    std::string mapPath, radPath;
    vexra::bench::LevelSettings level;
    // The level's settings are positive while the options switch things off, so the flags land
    // here and are turned round after parsing. The same goes for the three lighting flags below.
    bool noPillars = false, noSlopes = false, noLights = false;
    int threads = 0;
    std::string vis = "exact";
    std::string tree = "first";
    bool visOnly = false;
    bool floodOnly = false;
    bool portalsOnly = false;
    LightingChoice lightingChoice;
    bool noPruning = false;
    bool noBlocks = false;
    bool noPackets = false;
    app.add_option("--map", mapPath, "A map file (default: a generated level)");
    app.add_option("--rad", radPath, "The map file's light table");
    std::string startEntity;
    app.add_option("--start-entity", startEntity,
                   "Flood from the \"origin\" of the first entity of this class (default: the origin)");
    app.add_option("--rows", level.rows, "Generated level: rooms along y");
    app.add_option("--columns", level.columns, "Generated level: rooms along x");
    app.add_option("--seed", level.seed, "Generated level: placement seed");
    int boxes = 0;
    app.add_option("--boxes", boxes, "Generated level: this many separate boxes in place of rooms");
    app.add_flag("--no-pillars", noPillars, "Generated level: no pillars");
    app.add_flag("--no-slopes", noSlopes, "Generated level: no ramps");
    app.add_flag("--no-lights", noLights, "Generated level: no light fixtures");
    app.add_flag("--rotations", level.rotations, "Generated level: rotated texture axes");
    app.add_option("--threads", threads, "Threads of the parallel stages (0: every core)");
    app.add_option("--vis", vis, "exact, beam or fast")->check(CLI::IsMember({"exact", "beam", "fast"}));
    bool solidBrushes = false;
    app.add_flag("--solid-brushes", solidBrushes, "The flood never enters a leaf inside a world brush");
    app.add_option("--tree", tree, "first or scored: how each node's splitter is chosen")
        ->check(CLI::IsMember({"first", "scored"}));
    app.add_flag("--vis-only", visOnly, "Stop after the visible sets");
    app.add_flag("--flood-only", floodOnly, "Stop after the flood (leaves and portals counted)");
    app.add_flag("--portals-only", portalsOnly, "Stop after the portals (with their checksum)");
    app.add_flag("--plain-lighting", lightingChoice.reference,
                 "The plain sequential lighting stages (the yardstick)");
    app.add_flag("--no-pruning", noPruning, "Lighting without the exact pruning rules");
    app.add_flag("--no-blocks", noBlocks, "Lighting without deciding sight tests by bundles");
    app.add_flag("--no-packets", noPackets, "Lighting with the single sight tests made one by one");
    app.add_flag("--entity-lights", lightingChoice.lights.entityLights,
                 "Light by the map's light entities too (as vexra compile --entity-lights)");
    app.add_option("--light-scale", lightingChoice.lights.lightScale, "Every emitter's strength times this");
    app.add_option("--subdivide", lightingChoice.lights.subdivide,
                   "Cut faces longer than this along their texture axes after the visible sets (0: off)");
    std::string saveLevel;
    app.add_option("--save-level", saveLevel,
                   "Write the generated level to this map file (and its light table beside it, .rad) and stop, "
                   "to compile it with vexra");
    // A list that is not empty is what turns the recorder on. The delimiter splits 8,32,128 into
    // three counts, and the check for positive numbers matters because the efficiency is divided
    // by each count.
    std::vector<int> pieceRanks;
    app.add_option("--piece-costs", pieceRanks,
                   "Time every item of the shared stages (visible sets, lighting) and predict their time on "
                   "these counts of processes, e.g. 8,32,128 (best with --threads 1)")
        ->delimiter(',')
        ->check(CLI::PositiveNumber);
    double pieceLatency = 200.0;
    app.add_option("--piece-latency", pieceLatency,
                   "With --piece-costs: microseconds from an ask for items to their arrival (the first "
                   "process's wait between looks at its messages, and the message)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    // Returns from main on --help or a bad option, before any folder or file has been made.
    CLI11_PARSE(app, argc, argv);
    lightingChoice.pruning = !noPruning;
    lightingChoice.blocks = !noBlocks;
    lightingChoice.packets = !noPackets;

    // The process number in the name keeps benches that run at the same time out of each other's
    // files.
    const fs::path folder = fs::temp_directory_path() / ("vexra-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    BenchSink sink;
    std::string description;
    if (mapPath.empty()) {
        level.pillars = !noPillars;
        level.slopes = !noSlopes;
        level.lights = !noLights;
        const vexra::bench::GeneratedLevel generated =
            boxes > 0 ? vexra::bench::GenerateScatteredBoxes(boxes, level.seed) : vexra::bench::GenerateLevel(level);
        if (!saveLevel.empty()) {
            fs::remove_all(folder);
            // Replaces the extension rather than adding one: saving to maps/a.map puts the table
            // in maps/a.rad.
            const fs::path rad = fs::path(saveLevel).replace_extension("rad");
            std::ofstream map(saveLevel);
            map << generated.map;
            std::ofstream table(rad);
            table << generated.rad;
            // Closed before the test below because buffered text may reach the disk only now; a
            // full disk would otherwise go unnoticed.
            map.close();
            table.close();
            if (!map || !table) {
                std::fprintf(stderr, "vexra-bench: cannot write %s or %s\n", saveLevel.c_str(), rad.c_str());
                return 1;
            }
            std::printf("wrote %s and %s\n", saveLevel.c_str(), rad.c_str());
            return 0;
        }
        sink.input = (folder / "level.map").string();
        sink.rad = (folder / "level.rad").string();
        // The unnamed streams are closed at the end of their statements, so both files are
        // complete before anything reads them.
        std::ofstream(sink.input) << generated.map;
        std::ofstream(sink.rad) << generated.rad;
        description = (boxes > 0 ? std::to_string(boxes) + " scattered boxes"
                                 : "generated " + std::to_string(level.columns) + "x" + std::to_string(level.rows) +
                                       " rooms") +
                      ", seed " + std::to_string(level.seed) + ", " + std::to_string(generated.brushes) +
                      " brushes, " + std::to_string(generated.sides) + " sides";
    } else {
        sink.input = mapPath;
        sink.rad = radPath;
        description = mapPath;
    }
    // The result goes to the temporary folder for a map file too, so nothing is written beside the
    // user's map.
    sink.output = (folder / "level.vxm").string();

    vexra::Vector3 start = vexra::START_LOCATION;
    if (!startEntity.empty()) {
        // Reads the input file, so a generated level must already have been written at this point.
        const std::optional<vexra::Vector3> origin = vexra::FindEntityOrigin(sink.input, startEntity);
        if (!origin) {
            std::fprintf(stderr, "vexra-bench: %s has no entity of class \"%s\" with an origin\n",
                         sink.input.c_str(), startEntity.c_str());
            fs::remove_all(folder);
            return 1;
        }
        start = *origin;
    }

    Report report;
    std::unique_ptr<vexra::bench::PieceRecorder> pieces;
    if (!pieceRanks.empty()) pieces = std::make_unique<vexra::bench::PieceRecorder>();
    // The body captures main's locals by reference and fills the report, so the call has to last
    // until the body is done; the lines after it rely on that.
    vexra::RunOnWorkerThread([&] {
        // Any of the three stop options turns the lighting off. When both --portals-only and
        // --flood-only are given, the earlier stop wins, because RunStages tests it first.
        RunStages(sink, threads, vexra::TreeRuleNamed(tree), vexra::VisModeNamed(vis), start, solidBrushes,
                  portalsOnly, floodOnly, !visOnly && !portalsOnly && !floodOnly, lightingChoice, pieces.get(),
                  report);
    });
    fs::remove_all(folder);

    std::printf("level: %s%s%s\n", description.c_str(), startEntity.empty() ? "" : ", flood from ",
                startEntity.c_str());
    std::printf("threads: %d, tree: %s, visible sets: %s\n", threads, tree.c_str(), vis.c_str());
    std::printf("faces %d, planes %d, portals %d, leaves %d (%d reached), visible pairs %d\n", report.faces,
                report.planes, report.portals, report.leaves, report.reachedLeaves, report.visiblePairs);
    if (report.solidLeaves >= 0)
        std::printf("solid brushes: %d leaves inside world brushes (%d brushes not closed by their faces)\n",
                    report.solidLeaves, report.openBrushes);
    // The total is the sum of the rows, not the time of the whole run: checksums, counting and
    // reading the entities lie between the rows and are left out.
    double total = 0, totalCpu = 0;
    for (const StageTime& stage : report.stages) {
        std::printf("  %-16s %10.3f s  (CPU %.3f s)\n", stage.name.c_str(), stage.seconds, stage.cpuSeconds);
        total += stage.seconds;
        totalCpu += stage.cpuSeconds;
    }
    std::printf("  %-16s %10.3f s  (CPU %.3f s)\n", "total", total, totalCpu);
    std::printf("portal checksum: %016llx\n", static_cast<unsigned long long>(report.portalChecksum));
    if (portalsOnly || floodOnly) {
        std::printf("peak memory: %ld KiB\n", PeakMemoryKiB());
        return 0;
    }
    std::printf("visible sets: %llu chain steps, %llu windows built\n",
                static_cast<unsigned long long>(report.visibility.chainSteps),
                static_cast<unsigned long long>(report.visibility.windowsBuilt));
    if (!visOnly) {
        // The plain stages are reported without notes on pruning, blocks or packets, whichever of
        // those flags were given.
        std::printf("lighting: %s%s%s%s\n", lightingChoice.reference ? "plain stages" : "fast stages",
                    lightingChoice.reference || lightingChoice.pruning ? "" : " without pruning",
                    lightingChoice.reference || lightingChoice.blocks ? "" : " without blocks",
                    lightingChoice.reference || lightingChoice.packets
                        ? ""
                        : " with single tests one by one");
        const std::pair<const char*, const vexra::LightingStats*> stages[] = {{"direct", &report.direct},
                                                                              {"bounce", &report.bounce}};
        for (const auto& [name, stats] : stages) {
            std::printf("  %s: %llu emitting patches, %llu receiver patches, %llu line-of-sight tests, "
                        "%llu contributions changed a channel; %llu bundle descents decided %llu tests "
                        "and left out %llu blocked source and face pairs; %llu probe tests\n",
                        name, static_cast<unsigned long long>(stats->emittingPatches),
                        static_cast<unsigned long long>(stats->receiverPatches),
                        static_cast<unsigned long long>(stats->lineOfSightTests),
                        static_cast<unsigned long long>(stats->changingContributions),
                        static_cast<unsigned long long>(stats->blockTests),
                        static_cast<unsigned long long>(stats->blockDecidedTests),
                        static_cast<unsigned long long>(stats->blockSkippedFaces),
                        static_cast<unsigned long long>(stats->probeTests));
        }
        if (lightingChoice.lights.entityLights)
            std::printf("  entity lights: %d shot, %d in solid or outside, %llu line-of-sight tests\n",
                        report.entityLightsShot, report.entityLightsOutside,
                        static_cast<unsigned long long>(report.entitySightTests));
        // The size is worked out from the number of maps and multiplied in 64 bits before the
        // single division, which rounds down: 3 maps of 500 bytes each would show as 1 KiB.
        std::printf("light maps: %lld with patches, %lld KiB; light checksum %016llx\n",
                    static_cast<long long>(report.lightMaps),
                    static_cast<long long>(report.lightMaps * static_cast<int64_t>(sizeof(vexra::Patch)) *
                                           vexra::LIGHTMAP_PATCHES / 1024),
                    static_cast<unsigned long long>(report.lightChecksum));
    }
    if (report.fileBytes >= 0)
        std::printf("written: %lld faces, %lld bytes\n", static_cast<long long>(report.writtenFaces),
                    static_cast<long long>(report.fileBytes));
    std::printf("peak memory: %ld KiB\n", PeakMemoryKiB());
    // The latency is given in microseconds and passed on in seconds, so the default of 200 becomes
    // 0.0002. The early return above means that runs stopped after the portals or the flood print
    // no piece costs.
    if (pieces) PrintPieceCosts(*pieces, pieceRanks, pieceLatency * 1e-6, report);
    return 0;
}

// The compile job: one routine that takes one map file to one compiled map
// file, stage after stage, reporting through a ProgressSink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/progress_sink.h"
#include "base/work_share.h"
#include "bsp/bsp_tree.h"
#include "bsp/leaf_visibility.h"
#include "bsp/portals.h"
#include "bsp/visible_sets.h"
#include "mapinput/map_data.h"

namespace vexra {

// The stage line of the visible sets.
inline constexpr std::string_view VISIBLE_SETS_STAGE = "<Portal Visibility Skeleton>";

// The start of the load summary, the line that says what was read and
// compiled; a front end shows it as information, not as an error.
inline constexpr std::string_view LOAD_SUMMARY_PREFIX = "Loaded: ";
// The line that says what --solid-brushes closed, after the flood.
inline constexpr std::string_view SOLID_SUMMARY_PREFIX = "Solid brushes: ";
// How the level is lit beyond the light table (all off: the table alone).
struct LightingSettings {
    // Light entities, the sun and info_texlights records light the level
    // too (radiosity/entity_lights.h).
    bool entityLights = false;
    // Every emitter's strength times this: the light table's intensities
    // and the entities' brightness. 1: as written.
    double lightScale = 1.0;
    // Faces longer than this along their texture axes are cut into pieces
    // after the visible sets, so that each piece gets a light map; 0: off.
    float subdivide = 0.0f;
};

struct CompileSettings {
    // The log of the run: the tree stages' banners and timings as they
    // come, then the run's record (command line, stage lines with their
    // times, warnings, outcome). Empty: no log.
    std::filesystem::path logPath;
    // How the run was asked for, as the log's record gives it.
    std::string commandLine;
    // Threads of the parallel stages; 0: every core. The output is the same
    // for every count.
    int threads = 0;
    VisMode visMode = VisMode::Exact;
    // Which brushes are read and how (groups, tool brushes, the squares'
    // size). The defaults read the world's brushes alone.
    LoadOptions load;
    // How the tree takes each node's splitter; First is the defined tree.
    TreeRule tree = TreeRule::First;
    // Where the flood starts, in the loader's frame (the map file's second
    // and third numbers swapped). The origin unless a front end moves it.
    Vector3 start = START_LOCATION;
    // How the front end chose the start, for the load summary, e.g.
    // "512 512 40 (--start)"; empty: the summary gives the point.
    std::string startDescription;
    // Flood from the "origin" of the first entity of this class instead
    // ("auto": the player's start, see PLAYER_START_CLASSES); empty: from
    // `start`. A map without one ends the run before the tree.
    std::string startEntity;
    // A map without that entity floods from `start` instead, with a warning
    // (as --as-designed compiles a map that has no player start).
    bool startFallsBack = false;
    // After the flood, look for a way from the start to the outside of the
    // level and report it with "Leak: ..." stage lines. Only lines and the
    // point file change: the compiled map is the same either way.
    bool leakCheck = true;
    // Where a leak's point file goes (NAME.pts beside NAME.map for the
    // command line); empty: none. A leak check that finds the level sealed
    // removes a point file left there by an earlier run.
    std::filesystem::path pointFilePath;
    // A leak ends the run after its report: nothing is written.
    bool leakTest = false;
    // Leaves whose inside lies within a world brush are solid: the flood
    // never enters them, so they get no visible set, are in none and are
    // not lit or written. Off: every leaf counts as open space.
    bool solidBrushes = false;
    // The processes of a compile run on several machines, which share the
    // visible sets and the lighting; null: this process alone. Only rank 0
    // writes the output file; the others end after the lighting.
    WorkShare* share = nullptr;
    LightingSettings lighting;
};

enum class CompileOutcome {
    Finished,           // the output file was written
    MapNotOpened,       // "Could not open file."
    NothingToCompile,   // the map gave no world brush; nothing was written
    InputWouldBeOverwritten,  // an output, log or point file names an input; nothing ran
    OutputNotCreated,   // "Unable to create output file."
    OutputNotWritten,   // "Unable to write output file."
    Stopped,            // the front end asked the run to stop; nothing was written
    StartNotFound,      // the start entity asked for is not in the map; nothing was written
    Aborted,            // a CError escaped a stage; its message is a stage line
    Leaked,             // leak test: the level is open, nothing was written
    OutOfMemory,        // OUT_OF_MEMORY_LINE; nothing was written
    ShareFailed,        // another process of the compile ended or cannot be
                        // reached; nothing was written
};

// The stage line of a compile that ran out of memory.
inline constexpr const char* OUT_OF_MEMORY_LINE =
    "Out of memory: this level needs more memory than the machine can give; nothing was written.";

// The stage line of a run that stopped on the front end's request.
inline constexpr const char* STOPPED_LINE = "Stopped: no output file written.";

// The text log of a run: truncated when opened, every line flushed at once.
// A log that cannot be created writes nothing; Problem says why.
class CompileLog {
public:
    explicit CompileLog(const std::filesystem::path& path);
    void Line(std::string_view text);
    // Why the log could not be created or written; empty while it works.
    const std::string& Problem() const { return m_problem; }

private:
    std::ofstream m_stream;
    std::string m_problem;
};

// Runs the whole pipeline on the calling thread and ends with sink.Finish()
// on every path. The sink is published as the current sink.
CompileOutcome CompileJob(ProgressSink& sink, const CompileSettings& settings);

// Tree, portals and the flood, with their log lines. False when no tree was
// built; the portal array is then left untouched. With solidBrushes the
// flood leaves out the solid leaves (CompileSettings::solidBrushes).
bool RunTreeStages(MapData& map, Vector3 start, std::unique_ptr<PortalArray>& portals,
                   std::unique_ptr<BspNode>& root, CompileLog& log, int threads = 0, bool solidBrushes = false,
                   TreeRule tree = TreeRule::First);

// Reached leaves that hold faces.
int32_t CountReachedLeaves(BspNode* root);

// Elapsed milliseconds as the log prints them: ms / 1000 rounded to float,
// general notation with six significant digits ("0.25", "12345.7").
std::string FormatSeconds(uint32_t milliseconds);

}  // namespace vexra

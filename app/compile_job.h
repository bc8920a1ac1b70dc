// The compile job: one routine that takes one map file to one compiled map
// file, stage after stage, reporting through a ProgressSink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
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

struct CompileSettings {
    // Where the stage banners and timings go; empty: no log.
    std::filesystem::path logPath;
    // Threads of the parallel stages; 0: every core. The output is the same
    // for every count.
    int threads = 0;
    VisMode visMode = VisMode::Exact;
    // How the tree takes each node's splitter; First is the defined tree.
    TreeRule tree = TreeRule::First;
    // Where the flood starts, in the loader's frame (the map file's second
    // and third numbers swapped). The origin unless a front end moves it.
    Vector3 start = START_LOCATION;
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
    // The processes of a compile run on several machines, which share the
    // visible sets and the lighting; null: this process alone. Only rank 0
    // writes the output file; the others end after the lighting.
    WorkShare* share = nullptr;
};

enum class CompileOutcome {
    Finished,           // the output file was written
    MapNotOpened,       // "Could not open file."
    OutputNotCreated,   // "Unable to create output file."
    OutputNotWritten,   // "Unable to write output file."
    Aborted,            // a CError escaped a stage; its message is a stage line
    Leaked,             // leak test: the level is open, nothing was written
    OutOfMemory,        // OUT_OF_MEMORY_LINE; nothing was written
    ShareFailed,        // another process of the compile ended or cannot be
                        // reached; nothing was written
};

// The stage line of a compile that ran out of memory.
inline constexpr const char* OUT_OF_MEMORY_LINE =
    "Out of memory: this level needs more memory than the machine can give; nothing was written.";

// The text log of a run: truncated when opened, every line flushed at once.
// A log that cannot be created is silently skipped.
class CompileLog {
public:
    explicit CompileLog(const std::filesystem::path& path);
    void Line(std::string_view text);

private:
    std::ofstream m_stream;
};

// Runs the whole pipeline on the calling thread and ends with sink.Finish()
// on every path. The sink is published as the current sink.
CompileOutcome CompileJob(ProgressSink& sink, const CompileSettings& settings);

// Tree, portals and the flood, with their log lines. False when no tree was
// built; the portal array is then left untouched.
bool RunTreeStages(MapData& map, Vector3 start, std::unique_ptr<PortalArray>& portals,
                   std::unique_ptr<BspNode>& root, CompileLog& log, int threads = 0,
                   TreeRule tree = TreeRule::First);

// Reached leaves that hold faces.
int32_t CountReachedLeaves(BspNode* root);

// Elapsed milliseconds as the log prints them: ms / 1000 rounded to float,
// general notation with six significant digits ("0.25", "12345.7").
std::string FormatSeconds(uint32_t milliseconds);

}  // namespace vexra

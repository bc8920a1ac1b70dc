// The compile job: one routine that takes one map file to one compiled map
// file, stage after stage, reporting through a ProgressSink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "app/progress_sink.h"
#include "bsp/bsp_tree.h"
#include "bsp/portals.h"
#include "bsp/visible_sets.h"
#include "mapinput/map_data.h"

namespace vexra {

struct CompileSettings {
    // Where the stage banners and timings go; empty: no log.
    std::filesystem::path logPath;
    // Threads of the parallel stages; 0: every core. The output is the same
    // for every count.
    int threads = 0;
    VisMode visMode = VisMode::Exact;
};

enum class CompileOutcome {
    Finished,           // the output file was written
    MapNotOpened,       // "Could not open file."
    OutputNotCreated,   // "Unable to create output file."
    OutputNotWritten,   // "Unable to write output file."
    Aborted,            // a CError escaped a stage; its message is a stage line
};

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
                   std::unique_ptr<BspNode>& root, CompileLog& log);

// Reached leaves that hold faces.
int32_t CountReachedLeaves(BspNode* root);

// Elapsed milliseconds as the log prints them: ms / 1000 rounded to float,
// general notation with six significant digits ("0.25", "12345.7").
std::string FormatSeconds(uint32_t milliseconds);

}  // namespace vexra

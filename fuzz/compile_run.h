// A whole compile without a front end: a sink that records what the run
// shows, CompileJob on the worker thread, the written file read back, and
// the temporary files a run must not leave.
//
// The fuzz targets use it, and the tests reach it through their support
// library (tests/support). It lives here so that the fuzz targets depend on
// nothing under tests/; it needs no test framework, so each caller decides
// what a failure is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/compile_job.h"
#include "base/progress_sink.h"
#include "output/compiled_map_reader.h"

namespace vexra::test {

// Keeps every stage line and every displayed position, and answers with the
// paths it is given. It is the current sink while it lives, so that stages
// run on their own report to it; CompileJob publishes it again.
class RecordingSink : public ProgressSink {
public:
    RecordingSink();
    // A sink for a run that only writes a file.
    explicit RecordingSink(std::string outputPath);
    ~RecordingSink() override;
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    std::string input, output, rad;
    std::vector<std::string> stages;
    // Every displayed position, in order.
    std::vector<int32_t> positions;
    // positionsByStage[i]: the positions shown while stage line i was the
    // last one, starting with the reset to 0 that AddStage shows just before
    // the line.
    std::vector<std::vector<int32_t>> positionsByStage;
    int finishCount = 0;
    // Called after each displayed position has been recorded, before the
    // stage goes on.
    std::function<void()> onShow;

    // The positions shown under every stage line with this text, in order.
    std::vector<int32_t> PositionsIn(std::string_view stage) const;

    void Finish() override;
    std::string InputPath() override;
    std::string OutputPath() override;
    std::string RadPath() override;

protected:
    void ShowStage(std::string_view text) override;
    void ShowPosition(int32_t displayed) override;
};

// CompileJob on the worker thread, as a front end runs it.
CompileOutcome RunCompileJob(ProgressSink& sink, const CompileSettings& settings = {});

// Names in the folder that the writer uses for its temporary files.
std::vector<std::string> TemporaryFilesIn(const std::filesystem::path& folder);

// A compiled map file loaded and read (parsed and checked): the first fault
// found, or none. `bytes` receives the file's bytes.
std::optional<FormatError> ReadCompiledMapFile(const std::string& path, std::vector<uint8_t>& bytes,
                                               CompiledMap& map);

}  // namespace vexra::test

/*
 * Records what a compile shows and drives one from start to end without a front end. The sink
 * publishes itself on construction, so stages report to it at once. Displayed positions go both
 * into one flat list and into the list of the latest stage. The free functions run the job on a
 * worker thread, look for left-over temporary files and read the written map back.
 */
#include "fuzz/compile_run.h"

#include <utility>

#include "base/worker_thread.h"

namespace vexra::test {

RecordingSink::RecordingSink() { PublishCurrentSink(this); }

RecordingSink::RecordingSink(std::string outputPath) : RecordingSink() { output = std::move(outputPath); }

RecordingSink::~RecordingSink() {
    // Another sink published since keeps its place.
    if (&CurrentSink() == this) PublishCurrentSink(nullptr);
}

std::vector<int32_t> RecordingSink::PositionsIn(std::string_view stage) const {
    std::vector<int32_t> result;
    for (size_t i = 0; i < stages.size() && i < positionsByStage.size(); ++i) {
        if (stages[i] == stage) result.insert(result.end(), positionsByStage[i].begin(), positionsByStage[i].end());
    }
    return result;
}

void RecordingSink::Finish() { ++finishCount; }
std::string RecordingSink::InputPath() { return input; }
std::string RecordingSink::OutputPath() { return output; }
std::string RecordingSink::RadPath() { return rad; }

void RecordingSink::ShowStage(std::string_view text) {
    // AddStage shows its reset to 0 just before the line: it belongs to the
    // new stage, not to the one before.
    if (!positionsByStage.empty() && !positionsByStage.back().empty()) positionsByStage.back().pop_back();
    // Both lists grow together, so index i means the same stage in each. If a stage has shown 0,
    // 40 and 100 and the next reset adds 0, its list goes back to 0, 40, 100 and the new one
    // starts with that 0.
    stages.emplace_back(text);
    positionsByStage.push_back({0});
}

void RecordingSink::ShowPosition(int32_t displayed) {
    positions.push_back(displayed);
    if (!positionsByStage.empty()) positionsByStage.back().push_back(displayed);
    if (onShow) onShow();
}

CompileOutcome RunCompileJob(ProgressSink& sink, const CompileSettings& settings) {
    // Stays Aborted unless CompileJob returns a value to assign.
    CompileOutcome outcome = CompileOutcome::Aborted;
    RunOnWorkerThread([&] { outcome = CompileJob(sink, settings); });
    return outcome;
}

std::vector<std::string> TemporaryFilesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
}

std::optional<FormatError> ReadCompiledMapFile(const std::string& path, std::vector<uint8_t>& bytes,
                                               CompiledMap& map) {
    std::optional<FormatError> error = LoadCompiledMapBytes(path, bytes);
    if (!error) error = ReadCompiledMap(bytes, map);
    return error;
}

}  // namespace vexra::test

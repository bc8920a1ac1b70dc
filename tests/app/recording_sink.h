// A sink that keeps every stage line and every displayed position.
#pragma once

#include <string>
#include <vector>

#include "base/progress_sink.h"

namespace vexra::test {

class RecordingSink : public ProgressSink {
public:
    std::string input, output, rad;
    std::vector<std::string> stages;
    std::vector<int32_t> positions;
    // Displayed positions per stage line: positionsByStage[i] holds those
    // shown while stage line i was the last one (the reset to 0 included).
    std::vector<std::vector<int32_t>> positionsByStage;
    int finishCount = 0;

    void Finish() override { ++finishCount; }
    std::string InputPath() override { return input; }
    std::string OutputPath() override { return output; }
    std::string RadPath() override { return rad; }

protected:
    void ShowStage(std::string_view text) override {
        // AddStage shows the reset to 0 just before the line: it belongs to
        // the new stage.
        if (!positionsByStage.empty() && !positionsByStage.back().empty()) positionsByStage.back().pop_back();
        stages.emplace_back(text);
        positionsByStage.push_back({0});
    }
    void ShowPosition(int32_t displayed) override {
        positions.push_back(displayed);
        if (!positionsByStage.empty()) positionsByStage.back().push_back(displayed);
    }
};

}  // namespace vexra::test

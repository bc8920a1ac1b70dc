// A sink that keeps every stage line and every displayed position.
#pragma once

#include <string>
#include <vector>

#include "app/progress_sink.h"

namespace vexra::test {

class RecordingSink : public ProgressSink {
public:
    std::string input, output, rad;
    std::vector<std::string> stages;
    std::vector<int32_t> positions;
    int finishCount = 0;

    void Finish() override { ++finishCount; }
    std::string InputPath() override { return input; }
    std::string OutputPath() override { return output; }
    std::string RadPath() override { return rad; }

protected:
    void ShowStage(std::string_view text) override { stages.emplace_back(text); }
    void ShowPosition(int32_t displayed) override { positions.push_back(displayed); }
};

}  // namespace vexra::test

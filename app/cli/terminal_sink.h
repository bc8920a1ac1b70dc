// The command line's ProgressSink: stage lines on standard output as they
// come, error lines on standard error, and on a terminal a live bar for the
// running stage with its elapsed time.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "base/progress_sink.h"
#include "bsp/visible_sets.h"

namespace vexra {

// How long the exact visible sets may run on a terminal before the sink
// points to --vis beam.
inline constexpr std::chrono::seconds EXACT_SETS_HINT_AFTER{30};

struct TerminalSinkOptions {
    using Clock = std::chrono::steady_clock;

    std::string inputPath;
    std::string outputPath;
    std::string radPath;
    bool quiet = false;        // only error lines
    bool interactive = false;  // standard output is a terminal: draw the live bar
    VisMode visMode = VisMode::Exact;
    Clock::duration hintAfter = EXACT_SETS_HINT_AFTER;
    // The clock of the stage times and the hint; tests give a fake one.
    std::function<Clock::time_point()> now = Clock::now;
};

class TerminalSink final : public ProgressSink {
public:
    TerminalSink(TerminalSinkOptions options, std::FILE* out, std::FILE* err);

    void Finish() override;
    std::string InputPath() override { return m_options.inputPath; }
    std::string OutputPath() override { return m_options.outputPath; }
    std::string RadPath() override { return m_options.radPath; }

    // Redraws the live line with the current elapsed time; called by the
    // waiting main thread so the clock moves during long stages. Once the
    // exact visible sets have run for hintAfter, prints one line above it
    // that points to --vis beam.
    void Tick();

    // Stage lines that are neither "<Stage>" nor "     Sub-stage" report
    // errors ("Could not open file.").
    static bool IsErrorLine(const std::string& line);

protected:
    void ShowStage(std::string_view text) override;
    void ShowPosition(int32_t displayed) override;

private:
    using Clock = TerminalSinkOptions::Clock;

    void EndLiveLine();
    void DrawLiveLine();
    double StageSeconds() const;

    TerminalSinkOptions m_options;
    std::FILE* m_out;
    std::FILE* m_err;
    std::mutex m_mutex;
    std::string m_stage;        // the running stage's line, empty before the first
    int32_t m_displayed = 0;
    Clock::time_point m_stageStart;
    bool m_liveLineOpen = false;
    bool m_hintShown = false;
};

}  // namespace vexra

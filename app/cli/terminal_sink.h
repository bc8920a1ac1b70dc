// The command line's ProgressSink: stage lines on standard output as they
// come, error lines on standard error. On a terminal a live bar shows the
// running stage; into a pipe (an editor's compile console, a build log)
// lines that begin with NOTE_PREFIX tell how long a stage runs and took.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/compile_job.h"
#include "base/progress_sink.h"
#include "bsp/visible_sets.h"

namespace vexra {

// How long the exact visible sets may run before the sink points to
// --vis beam.
inline constexpr std::chrono::seconds EXACT_SETS_HINT_AFTER{30};

// Into a pipe, a stage still running prints a progress line this often.
inline constexpr std::chrono::seconds PROGRESS_LINE_EVERY{10};

// The start of every line the sink adds between the stage lines (progress,
// a stage's time, the hint), so that a reader of the stage lines can tell
// them apart: no stage line begins with it.
inline constexpr std::string_view NOTE_PREFIX = "# ";

// A stage whose position moves about evenly with its time, so that the time
// left can be told from it; only with the visible sets of `mode` when one is
// given. Measured on real levels (bench/RESULTS.md, "Progress lines and the
// time left"): the portal passes and the beam and fast sets (the beam's bar
// counts each leaf's estimated work, the fast sets' leaves cost about
// alike) stay within about a fifth of the stage's time of it. The exact
// search's position runs ahead and then stalls, or barely moves for
// minutes, and the lighting's rounds lag and jump at the end, so those show
// the elapsed time only, as do the stages that never move their position.
struct TimeLeftStage {
    std::string_view line;
    std::optional<VisMode> mode;
};

inline constexpr TimeLeftStage STAGES_WITH_TIME_LEFT[] = {
    {"     Creating Portals", std::nullopt},
    {VISIBLE_SETS_STAGE, VisMode::Beam},
    {VISIBLE_SETS_STAGE, VisMode::Fast},
};

// Whether the stage line `line` shows the time left with these visible sets.
bool ShowsTimeLeft(std::string_view line, VisMode mode);

struct TerminalSinkOptions {
    using Clock = std::chrono::steady_clock;

    std::string inputPath;
    std::string outputPath;
    std::string radPath;
    bool quiet = false;        // only error lines
    bool interactive = false;  // standard output is a terminal: draw the live bar
    VisMode visMode = VisMode::Exact;
    Clock::duration hintAfter = EXACT_SETS_HINT_AFTER;
    Clock::duration progressEvery = PROGRESS_LINE_EVERY;
    // The clock of the stage times, the progress lines and the hint; tests
    // give a fake one.
    std::function<Clock::time_point()> now = Clock::now;
    // The terminal's width in columns, asked at every draw of the bar so
    // that it follows a resize. Unset: the output's own terminal, or 80
    // when it has none.
    std::function<int()> columns;
};

class TerminalSink final : public ProgressSink {
public:
    TerminalSink(TerminalSinkOptions options, std::FILE* out, std::FILE* err);

    void Finish() override;
    std::string InputPath() override { return m_options.inputPath; }
    std::string OutputPath() override { return m_options.outputPath; }
    std::string RadPath() override { return m_options.radPath; }

    // Called every fraction of a second by the waiting main thread, so that
    // the clock moves during long stages: on a terminal it redraws the live
    // line, into a pipe it prints a progress line once the running stage
    // has run another progressEvery. Once the exact visible sets have run
    // for hintAfter, prints one line that points to --vis beam.
    void Tick();

    // Stage lines that are neither "<Stage>" nor "     Sub-stage" nor
    // information (IsInformationLine) report errors ("Could not open
    // file.") and warnings.
    static bool IsErrorLine(const std::string& line);
    // Lines that inform without being a stage: the load summary and what
    // --solid-brushes closed. They go to standard output (not with -q) and
    // leave the running stage as it is.
    static bool IsInformationLine(const std::string& line);

protected:
    void ShowStage(std::string_view text) override;
    void ShowPosition(int32_t displayed) override;

private:
    using Clock = TerminalSinkOptions::Clock;

    void EndStage();
    void DrawLiveLine();
    void PrintProgressLine();
    int Columns() const;
    double StageSeconds() const;
    // The time left of the running stage, when it shows one and its
    // position is far enough along to tell.
    std::optional<double> SecondsLeft() const;

    TerminalSinkOptions m_options;
    std::FILE* m_out;
    std::FILE* m_err;
    std::mutex m_mutex;
    std::string m_stage;  // the running stage's line, empty before the first
    int32_t m_displayed = 0;
    Clock::time_point m_stageStart;
    int64_t m_progressLines = 0;  // progress lines printed for the running stage
    bool m_liveLineOpen = false;
    bool m_hintShown = false;
};

}  // namespace vexra

// The command line's sink on its own, on a fake clock that the tests move
// and a terminal width they choose: the stage lines and the "# " lines
// between them into a pipe, the live bar on a terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/terminal_sink.h"
#include "tests/support/files.h"

namespace vexra {
namespace {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

// What a TerminalSink writes, on a fake clock and a terminal of `columns`.
class TerminalSinkRun {
public:
    explicit TerminalSinkRun(TerminalSinkOptions options) {
        options.now = [this] { return now; };
        options.columns = [this] { return columns; };
        sink = std::make_unique<TerminalSink>(std::move(options), m_out, m_err);
    }
    ~TerminalSinkRun() {
        std::fclose(m_out);
        std::fclose(m_err);
        std::free(m_outText);
        std::free(m_errText);
    }
    std::string Out() { return Text(m_out, m_outText, m_outSize); }
    std::string Err() { return Text(m_err, m_errText, m_errSize); }

    // Lets `duration` pass as the main thread does during a compile: a tick
    // every 200 ms, the position `positionAt` the stage's time so far (in
    // milliseconds), when one is given.
    void Run(Milliseconds duration, const std::function<int32_t(int64_t)>& positionAt = {}) {
        for (Milliseconds passed{0}; passed < duration;) {
            const Milliseconds step = std::min(Milliseconds(200), duration - passed);
            passed += step;
            now += step;
            m_stageTime += step;
            if (positionAt) sink->SetPosition(positionAt(m_stageTime.count()));
            sink->Tick();
        }
    }
    void AddStage(const std::string& line) {
        sink->AddStage(line);
        if (!TerminalSink::IsErrorLine(line)) m_stageTime = Milliseconds(0);
    }

    TerminalSinkOptions::Clock::time_point now{};
    int columns = 80;
    std::unique_ptr<TerminalSink> sink;

private:
    static std::string Text(std::FILE* file, char*& text, size_t& size) {
        std::fflush(file);
        return std::string(text, size);
    }
    Milliseconds m_stageTime{0};
    char* m_outText = nullptr;
    char* m_errText = nullptr;
    size_t m_outSize = 0, m_errSize = 0;
    std::FILE* m_out = open_memstream(&m_outText, &m_outSize);
    std::FILE* m_err = open_memstream(&m_errText, &m_errSize);
};

const std::string kBeamHint =
    "Visible sets: the exact search can take very long on open levels; --vis beam computes sound sets in "
    "seconds.\n";

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Two percent a second: the stage ends at 50 s.
int32_t TwoPercentASecond(int64_t milliseconds) { return static_cast<int32_t>(milliseconds / 500); }

// The text of each repaint of the live line: what follows a "\r\033[2K" up
// to the next one, without the line end of a finished stage's line.
std::vector<std::string> Repaints(const std::string& out) {
    const std::string clear = "\r\033[2K";
    std::vector<std::string> repaints;
    for (size_t at = out.find(clear); at != std::string::npos;) {
        const size_t begin = at + clear.size();
        const size_t next = out.find(clear, begin);
        std::string text = out.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
        // Only the live line is drawn over; a line that ends here stays.
        if (text.find('\n') == std::string::npos) repaints.push_back(text);
        at = next;
    }
    return repaints;
}

TEST(TerminalSinkLines, ErrorLinesAreThoseWithoutStageForm) {
    EXPECT_TRUE(TerminalSink::IsErrorLine("Could not open file."));
    EXPECT_TRUE(TerminalSink::IsErrorLine("Unable to create output file."));
    EXPECT_FALSE(TerminalSink::IsErrorLine("<Done>"));
    EXPECT_FALSE(TerminalSink::IsErrorLine("     Creating Tree"));
    // The load summary informs: standard output, not an error.
    EXPECT_FALSE(TerminalSink::IsErrorLine("Loaded: 6 world brushes read; flood start: 0 0 0"));
    EXPECT_TRUE(TerminalSink::IsInformationLine("Loaded: 6 world brushes read; flood start: 0 0 0"));
    EXPECT_FALSE(TerminalSink::IsInformationLine("Warning: a line of its own"));
}

// An editor's compile console: every stage line as it is, on a line of its
// own; between them, lines that begin with "# ": every 10 s of a long stage
// its progress, and each stage's time when it ends. An error line in the
// middle of a stage goes to standard error and does not end the stage.
TEST(TerminalSinkPipe, LongStagesPrintPrefixedProgressAndEveryStageItsTime) {
    TerminalSinkOptions options;
    options.visMode = VisMode::Beam;
    TerminalSinkRun run(options);
    run.AddStage("<BSP Tree and Hidden Surface Removal>");
    run.AddStage("     Creating Tree");
    run.Run(12500ms);
    run.AddStage("<Portal Visibility Skeleton>");
    run.Run(15s, TwoPercentASecond);
    run.AddStage("Leak: a line of its own");
    run.Run(10250ms, TwoPercentASecond);
    run.AddStage("<Writing File>");
    run.Run(9999ms);
    run.AddStage("<Done>");
    run.sink->Finish();
    EXPECT_EQ(run.Out(),
              "<BSP Tree and Hidden Surface Removal>\n"
              "# <BSP Tree and Hidden Surface Removal>: took 0.00 s\n"
              "     Creating Tree\n"
              "# Creating Tree: 0 % after 10 s\n"
              "# Creating Tree: took 12.50 s\n"
              "<Portal Visibility Skeleton>\n"
              "# <Portal Visibility Skeleton>: 20 % after 10 s, about 40 s left\n"
              "# <Portal Visibility Skeleton>: 40 % after 20 s, about 30 s left\n"
              "# <Portal Visibility Skeleton>: took 25.25 s\n"
              "<Writing File>\n"
              "# <Writing File>: took 10.00 s\n"
              "<Done>\n");
    EXPECT_EQ(run.Err(), "Leak: a line of its own\n");
}

// A stage of hours: the times in minutes and hours; a run that stops
// without "<Done>" still gives its last stage's time.
TEST(TerminalSinkPipe, LongTimesReadInMinutesAndHours) {
    TerminalSinkOptions options;
    options.visMode = VisMode::Beam;
    options.progressEvery = 1h;
    TerminalSinkRun run(options);
    run.AddStage("<Portal Visibility Skeleton>");
    run.Run(1h, [](int64_t milliseconds) { return static_cast<int32_t>(milliseconds / 72000); });  // 50 %
    run.Run(2min + 5s);
    run.sink->Finish();
    EXPECT_EQ(run.Out(),
              "<Portal Visibility Skeleton>\n"
              "# <Portal Visibility Skeleton>: 50 % after 1 h 00 min, about 60 min left\n"
              "# <Portal Visibility Skeleton>: took 1 h 02 min\n");
}

// The time left only where the position moves with the time, and only once
// it is far enough along to tell; elsewhere the elapsed time. Into a pipe
// and on the bar alike.
TEST(TerminalSinkTimeLeft, OnlyForTheStagesWhosePositionFollowsTheTime) {
    struct Case {
        const char* stage;
        VisMode mode;
        int32_t position;  // after 20 s
        const char* left;  // the estimate; null: the elapsed time only
    } cases[] = {
        {"<Portal Visibility Skeleton>", VisMode::Beam, 40, "about 30 s left"},
        {"<Portal Visibility Skeleton>", VisMode::Beam, 5, "about 6 min left"},
        {"<Portal Visibility Skeleton>", VisMode::Beam, 4, nullptr},
        {"<Portal Visibility Skeleton>", VisMode::Beam, 100, nullptr},
        {"<Portal Visibility Skeleton>", VisMode::Exact, 40, nullptr},
        {"<Portal Visibility Skeleton>", VisMode::Fast, 40, "about 30 s left"},
        {"     Creating Portals", VisMode::Exact, 40, "about 30 s left"},
        {"     Creating Portals", VisMode::Fast, 80, "about 5 s left"},
        {"     Linking Portals", VisMode::Beam, 40, nullptr},
        {"     Creating Tree", VisMode::Beam, 40, nullptr},
        {"     Setting Visibility", VisMode::Beam, 40, nullptr},
        {"<Radiocity>", VisMode::Beam, 40, nullptr},
        {"     Direct lighting", VisMode::Beam, 40, nullptr},
        {"     Bounce lighting", VisMode::Beam, 40, nullptr},
        {"<Writing File>", VisMode::Beam, 40, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + " at " + std::to_string(c.position));
        for (const bool interactive : {false, true}) {
            TerminalSinkOptions options;
            options.visMode = c.mode;
            options.interactive = interactive;
            TerminalSinkRun run(options);
            run.columns = 200;
            run.AddStage(c.stage);
            run.sink->SetPosition(c.position);
            run.Run(20s);
            const std::string out = run.Out();
            std::string shown;
            if (interactive) {
                const std::vector<std::string> repaints = Repaints(out);
                ASSERT_FALSE(repaints.empty());
                shown = repaints.back();
            } else {
                const std::vector<std::string> lines = test::Lines(out);
                ASSERT_EQ(lines.size(), 3u) << out;
                EXPECT_EQ(lines[0], c.stage);
                shown = lines.back();
            }
            const std::string elapsed = interactive ? "20.0 s" : std::to_string(c.position) + " % after 20 s";
            const std::string expected = c.left ? (interactive ? "" : elapsed + ", ") + c.left : elapsed;
            EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), expected.size())), expected)
                << (interactive ? "bar: " : "pipe: ") << shown;
            if (!c.left) {
                EXPECT_EQ(shown.find("left"), std::string::npos) << shown;
            }
        }
    }
}

// The live line is drawn over again and again: a line wider than the
// terminal would wrap and leave a copy at every repaint. Whatever the
// width, and when the terminal is resized in the middle of a stage, no
// repaint is wider than the terminal less its last column; the stage's name
// gives way first.
TEST(TerminalSinkBar, FitsTheTerminalAndFollowsAResize) {
    for (const int columns : {1, 2, 8, 16, 24, 32, 40, 50, 60, 79, 80, 120, 300}) {
        SCOPED_TRACE(columns);
        TerminalSinkOptions options;
        options.interactive = true;
        options.visMode = VisMode::Beam;
        TerminalSinkRun run(options);
        run.columns = 200;
        run.AddStage("<BSP Tree and Hidden Surface Removal>");
        run.Run(400ms);
        // Resized while the stage runs.
        const size_t wide = Repaints(run.Out()).size();
        run.columns = columns;
        run.Run(1s, [](int64_t) { return 1; });
        // Times in hours: the longest time texts.
        run.now += 3h;
        run.Run(1s);
        run.AddStage("<Portal Visibility Skeleton>");
        run.Run(1s, [](int64_t) { return 1; });
        run.now += 70min;
        run.Run(2s, [](int64_t) { return 5; });
        run.sink->Finish();
        const std::vector<std::string> repaints = Repaints(run.Out());
        ASSERT_GT(repaints.size(), 10u);
        for (size_t i = wide; i < repaints.size(); ++i)
            ASSERT_LE(repaints[i].size(), static_cast<size_t>(std::max(columns - 1, 1))) << repaints[i];
    }
    struct Case {
        int columns;
        const char* line;  // the last repaint of the sets: 40 % after 20 s
    } cases[] = {
        {120, "<Portal Visibility Skeleton>     [########............]  40%  about 30 s left"},
        {80, "<Portal Visibility Skeleton>     [########............]  40%  about 30 s left"},
        {70, "<Portal Visibility Skele [########............]  40%  about 30 s left"},
        {60, "<Portal Visibi [########............]  40%  about 30 s left"},
        {50, "<Portal Visi [####........]  40%  about 30 s left"},
        {40, "<Portal Visibilit  40%  about 30 s left"},
        {24, "<Portal Visibility  40%"},
        {16, "<Portal Vi  40%"},
        {8, "<P  40%"},
        {4, "40%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        TerminalSinkOptions options;
        options.interactive = true;
        options.visMode = VisMode::Beam;
        TerminalSinkRun run(options);
        run.columns = c.columns;
        run.AddStage("<Portal Visibility Skeleton>");
        run.Run(20s, TwoPercentASecond);
        EXPECT_EQ(Repaints(run.Out()).back(), c.line);
    }
}

// On a terminal each finished stage keeps its line with its time; an error
// line in the middle of a stage comes out on standard error and the bar of
// the stage is drawn again below it.
TEST(TerminalSinkBar, FinishedStagesKeepTheirLineWithTheirTime) {
    TerminalSinkOptions options;
    options.interactive = true;
    TerminalSinkRun run(options);
    run.AddStage("<BSP Tree and Hidden Surface Removal>");
    run.AddStage("     Creating Tree");
    run.Run(2500ms);
    run.AddStage("Leak: a line of its own");
    run.Run(2500ms);
    run.AddStage("<Writing File>");
    run.Run(150s);
    run.AddStage("<Done>");
    run.sink->Finish();
    const std::string out = run.Out();
    EXPECT_NE(out.find("\r\033[2K<BSP Tree and Hidden Surface Removal>  (0.00 s)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\033[2K     Creating Tree  (5.00 s)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\033[2K<Writing File>  (2 min 30 s)\n"), std::string::npos) << out;
    // The end of the run takes no time of its own.
    const std::string done = "\r\033[2K<Done>\n";
    EXPECT_EQ(out.substr(out.size() - done.size()), done);
    EXPECT_EQ(run.Err(), "Leak: a line of its own\n");
    // The bar came back after the error line, with the stage's time so far.
    const size_t error = out.find("Creating Tree            ");
    ASSERT_NE(error, std::string::npos);
    EXPECT_NE(out.find("Creating Tree                    [....................]   0%  2.7 s"), std::string::npos)
        << out;
}

TEST(TerminalSinkHint, LongExactSetsOnATerminalPointToBeamOnce) {
    TerminalSinkOptions options;
    options.interactive = true;
    TerminalSinkRun run(options);
    // Another stage may take as long as it likes.
    run.sink->AddStage("<BSP Tree and Hidden Surface Removal>");
    run.now += std::chrono::minutes(5);
    run.sink->Tick();
    run.sink->AddStage("<Portal Visibility Skeleton>");
    run.now += EXACT_SETS_HINT_AFTER - std::chrono::milliseconds(1);
    run.sink->Tick();
    EXPECT_EQ(Count(run.Out(), kBeamHint), 0u);
    run.now += std::chrono::milliseconds(1);
    run.sink->Tick();
    // A line of its own, with the live bar drawn again below it.
    const std::string out = run.Out();
    ASSERT_EQ(Count(out, "\r\033[2K" + kBeamHint), 1u) << out;
    EXPECT_NE(out.find("Portal Visibility Skeleton>", out.find(kBeamHint)), std::string::npos);
    // Once per compile.
    run.now += std::chrono::hours(1);
    run.sink->Tick();
    run.sink->AddStage("<Radiocity>");
    run.sink->AddStage("<Portal Visibility Skeleton>");
    run.now += std::chrono::hours(1);
    run.sink->Tick();
    run.sink->Finish();
    EXPECT_EQ(Count(run.Out(), kBeamHint), 1u);
    EXPECT_EQ(run.Err(), "");
}

// Into a pipe the hint comes too, once, as a "# " line after the progress
// line; the other modes need none, and quiet prints nothing at all.
TEST(TerminalSinkHint, InAPipeWithThePrefixAndNeverForOtherModesOrQuiet) {
    struct Case {
        const char* what;
        VisMode mode;
        bool interactive;
        bool quiet;
        const char* out;  // the whole output; null: only that the hint is missing
    } cases[] = {
        {"a pipe", VisMode::Exact, false, false,
         "<Portal Visibility Skeleton>\n"
         "# <Portal Visibility Skeleton>: 0 % after 10 s\n"
         "# <Portal Visibility Skeleton>: 0 % after 20 s\n"
         "# <Portal Visibility Skeleton>: 0 % after 30 s\n"
         "# Visible sets: the exact search can take very long on open levels; --vis beam computes sound sets in "
         "seconds.\n"
         "# <Portal Visibility Skeleton>: 0 % after 40 s\n"
         "# <Portal Visibility Skeleton>: took 45.00 s\n"},
        {"beam, a pipe", VisMode::Beam, false, false, nullptr},
        {"beam", VisMode::Beam, true, false, nullptr},
        {"fast", VisMode::Fast, true, false, nullptr},
        {"quiet", VisMode::Exact, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TerminalSinkOptions options;
        options.visMode = c.mode;
        options.interactive = c.interactive;
        options.quiet = c.quiet;
        TerminalSinkRun run(options);
        run.AddStage("<Portal Visibility Skeleton>");
        run.Run(45s);
        run.sink->Finish();
        const std::string out = run.Out();
        if (c.out) {
            EXPECT_EQ(out, c.out);
        } else {
            EXPECT_EQ(out.find("--vis beam"), std::string::npos) << out;
        }
        EXPECT_EQ(run.Err(), "");
    }
}

}  // namespace
}  // namespace vexra

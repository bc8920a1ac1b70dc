#include "app/cli/terminal_sink.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace vexra {

namespace {

// Narrow enough that at 80 columns the longest stage name, the bar and a
// time left of minutes fit side by side.
constexpr size_t BAR_WIDTH = 20;
constexpr size_t MIN_BAR_WIDTH = 10;
// The names are padded to this width when there is room, so that the bars
// of the stages line up.
constexpr size_t NAME_COLUMNS = 32;
// What is left of a name that gives way to the rest of the line.
constexpr size_t SHORT_NAME_COLUMNS = 12;
constexpr int FALLBACK_COLUMNS = 80;
// Below this position the time left would be a guess.
constexpr int32_t TIME_LEFT_FROM = 5;

// The end of a run; it takes no time of its own.
constexpr std::string_view DONE_LINE = "<Done>";

constexpr const char* EXACT_SETS_HINT =
    "Visible sets: the exact search can take very long on open levels; --vis beam computes sound sets in seconds.";

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Printed(const char* format, ...) {
    char text[128];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

std::string TrimmedStage(const std::string& stage) {
    const size_t first = stage.find_first_not_of(' ');
    return first == std::string::npos ? stage : stage.substr(first);
}

// "0.25 s" (with `decimals`) under two minutes, then "12 min 05 s", then
// "3 h 07 min".
std::string Duration(double seconds, int decimals) {
    if (seconds < 120.0) return Printed("%.*f s", decimals, seconds);
    const auto whole = static_cast<int64_t>(seconds);
    if (whole < 3600) return Printed("%d min %02d s", static_cast<int>(whole / 60), static_cast<int>(whole % 60));
    return Printed("%d h %02d min", static_cast<int>(whole / 3600), static_cast<int>(whole % 3600 / 60));
}

// An estimate, as round as it is sure: seconds under two minutes, then
// minutes, then hours and minutes.
std::string TimeLeft(double seconds) {
    if (seconds < 119.5) return Printed("about %.0f s left", std::max(1.0, std::round(seconds)));
    const auto minutes = static_cast<int64_t>(std::llround(seconds / 60.0));
    if (minutes < 120) return Printed("about %d min left", static_cast<int>(minutes));
    return Printed("about %d h %02d min left", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
}

// The live line in at most `width` columns: the stage's name, the bar, the
// position and the time. The name gives way first, down to a few letters,
// then the bar narrows and goes, then the time; the position stays.
std::string LiveLine(const std::string& name, int32_t position, const std::string& time, size_t width) {
    const std::string percent = Printed("%3d%%", position);
    const std::string timePart = "  " + time;
    auto others = [&](size_t bar, bool withTime) {
        return (bar > 0 ? bar + 3 : 0) + 1 + percent.size() + (withTime ? timePart.size() : 0);
    };
    auto build = [&](size_t nameColumns, size_t bar, bool withTime) {
        std::string line = name.substr(0, nameColumns);
        line.resize(nameColumns, ' ');
        if (bar > 0) {
            const size_t filled = static_cast<size_t>(position) * bar / 100;
            line += " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
        }
        line += " " + percent;
        if (withTime) line += timePart;
        return line;
    };
    const size_t padded = std::max(name.size(), NAME_COLUMNS);
    const size_t shortName = std::min(name.size(), SHORT_NAME_COLUMNS);
    for (const bool withTime : {true, false}) {
        if (width >= others(BAR_WIDTH, withTime) + shortName)
            return build(std::min(padded, width - others(BAR_WIDTH, withTime)), BAR_WIDTH, withTime);
        if (width >= others(MIN_BAR_WIDTH, withTime) + shortName)
            return build(shortName, width - shortName - others(0, withTime) - 3, withTime);
        if (width >= others(0, withTime) + shortName)
            return build(std::min(name.size(), width - others(0, withTime)), 0, withTime);
    }
    // Too narrow for a few letters of the name: what fits of it, and the
    // position above all.
    if (width > others(0, false)) return build(width - others(0, false), 0, false);
    return Printed("%d%%", position).substr(0, width);
}

}  // namespace

bool ShowsTimeLeft(std::string_view line, VisMode mode) {
    return std::any_of(std::begin(STAGES_WITH_TIME_LEFT), std::end(STAGES_WITH_TIME_LEFT),
                       [&](const TimeLeftStage& stage) {
                           return stage.line == line && (!stage.mode || *stage.mode == mode);
                       });
}

TerminalSink::TerminalSink(TerminalSinkOptions options, std::FILE* out, std::FILE* err)
    : m_options(std::move(options)), m_out(out), m_err(err), m_stageStart(m_options.now()) {}

bool TerminalSink::IsErrorLine(const std::string& line) {
    if (line.empty()) return false;
    if (line.front() == '<') return false;
    if (IsInformationLine(line)) return false;
    return line.rfind("     ", 0) != 0;
}

bool TerminalSink::IsInformationLine(const std::string& line) {
    return line.rfind(LOAD_SUMMARY_PREFIX, 0) == 0 || line.rfind(SOLID_SUMMARY_PREFIX, 0) == 0;
}

double TerminalSink::StageSeconds() const {
    return std::chrono::duration<double>(m_options.now() - m_stageStart).count();
}

std::optional<double> TerminalSink::SecondsLeft() const {
    if (m_displayed < TIME_LEFT_FROM || m_displayed >= 100 || !ShowsTimeLeft(m_stage, m_options.visMode))
        return std::nullopt;
    return StageSeconds() * (100 - m_displayed) / m_displayed;
}

int TerminalSink::Columns() const {
    if (m_options.columns) return m_options.columns();
    winsize size{};
    const int descriptor = fileno(m_out);
    if (descriptor >= 0 && ioctl(descriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return FALLBACK_COLUMNS;
}

// The running stage is over: on a terminal its line stays, with its time;
// into a pipe a line gives its time.
void TerminalSink::EndStage() {
    if (m_stage.empty() || m_options.quiet) return;
    const bool timed = m_stage != DONE_LINE;
    const std::string time = timed ? Duration(StageSeconds(), 2) : std::string();
    if (m_options.interactive) {
        if (!m_liveLineOpen) return;
        if (timed) {
            std::fprintf(m_out, "\r\033[2K%s  (%s)\n", m_stage.c_str(), time.c_str());
        } else {
            std::fprintf(m_out, "\r\033[2K%s\n", m_stage.c_str());
        }
        m_liveLineOpen = false;
    } else if (timed) {
        std::fprintf(m_out, "%.*s%s: took %s\n", static_cast<int>(NOTE_PREFIX.size()), NOTE_PREFIX.data(),
                     TrimmedStage(m_stage).c_str(), time.c_str());
    }
    std::fflush(m_out);
}

void TerminalSink::DrawLiveLine() {
    const std::optional<double> left = SecondsLeft();
    const std::string time = left ? TimeLeft(*left) : Duration(StageSeconds(), 1);
    // The last column stays empty: on some terminals a line that fills it
    // wraps, and each repaint would leave a copy behind.
    const size_t width = static_cast<size_t>(std::max(Columns() - 1, 1));
    std::fprintf(m_out, "\r\033[2K%s", LiveLine(TrimmedStage(m_stage), m_displayed, time, width).c_str());
    std::fflush(m_out);
    m_liveLineOpen = true;
}

void TerminalSink::PrintProgressLine() {
    const std::optional<double> left = SecondsLeft();
    std::string line = Printed("%d %% after ", m_displayed) + Duration(StageSeconds(), 0);
    if (left) line += ", " + TimeLeft(*left);
    std::fprintf(m_out, "%.*s%s: %s\n", static_cast<int>(NOTE_PREFIX.size()), NOTE_PREFIX.data(),
                 TrimmedStage(m_stage).c_str(), line.c_str());
    std::fflush(m_out);
}

void TerminalSink::ShowStage(std::string_view text) {
    std::lock_guard lock(m_mutex);
    const std::string line(text);
    if (IsInformationLine(line)) {
        if (m_options.quiet) return;
        if (m_liveLineOpen) std::fprintf(m_out, "\r\033[2K");
        std::fprintf(m_out, "%s\n", line.c_str());
        std::fflush(m_out);
        if (m_liveLineOpen) DrawLiveLine();
        return;
    }
    if (IsErrorLine(line)) {
        // The running stage goes on; on a terminal its bar comes back below.
        if (m_liveLineOpen) std::fprintf(m_out, "\r\033[2K");
        std::fflush(m_out);
        std::fprintf(m_err, "%s\n", line.c_str());
        std::fflush(m_err);
        if (m_liveLineOpen) DrawLiveLine();
        return;
    }
    EndStage();
    m_stage = line;
    m_stageStart = m_options.now();
    m_displayed = 0;
    m_progressLines = 0;
    if (m_options.quiet) return;
    if (m_options.interactive) {
        DrawLiveLine();
    } else {
        std::fprintf(m_out, "%s\n", line.c_str());
        std::fflush(m_out);
    }
}

void TerminalSink::ShowPosition(int32_t displayed) {
    std::lock_guard lock(m_mutex);
    if (displayed == m_displayed) return;
    m_displayed = displayed;
    if (m_options.interactive && !m_options.quiet && !m_stage.empty()) DrawLiveLine();
}

void TerminalSink::Tick() {
    std::lock_guard lock(m_mutex);
    if (m_options.quiet || m_stage.empty()) return;
    if (m_options.interactive && !m_liveLineOpen) return;
    const Clock::duration running = m_options.now() - m_stageStart;
    const bool hint = !m_hintShown && m_options.visMode == VisMode::Exact && m_stage == VISIBLE_SETS_STAGE &&
                      running >= m_options.hintAfter;
    if (m_options.interactive) {
        if (hint) std::fprintf(m_out, "\r\033[2K%s\n", EXACT_SETS_HINT);
        DrawLiveLine();
    } else {
        const int64_t due = m_options.progressEvery > Clock::duration::zero() ? running / m_options.progressEvery : 0;
        if (due > m_progressLines) {
            m_progressLines = due;
            PrintProgressLine();
        }
        if (hint) {
            std::fprintf(m_out, "%.*s%s\n", static_cast<int>(NOTE_PREFIX.size()), NOTE_PREFIX.data(), EXACT_SETS_HINT);
            std::fflush(m_out);
        }
    }
    if (hint) m_hintShown = true;
}

void TerminalSink::Finish() {
    std::lock_guard lock(m_mutex);
    EndStage();
    m_stage.clear();
}

}  // namespace vexra

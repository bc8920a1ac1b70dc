#include "app/cli/terminal_sink.h"

#include <string_view>

#include "app/compile_job.h"

namespace vexra {

namespace {

constexpr int BAR_WIDTH = 30;

std::string TrimmedStage(const std::string& stage) {
    const size_t first = stage.find_first_not_of(' ');
    return first == std::string::npos ? stage : stage.substr(first);
}

}  // namespace

TerminalSink::TerminalSink(TerminalSinkOptions options, std::FILE* out, std::FILE* err)
    : m_options(std::move(options)), m_out(out), m_err(err), m_stageStart(m_options.now()) {}

bool TerminalSink::IsErrorLine(const std::string& line) {
    if (line.empty()) return false;
    if (line.front() == '<') return false;
    return line.rfind("     ", 0) != 0;
}

double TerminalSink::StageSeconds() const {
    return std::chrono::duration<double>(m_options.now() - m_stageStart).count();
}

void TerminalSink::EndLiveLine() {
    if (!m_liveLineOpen) return;
    // The finished stage keeps its line, with the time it took.
    std::fprintf(m_out, "\r\033[2K%s  (%.2f s)\n", m_stage.c_str(), StageSeconds());
    std::fflush(m_out);
    m_liveLineOpen = false;
}

void TerminalSink::DrawLiveLine() {
    const int filled = m_displayed * BAR_WIDTH / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(BAR_WIDTH - filled), '.');
    std::fprintf(m_out, "\r\033[2K%-32s [%s] %3d%%  %.1f s", TrimmedStage(m_stage).c_str(), bar.c_str(),
                 m_displayed, StageSeconds());
    std::fflush(m_out);
    m_liveLineOpen = true;
}

void TerminalSink::ShowStage(std::string_view text) {
    std::lock_guard lock(m_mutex);
    const std::string line(text);
    if (m_options.interactive) EndLiveLine();
    if (IsErrorLine(line)) {
        std::fprintf(m_err, "%s\n", line.c_str());
        std::fflush(m_err);
        return;
    }
    m_stage = line;
    m_stageStart = m_options.now();
    m_displayed = 0;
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
    if (!m_options.interactive || m_options.quiet || !m_liveLineOpen) return;
    // Only a person at a terminal can act on the hint; into a pipe the
    // output stays the plain stage lines.
    if (!m_hintShown && m_options.visMode == VisMode::Exact && m_stage == VISIBLE_SETS_STAGE &&
        m_options.now() - m_stageStart >= m_options.hintAfter) {
        m_hintShown = true;
        std::fprintf(m_out,
                     "\r\033[2KVisible sets: the exact search can take very long on open levels; "
                     "--vis beam computes sound sets in seconds.\n");
    }
    DrawLiveLine();
}

void TerminalSink::Finish() {
    std::lock_guard lock(m_mutex);
    if (m_options.interactive) EndLiveLine();
}

}  // namespace vexra

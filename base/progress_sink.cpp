#include "base/progress_sink.h"

#include <atomic>
#include <cmath>

namespace vexra {

void ProgressSink::AddStage(std::string_view text) {
    SetPosition(0);
    ShowStage(text);
    if (m_observer) m_observer->OnStage(text);
}

void ProgressSink::SetPosition(int32_t position) {
    m_position = static_cast<float>(position);
    ShowPosition(DisplayedPosition(m_position));
}

void ProgressSink::SetStep(float step) { m_step = step; }

void ProgressSink::Step() {
    m_position = m_position + m_step;
    ShowPosition(DisplayedPosition(m_position));
}

int32_t ProgressSink::DisplayedPosition(float position) {
    // A step of 100 / 0 is infinite; no stage steps with it, but the
    // conversion must stay defined whatever the position holds.
    if (!(position > 0.0f)) return 0;
    if (position >= 100.0f) return 100;
    return static_cast<int32_t>(position);
}

namespace {

SilentSink g_silentSink;
std::atomic<ProgressSink*> g_currentSink{nullptr};

}  // namespace

ProgressSink& CurrentSink() {
    ProgressSink* sink = g_currentSink.load(std::memory_order_acquire);
    return sink ? *sink : g_silentSink;
}

void PublishCurrentSink(ProgressSink* sink) { g_currentSink.store(sink, std::memory_order_release); }

}  // namespace vexra

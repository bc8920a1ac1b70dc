// The one channel through which a compile reports to its front end: a list
// of stage lines and a progress bar from 0 to 100.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexra {

// Told of every stage line of a run as it is added, on the compile thread:
// the compile job keeps its record of the run with it.
class StageObserver {
public:
    virtual ~StageObserver() = default;
    virtual void OnStage(std::string_view text) = 0;
};

class ProgressSink {
public:
    virtual ~ProgressSink() = default;

    // Position back to 0, then a new line at the end of the stage list.
    void AddStage(std::string_view text);
    // Stores the value as the float position and shows it.
    void SetPosition(int32_t position);
    // The step stays in force until the next SetStep; AddStage keeps it.
    void SetStep(float step);
    // position = position + step in float; shows the truncated position.
    void Step();

    // The run is over: the front end forgets its worker.
    virtual void Finish() = 0;
    // Consistent copies of the three paths, asked for by the worker.
    virtual std::string InputPath() = 0;
    virtual std::string OutputPath() = 0;
    virtual std::string RadPath() = 0;

    float Position() const { return m_position; }
    float StepSize() const { return m_step; }

    // A front end asks the running compile to stop (the dialog's Stop). Any
    // thread may ask. The stages look at the request between their items
    // and skip what is left; the compile job then ends at the next stage
    // boundary without writing, so a previous output stays as it was. The
    // front end clears the request before it starts the next run.
    void RequestStop() { m_stopRequested.store(true, std::memory_order_relaxed); }
    void ClearStopRequest() { m_stopRequested.store(false, std::memory_order_relaxed); }
    bool StopRequested() const { return m_stopRequested.load(std::memory_order_relaxed); }

    // The observer told of every stage line from now on; null for none.
    // Set and cleared by the compile thread around a run.
    void Observe(StageObserver* observer) { m_observer = observer; }

    // The displayed position for a float position: truncated toward zero and
    // held within the bar's range 0..100 (also for non-finite values).
    static int32_t DisplayedPosition(float position);

protected:
    // Display hooks for the front end; called on the compile worker thread.
    virtual void ShowStage(std::string_view text) = 0;
    virtual void ShowPosition(int32_t displayed) = 0;

private:
    float m_position = 0.0f;
    float m_step = 0.0f;
    std::atomic<bool> m_stopRequested{false};
    StageObserver* m_observer = nullptr;
};

// A sink that shows nothing and answers with the paths it was given: for
// tools and tests that run stages without a front end.
class SilentSink : public ProgressSink {
public:
    std::string input;
    std::string output;
    std::string rad;

    void Finish() override {}
    std::string InputPath() override { return input; }
    std::string OutputPath() override { return output; }
    std::string RadPath() override { return rad; }

protected:
    void ShowStage(std::string_view) override {}
    void ShowPosition(int32_t) override {}
};

// The sink of the running compile. Stages report through it and receive no
// sink parameter. Before any job has published one, a sink that shows
// nothing answers, so stages can run in tests on their own.
ProgressSink& CurrentSink();
void PublishCurrentSink(ProgressSink* sink);

}  // namespace vexra

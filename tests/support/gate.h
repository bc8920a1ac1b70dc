// A point a worker thread waits at until the test opens it. The test learns
// that the worker got there through `reached`, which it may poll.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vexra::test {

class Gate {
public:
    void Arrive() {
        std::unique_lock lock(m_mutex);
        reached = true;
        m_changed.wait(lock, [this] { return m_open; });
    }
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::atomic<bool> reached{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

}  // namespace vexra::test

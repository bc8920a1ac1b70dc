// The compile worker thread. Tree walks, portal chains and sight-line
// descents recurse as deep as the level is complex, so the worker gets a
// stack far larger than the default.
#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

namespace vexra {

inline constexpr std::size_t WORKER_STACK_SIZE = std::size_t(1) << 30;  // reserved, not committed

class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread();  // joins a thread that was neither joined nor detached
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // False when the thread cannot be started.
    bool Start(std::function<void()> body);
    void Join();
    void Detach();
    bool Joinable() const { return m_started; }

private:
    pthread_t m_thread{};
    bool m_started = false;
};

// Runs body on a worker thread with the large stack and waits for it.
void RunOnWorkerThread(std::function<void()> body);

}  // namespace vexra

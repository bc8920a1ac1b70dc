/*
 * Wraps one pthread with an enlarged stack. Start puts the body on the heap and hands it to
 * ThreadEntry, which runs and then destroys it on the new thread. m_started means a thread still
 * has to be joined or detached, so Join, Detach and the destructor do nothing without it.
 */
#include "base/worker_thread.h"

#include <memory>
#include <stdexcept>

namespace vexra {

namespace {

void* ThreadEntry(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

}  // namespace

WorkerThread::~WorkerThread() {
    if (m_started) Join();
}

bool WorkerThread::Start(std::function<void()> body) {
    if (m_started) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // Until release() below, owned frees the body if creation fails. release() only forgets the
    // pointer, so the new thread may already have deleted the body.
    const int error = pthread_create(&m_thread, &attributes, ThreadEntry, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) return false;
    owned.release();  // the thread owns it now
    m_started = true;
    return true;
}

void WorkerThread::Join() {
    if (!m_started) return;
    pthread_join(m_thread, nullptr);
    m_started = false;
}

void WorkerThread::Detach() {
    if (!m_started) return;
    pthread_detach(m_thread);
    m_started = false;
}

void RunOnWorkerThread(std::function<void()> body) {
    WorkerThread worker;
    if (!worker.Start(body)) {
        // Without a thread the body still runs, on the caller's stack.
        body();
        return;
    }
    worker.Join();
}

}  // namespace vexra

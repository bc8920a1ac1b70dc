#include "base/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vexra {

namespace {

enum SlotState : int { SLOT_FREE = 0, SLOT_CLAIMED = 1, SLOT_IN_USE = 2 };

struct TemporarySlot {
    std::atomic<int> state{SLOT_FREE};
    char path[MAX_TEMPORARY_PATH] = {};
};

// Process-wide by nature: a signal ends the whole process, whichever thread
// created the files. Plain atomics and fixed buffers, no allocation.
TemporarySlot g_slots[MAX_TEMPORARY_FILES];
std::atomic<bool> g_closed{false};
// Creations between their check of g_closed and the registration of their
// file. RemoveTemporaryFiles waits for it to drop to 0: every creation that
// saw the registry open has then either registered its file or failed.
std::atomic<int> g_creating{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal flag must be lock-free");
std::atomic<int> g_signal{0};

extern "C" void NoteSignal(int signal) {
    int expected = 0;
    g_signal.compare_exchange_strong(expected, signal);
}

}  // namespace

int CreateTemporaryFile(const std::string& path, mode_t mode) {
    if (path.size() >= static_cast<size_t>(MAX_TEMPORARY_PATH) || path.find('\0') != std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
    g_creating.fetch_add(1);
    if (g_closed.load()) {
        g_creating.fetch_sub(1);
        errno = ECANCELED;
        return -1;
    }
    TemporarySlot* slot = nullptr;
    for (TemporarySlot& candidate : g_slots) {
        int expected = SLOT_FREE;
        if (candidate.state.compare_exchange_strong(expected, SLOT_CLAIMED)) {
            slot = &candidate;
            break;
        }
    }
    if (!slot) {
        g_creating.fetch_sub(1);
        errno = EBUSY;
        return -1;
    }
    std::memcpy(slot->path, path.c_str(), path.size() + 1);
    const int fd = ::open(slot->path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const int openError = errno;
    // Registered before the creation counts as finished, so that a removal
    // that waited for the count sees the file.
    slot->state.store(fd >= 0 ? SLOT_IN_USE : SLOT_FREE);
    g_creating.fetch_sub(1);
    errno = openError;
    return fd;
}

void ReleaseTemporaryFile(const std::string& path) {
    for (TemporarySlot& slot : g_slots) {
        if (slot.state.load() == SLOT_IN_USE && path == slot.path) {
            slot.state.store(SLOT_FREE);
            return;
        }
    }
}

int RemoveTemporaryFiles() {
    g_closed.store(true);
    // A creation holds the count only around one open() call; the bound
    // keeps a stuck file system from holding the process forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_creating.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int removed = 0;
    for (TemporarySlot& slot : g_slots) {
        // A slot released meanwhile keeps its path, and a renamed file is
        // gone from that name, so the unlink then does nothing.
        if (slot.state.load() == SLOT_IN_USE && ::unlink(slot.path) == 0) ++removed;
    }
    return removed;
}

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    // System calls of the compile resume after the handler; the waiting
    // thread polls the flag.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int InterruptSignal() { return g_signal.load(); }

void ExitInterrupted(int signal, const char* message) {
    std::fflush(stdout);
    if (message) std::fprintf(stderr, "\n%s\n", message);
    std::fflush(stderr);
    RemoveTemporaryFiles();
    std::_Exit(128 + signal);
}

}  // namespace vexra

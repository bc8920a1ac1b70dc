#include "app/distributed/mpi_share.h"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/interrupt.h"
#include "base/worker_thread.h"

namespace vexra {

namespace {

// Message kinds of one Share call; each call has its own tags.
constexpr int TAG_REQUEST = 0;  // worker -> rank 0: how many items it wants, then results
constexpr int TAG_REPLY = 1;    // rank 0 -> worker: items [begin, end); empty: no more
constexpr int TAG_FINAL = 2;    // worker -> rank 0: its last results
constexpr int TAG_ALIVE = 3;    // worker -> rank 0: still at work (no content)
constexpr int TAG_KINDS = 4;
// Tags cycle; MPI guarantees tags up to 32767.
constexpr int TAG_CYCLE = 8000;

// A process at work says it is alive at least this often.
constexpr auto ALIVE_PERIOD = std::chrono::seconds(1);

// Broadcasts move at most this many bytes per call (MPI counts are int).
constexpr size_t BROADCAST_PIECE = size_t{1} << 30;

// How long the calling thread waits for news before it looks at its
// messages again: short after news, twice as long after each quiet look, up
// to the longest wait, so that a process whose items run for seconds does
// not spend a core on looking.
constexpr auto POLL_WAIT_SHORTEST = std::chrono::microseconds(50);
constexpr auto POLL_WAIT_LONGEST = std::chrono::microseconds(400);

void Check(int code, const char* what) {
    if (code == MPI_SUCCESS) return;
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    MPI_Error_string(code, text, &length);
    throw WorkShareError(std::string(what) + " (" + std::string(text, static_cast<size_t>(length)) + ")");
}

// The count of a message's bytes as MPI takes it.
int MessageSize(const std::vector<uint8_t>& message) {
    if (message.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw WorkShareError("over 2 GiB of results in one message");
    return static_cast<int>(message.size());
}

// Results on the wire: per item its number, its byte count, its bytes.
void AppendResult(std::vector<uint8_t>& wire, int64_t item, const std::vector<uint8_t>& bytes) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    AppendBytes(wire, &item, 1);
    AppendBytes(wire, &size, 1);
    wire.insert(wire.end(), bytes.begin(), bytes.end());
}

// Calls each(item, bytes) for every result of wire[from, end).
template <typename Each>
void ForEachResult(const std::vector<uint8_t>& wire, size_t from, Each&& each) {
    size_t at = from;
    while (at < wire.size()) {
        int64_t item = 0;
        int64_t size = 0;
        if (wire.size() - at < 2 * sizeof(int64_t)) throw WorkShareError("a message of results is cut short");
        std::memcpy(&item, wire.data() + at, sizeof item);
        std::memcpy(&size, wire.data() + at + sizeof item, sizeof size);
        at += 2 * sizeof(int64_t);
        if (size < 0 || static_cast<uint64_t>(size) > wire.size() - at)
            throw WorkShareError("a message of results is cut short");
        each(item, std::span<const uint8_t>(wire.data() + at, static_cast<size_t>(size)));
        at += static_cast<size_t>(size);
    }
}

}  // namespace

// The threads of this process that compute its items. They live as long as
// the session, so that what a stage keeps per thread (scratch buffers) is
// made once per stage, not once per shared step. For each Share the calling
// thread begins a round, adds the items dealt to it and takes the results.
class LocalPool {
public:
    explicit LocalPool(int threads) {
        for (int t = 0; t < threads; ++t) {
            m_workers.push_back(std::make_unique<WorkerThread>());
            if (!m_workers.back()->Start([this] { Work(); })) {
                Stop();
                throw WorkShareError("cannot start the threads of a shared stage");
            }
        }
    }

    ~LocalPool() { Stop(); }

    int Threads() const { return static_cast<int>(m_workers.size()); }

    void Begin(const SharedItems& items) {
        std::lock_guard lock(m_mutex);
        m_items = &items;
        m_waiting.clear();
        m_results.clear();
        m_done.clear();
        m_error = nullptr;
        m_closed = false;
        m_computed = 0;
        m_seen = 0;
    }

    // Ends the round: items not started are dropped, and the call returns
    // once no thread computes an item of it.
    void End() {
        std::unique_lock lock(m_mutex);
        m_waiting.clear();
        m_closed = true;
        m_idle.wait(lock, [this] { return m_running == 0; });
        m_items = nullptr;
    }

    void Add(int64_t begin, int64_t end) {
        std::lock_guard lock(m_mutex);
        for (int64_t i = begin; i < end; ++i) m_waiting.push_back(i);
        m_wake.notify_all();
    }

    // No more items will come this round.
    void Close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }

    size_t Waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting.size();
    }

    // Rethrows what an item threw.
    void Rethrow() {
        std::lock_guard lock(m_mutex);
        if (m_error) std::rethrow_exception(m_error);
    }

    // Closed, and every item taken and computed.
    bool Done() {
        std::lock_guard lock(m_mutex);
        return m_closed && m_waiting.empty() && m_running == 0;
    }

    // Appends the results computed since the last call to wire and their
    // items to done; rethrows what an item threw.
    void TakeResults(std::vector<uint8_t>& wire, std::vector<int64_t>& done) {
        std::lock_guard lock(m_mutex);
        if (m_error) std::rethrow_exception(m_error);
        wire.insert(wire.end(), m_results.begin(), m_results.end());
        m_results.clear();
        done.insert(done.end(), m_done.begin(), m_done.end());
        m_done.clear();
    }

    // Waits until an item is computed since the last wait, or at most `wait`.
    void WaitForNews(std::chrono::microseconds wait) {
        std::unique_lock lock(m_mutex);
        const uint64_t seen = m_seen;
        m_news.wait_for(lock, wait, [&] { return m_computed != seen || m_error; });
        m_seen = m_computed;
    }

private:
    void Work() {
        std::vector<uint8_t> result;
        for (;;) {
            int64_t item = 0;
            const SharedItems* items = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || !m_waiting.empty(); });
                if (m_stop) return;
                item = m_waiting.front();
                m_waiting.pop_front();
                items = m_items;
                ++m_running;
            }
            result.clear();
            std::exception_ptr error;
            try {
                items->compute(item, result);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(m_mutex);
            --m_running;
            if (error) {
                // The round fails: the calling thread rethrows it, and no
                // other item of it starts.
                if (!m_error) m_error = error;
                m_waiting.clear();
            } else {
                AppendResult(m_results, item, result);
                m_done.push_back(item);
                ++m_computed;
            }
            m_news.notify_all();
            if (m_running == 0) m_idle.notify_all();
        }
    }

    void Stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_wake.notify_all();
        }
        for (const std::unique_ptr<WorkerThread>& worker : m_workers) {
            if (worker->Joinable()) worker->Join();
        }
        m_workers.clear();
    }

    const SharedItems* m_items = nullptr;
    std::vector<std::unique_ptr<WorkerThread>> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;  // items, or stopping
    std::condition_variable m_news;  // an item computed, or an error
    std::condition_variable m_idle;  // no item being computed
    std::deque<int64_t> m_waiting;
    std::vector<uint8_t> m_results;
    std::vector<int64_t> m_done;
    std::exception_ptr m_error;
    uint64_t m_computed = 0;  // items computed this round
    uint64_t m_seen = 0;      // m_computed at the end of the last wait
    int m_running = 0;
    bool m_closed = false;
    bool m_stop = false;
};

namespace {

class PollWait {
public:
    void After(bool news, LocalPool& pool) {
        if (news) {
            m_wait = POLL_WAIT_SHORTEST;
            return;
        }
        pool.WaitForNews(m_wait);
        m_wait = std::min(m_wait * 2, POLL_WAIT_LONGEST);
    }

private:
    std::chrono::microseconds m_wait = POLL_WAIT_SHORTEST;
};

// A round of the pool for one Share: ended however the Share ends, so that
// no thread still computes an item once its SharedItems are gone.
class PoolRound {
public:
    PoolRound(LocalPool& pool, const SharedItems& items) : m_pool(pool) { m_pool.Begin(items); }
    ~PoolRound() { m_pool.End(); }
    PoolRound(const PoolRound&) = delete;
    PoolRound& operator=(const PoolRound&) = delete;

private:
    LocalPool& m_pool;
};

int ThreadCount(int threads) {
    if (threads > 0) return threads;
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Broadcasts rank 0's wire to every process, in pieces an int can count.
void BroadcastWire(std::vector<uint8_t>& wire) {
    uint64_t size = wire.size();
    Check(MPI_Bcast(&size, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD), "cannot share the results");
    wire.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < wire.size(); at += BROADCAST_PIECE) {
        const int count = static_cast<int>(std::min(BROADCAST_PIECE, wire.size() - at));
        Check(MPI_Bcast(wire.data() + at, count, MPI_BYTE, 0, MPI_COMM_WORLD), "cannot share the results");
    }
}

}  // namespace

bool MpiSession::Launched() {
    // Open MPI's launcher, and the process-management interfaces other
    // launchers set.
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK"}) {
        if (std::getenv(name)) return true;
    }
    return false;
}

std::unique_ptr<MpiSession> MpiSession::StartIfLaunched(int& argc, char**& argv) {
    if (!Launched()) return nullptr;
    int provided = 0;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS)
        throw WorkShareError("cannot start MPI");
    // Failures come back as codes and end the compile with a message, not
    // with MPI's own abort.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    std::unique_ptr<MpiSession> session(new MpiSession(rank, ranks));
    if (provided < MPI_THREAD_SERIALIZED)
        throw WorkShareError("this MPI library cannot be called from the compile's thread");
    return session;
}

MpiSession::MpiSession(int rank, int ranks) : m_rank(rank), m_ranks(ranks) {}

MpiSession::~MpiSession() {
    m_pool.reset();
    MPI_Finalize();
}

void MpiSession::Abort(int status) {
    MPI_Abort(MPI_COMM_WORLD, status);
    std::_Exit(status);
}

void MpiSession::Broadcast(std::vector<uint8_t>& bytes, bool& present) {
    int flag = present ? 1 : 0;
    Check(MPI_Bcast(&flag, 1, MPI_INT, 0, MPI_COMM_WORLD), "cannot send the input files");
    present = flag != 0;
    BroadcastWire(bytes);
}

void MpiSession::Fail(const WorkShareError& error) {
    if (m_onFailure) m_onFailure(error.what());
    throw error;
}

void MpiSession::Share(const SharedItems& items, int threads) {
    const int tagBase = static_cast<int>(m_shares % TAG_CYCLE) * TAG_KINDS;
    ++m_shares;
    if (items.count <= 0) return;
    const int count = ThreadCount(threads);
    if (!m_pool || m_pool->Threads() != count) {
        m_pool.reset();
        m_pool = std::make_unique<LocalPool>(count);
    }
    if (m_rank == 0) {
        ShareAsRoot(items, count, tagBase);
    } else {
        ShareAsWorker(items, count, tagBase);
    }
}

void MpiSession::ShareAsRoot(const SharedItems& items, int threads, int tagBase) {
    // Every process starts on the item of its own rank; the dealer hands
    // out the rest as they ask.
    ItemDealer dealer(items, m_ranks);

    std::vector<uint8_t> all;       // every result, on the wire
    std::vector<uint8_t> own(static_cast<size_t>(items.count), 0);
    std::vector<int64_t> done;
    int finalsDue = m_ranks - 1;
    LocalPool& pool = *m_pool;
    PoolRound round(pool, items);
    PollWait poll;
    // Per process: items dealt to it without results yet, and when it was
    // last heard from.
    using Clock = std::chrono::steady_clock;
    std::vector<int64_t> holding(static_cast<size_t>(m_ranks), 0);
    std::vector<Clock::time_point> heard(static_cast<size_t>(m_ranks), Clock::now());
    std::vector<uint8_t> finished(static_cast<size_t>(m_ranks), 0);  // its last results came
    for (int r = 1; r < m_ranks && r < items.count; ++r) holding[static_cast<size_t>(r)] = 1;
    pool.Add(0, 1);
    bool closed = false;
    std::vector<uint8_t> message;
    try {
        for (;;) {
            bool news = false;
            for (const int kind : {TAG_REQUEST, TAG_FINAL, TAG_ALIVE}) {
                for (;;) {
                    int flag = 0;
                    MPI_Status status;
                    Check(MPI_Iprobe(MPI_ANY_SOURCE, tagBase + kind, MPI_COMM_WORLD, &flag, &status),
                          "cannot reach the other processes");
                    if (!flag) break;
                    int bytes = 0;
                    MPI_Get_count(&status, MPI_BYTE, &bytes);
                    message.resize(static_cast<size_t>(bytes));
                    Check(MPI_Recv(message.data(), bytes, MPI_BYTE, status.MPI_SOURCE, tagBase + kind, MPI_COMM_WORLD,
                                   MPI_STATUS_IGNORE),
                          "cannot receive from another process");
                    const auto source = static_cast<size_t>(status.MPI_SOURCE);
                    heard[source] = Clock::now();
                    if (kind == TAG_ALIVE) continue;
                    size_t from = 0;
                    if (kind == TAG_REQUEST) {
                        int64_t want = 1;
                        if (message.size() < sizeof want) throw WorkShareError("a request for items is cut short");
                        std::memcpy(&want, message.data(), sizeof want);
                        from = sizeof want;
                        const auto [begin, end] = dealer.Deal(want);
                        holding[source] += end - begin;
                        const int64_t reply[2] = {begin, end};
                        Check(MPI_Send(reply, 2, MPI_INT64_T, status.MPI_SOURCE, tagBase + TAG_REPLY, MPI_COMM_WORLD),
                              "cannot send items to another process");
                    } else {
                        --finalsDue;
                        finished[source] = 1;
                    }
                    const size_t at = all.size();
                    all.insert(all.end(), message.begin() + static_cast<std::ptrdiff_t>(from), message.end());
                    ForEachResult(all, at, [&](int64_t item, std::span<const uint8_t>) {
                        if (item < 0 || item >= items.count) throw WorkShareError("a result names no item");
                        --holding[source];
                        if (items.finished) items.finished(item);
                    });
                    news = true;
                }
            }
            // A process that holds items, or that is the last one waited for,
            // must answer within the limit.
            const bool onlyWaiting = closed && pool.Done();
            for (int r = 1; r < m_ranks; ++r) {
                const auto silent = Clock::now() - heard[static_cast<size_t>(r)];
                const bool waitedFor =
                    holding[static_cast<size_t>(r)] > 0 || (onlyWaiting && !finished[static_cast<size_t>(r)]);
                if (waitedFor && silent > m_silenceLimit) {
                    throw WorkShareError("process " + std::to_string(r) + " has not answered for " +
                                         std::to_string(m_silenceLimit.count()) + " s");
                }
            }
            if (!closed && pool.Waiting() < static_cast<size_t>(threads)) {
                const auto [begin, end] = dealer.Deal(threads);
                if (begin == end) {
                    pool.Close();
                    closed = true;
                } else {
                    pool.Add(begin, end);
                }
            }
            // Asked before the results are taken, so that none computed
            // meanwhile is left behind.
            const bool allIn = closed && finalsDue == 0 && pool.Done();
            done.clear();
            pool.TakeResults(all, done);
            for (const int64_t item : done) {
                own[static_cast<size_t>(item)] = 1;
                if (items.finished) items.finished(item);
            }
            if (allIn) break;
            if (!done.empty()) news = true;
            pool.Rethrow();
            poll.After(news, pool);
        }
    } catch (const WorkShareError& error) {
        Fail(error);
    }
    // "Alive" messages that came before a process's last results.
    for (int flag = 1; flag;) {
        MPI_Status status;
        MPI_Iprobe(MPI_ANY_SOURCE, tagBase + TAG_ALIVE, MPI_COMM_WORLD, &flag, &status);
        if (flag) {
            MPI_Recv(nullptr, 0, MPI_BYTE, status.MPI_SOURCE, tagBase + TAG_ALIVE, MPI_COMM_WORLD,
                     MPI_STATUS_IGNORE);
        }
    }
    ForEachResult(all, 0, [&](int64_t item, std::span<const uint8_t> bytes) {
        if (!own[static_cast<size_t>(item)]) items.accept(item, bytes);
    });
    if (items.everywhere) BroadcastWire(all);
}

void MpiSession::ShareAsWorker(const SharedItems& items, int threads, int tagBase) {
    std::vector<uint8_t> own(static_cast<size_t>(items.count), 0);
    std::vector<int64_t> done;
    LocalPool& pool = *m_pool;
    PoolRound round(pool, items);
    PollWait poll;
    std::vector<uint8_t> request;
    int64_t reply[2] = {0, 0};
    MPI_Request sent = MPI_REQUEST_NULL;
    MPI_Request received = MPI_REQUEST_NULL;
    bool asking = false;
    bool noMore = false;
    auto lastSent = std::chrono::steady_clock::now();
    // The item of this rank is this process's without asking.
    if (m_rank < items.count) pool.Add(m_rank, m_rank + 1);
    auto takeResults = [&](std::vector<uint8_t>& wire) {
        done.clear();
        pool.TakeResults(wire, done);
        for (const int64_t item : done) own[static_cast<size_t>(item)] = 1;
    };
    try {
        for (;;) {
            bool news = false;
            if (std::chrono::steady_clock::now() - lastSent >= ALIVE_PERIOD) {
                Check(MPI_Send(nullptr, 0, MPI_BYTE, 0, tagBase + TAG_ALIVE, MPI_COMM_WORLD),
                      "cannot reach the first process");
                lastSent = std::chrono::steady_clock::now();
            }
            if (!noMore && !asking && pool.Waiting() < static_cast<size_t>(threads)) {
                // Ask for as many items as there are threads, and send what is
                // done meanwhile.
                const int64_t want = threads;
                request.clear();
                AppendBytes(request, &want, 1);
                takeResults(request);
                Check(MPI_Isend(request.data(), MessageSize(request), MPI_BYTE, 0, tagBase + TAG_REQUEST,
                                MPI_COMM_WORLD, &sent),
                      "cannot reach the first process");
                Check(MPI_Irecv(reply, 2, MPI_INT64_T, 0, tagBase + TAG_REPLY, MPI_COMM_WORLD, &received),
                      "cannot reach the first process");
                asking = true;
                lastSent = std::chrono::steady_clock::now();
            }
            if (asking) {
                int flag = 0;
                Check(MPI_Test(&received, &flag, MPI_STATUS_IGNORE), "cannot hear from the first process");
                if (flag) {
                    Check(MPI_Wait(&sent, MPI_STATUS_IGNORE), "cannot reach the first process");
                    asking = false;
                    news = true;
                    if (reply[0] < reply[1] && reply[0] >= 0 && reply[1] <= items.count) {
                        pool.Add(reply[0], reply[1]);
                    } else {
                        noMore = true;
                        pool.Close();
                    }
                }
            }
            if (noMore && pool.Done()) {
                request.clear();
                takeResults(request);
                Check(MPI_Send(request.data(), MessageSize(request), MPI_BYTE, 0, tagBase + TAG_FINAL,
                               MPI_COMM_WORLD),
                      "cannot reach the first process");
                break;
            }
            pool.Rethrow();
            poll.After(news, pool);
        }
    } catch (const WorkShareError& error) {
        Fail(error);
    }
    if (!items.everywhere) return;
    std::vector<uint8_t> all;
    BroadcastWire(all);
    ForEachResult(all, 0, [&](int64_t item, std::span<const uint8_t> bytes) {
        if (item < 0 || item >= items.count) throw WorkShareError("a result names no item");
        if (!own[static_cast<size_t>(item)]) items.accept(item, bytes);
    });
}

ReceivedFiles::~ReceivedFiles() {
    for (const std::string& path : m_paths) {
        ::unlink(path.c_str());
        ReleaseTemporaryFile(path);
    }
}

std::filesystem::path ReceivedFiles::Write(const std::string& suffix, const std::vector<uint8_t>& bytes) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) folder = "/tmp";
    // Registered as temporary files: an interrupted process removes them.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = (folder / ("vexra-rank-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(m_paths.size() + static_cast<size_t>(attempt)) + suffix))
                                     .string();
        const int fd = CreateTemporaryFile(path, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        m_paths.push_back(path);
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                return {};
            }
            written += static_cast<size_t>(n);
        }
        if (::close(fd) != 0) return {};
        return path;
    }
    return {};
}

bool ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace vexra

// A compile run on several machines: the processes started by mpirun, and
// the WorkShare that deals the shared stages' items out among them.
//
// Every process runs the whole compile up to each shared stage on its own
// copy of the level (cheap, and the same everywhere). Rank 0 deals the
// items out a few at a time, as processes ask for more, and gathers the
// results; rank 0 computes items of its own meanwhile. Only rank 0 and the
// calling thread of each process speak MPI (MPI_THREAD_SERIALIZED).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/work_share.h"

namespace vexra {

class LocalPool;

class MpiSession final : public WorkShare {
public:
    // Starts MPI when this process was started by an MPI launcher (mpirun
    // sets its environment); null otherwise, and MPI is never touched.
    // Throws WorkShareError when MPI cannot start.
    static std::unique_ptr<MpiSession> StartIfLaunched(int& argc, char**& argv);
    // Whether the environment is an MPI launcher's.
    static bool Launched();
    ~MpiSession() override;  // MPI_Finalize

    int Rank() const override { return m_rank; }
    int Ranks() const override { return m_ranks; }
    void Share(const SharedItems& items, int threads) override;

    // Rank 0's bytes reach every process. On rank 0 `present` says whether
    // there are any (a file that could be read); elsewhere it is set.
    void Broadcast(std::vector<uint8_t>& bytes, bool& present);
    // Ends every process of the compile at once.
    [[noreturn]] void Abort(int status);

    // How long rank 0 waits for a process that holds items and has stopped
    // answering (a machine that hangs or drops off the network) before the
    // compile fails. Processes at work answer every second.
    void SetSilenceLimit(std::chrono::seconds limit) { m_silenceLimit = limit; }
    // Called with the reason when a shared stage fails while this process's
    // threads may still be computing: it should say so and end the compile
    // at once (Abort). Without it, Share throws WorkShareError once its
    // threads have finished their items.
    void SetFailureHandler(std::function<void(const std::string&)> handler) { m_onFailure = std::move(handler); }

private:
    MpiSession(int rank, int ranks);
    void ShareAsRoot(const SharedItems& items, int threads, int tagBase);
    void ShareAsWorker(const SharedItems& items, int threads, int tagBase);
    // Hands a failure to the handler, or throws it.
    void Fail(const WorkShareError& error);

    int m_rank = 0;
    int m_ranks = 1;
    int64_t m_shares = 0;  // Share calls so far: each has its own message tags
    std::chrono::seconds m_silenceLimit{60};
    std::function<void(const std::string&)> m_onFailure;
    std::unique_ptr<LocalPool> m_pool;  // this process's threads for its items
};

// The copies of the input files a process received from rank 0, in the
// temporary folder; removed when this goes, and by the front end's
// interrupt handling when the process is ended early.
class ReceivedFiles {
public:
    ReceivedFiles() = default;
    ~ReceivedFiles();
    ReceivedFiles(const ReceivedFiles&) = delete;
    ReceivedFiles& operator=(const ReceivedFiles&) = delete;

    // Writes bytes into a new file whose name ends in `suffix`; its path,
    // or empty when it cannot be written.
    std::filesystem::path Write(const std::string& suffix, const std::vector<uint8_t>& bytes);

private:
    std::vector<std::string> m_paths;
};

// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes);

}  // namespace vexra

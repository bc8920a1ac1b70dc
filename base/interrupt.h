// Ending a compile early (Ctrl-C) without leaving a partial output behind.
//
// Two halves. The writer creates its temporary output through
// CreateTemporaryFile, which records the name in a small fixed registry, and
// releases the name once the file is renamed into place or removed. A front
// end that ends the process early calls RemoveTemporaryFiles first: every
// registered file is deleted and no new one can be created, so whatever the
// compile was doing, no temporary file outlives the process and the previous
// output file is never touched.
//
// The signal half serves the command line: the handlers only note the
// signal; the thread that waits for the compile notices it within its tick,
// removes the temporary files and ends the process.
#pragma once

#include <sys/types.h>

#include <string>

namespace vexra {

// How many temporary files may be registered at once; a run writes one.
inline constexpr int MAX_TEMPORARY_FILES = 16;
// Bytes of a registered path, its terminating zero included.
inline constexpr int MAX_TEMPORARY_PATH = 4096;

// Creates a new file exclusively (O_CREAT | O_EXCL, write only) and registers
// its path. Returns the descriptor, or -1 with errno set: the open's own
// error, ENAMETOOLONG for a path the registry cannot hold, EBUSY when every
// slot is taken, ECANCELED once RemoveTemporaryFiles has run.
int CreateTemporaryFile(const std::string& path, mode_t mode);

// Forgets a registered path: call it after the file was renamed into place
// or unlinked. A path that is not registered is ignored.
void ReleaseTemporaryFile(const std::string& path);

// Deletes every registered file and refuses further creations for the rest
// of the process. A creation in progress on another thread is waited for, so
// it is either deleted here or refused. Returns how many files were deleted.
int RemoveTemporaryFiles();

// Installs handlers for SIGINT and SIGTERM that only record the signal.
void InstallInterruptHandlers();

// The signal received since InstallInterruptHandlers, or 0.
int InterruptSignal();

// For the front end's waiting thread once InterruptSignal is not 0: says
// `message` ("Interrupted." unless given; nothing when null) on standard
// error, removes the temporary files and ends the process at once with
// status 128 + signal (130 for Ctrl-C), without running destructors while
// the compile thread may still be working.
[[noreturn]] void ExitInterrupted(int signal, const char* message = "Interrupted.");

}  // namespace vexra

// How many threads the parallel stages use.
#pragma once

#include <functional>

namespace vexra {

// Runs body on the calling thread with `threads` threads for its parallel
// loops (0: every core).
void RunWithThreads(int threads, const std::function<void()>& body);

}  // namespace vexra

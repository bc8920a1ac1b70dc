/*
 * Limits a body's TBB loops with a temporary arena; zero or negative sets no limit.
 */
#include "base/parallel.h"

#include <tbb/task_arena.h>

namespace vexra {

void RunWithThreads(int threads, const std::function<void()>& body) {
    if (threads > 0) {
        tbb::task_arena arena(threads);
        arena.execute(body);
    } else {
        body();
    }
}

}  // namespace vexra

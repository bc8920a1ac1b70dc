// Compiles for the tests: the recording sink, CompileJob on the worker
// thread and the written file read back (fuzz/compile_run.h, shared with the
// fuzz targets), and stages run on a thread with a small stack.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

#include "fuzz/compile_run.h"

namespace vexra::test {

// The compiled map file read back; a file that cannot be loaded or that
// the reader rejects fails the test with the first fault.
CompiledMap ReadValidMap(const std::filesystem::path& path);

// Runs body on a thread whose stack is far smaller than the default, to show
// that a stage needs no stack in proportion to the depth of its input.
// False when the thread could not be started.
bool RunOnSmallStack(std::function<void()> body, size_t stackBytes = 256 * 1024);

}  // namespace vexra::test

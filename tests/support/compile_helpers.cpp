/*
 * Reads compiled maps back with a test failure on any format error, and runs a function on a
 * pthread of chosen stack size.
 */
#include "tests/support/compile_helpers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vexra::test {

CompiledMap ReadValidMap(const std::filesystem::path& path) {
    std::vector<uint8_t> bytes;
    CompiledMap map;
    const std::optional<FormatError> error = ReadCompiledMapFile(path.string(), bytes, map);
    // The streamed message is evaluated only when the expectation fails, so error is not
    // dereferenced while empty.
    EXPECT_FALSE(error) << path << ": " << error->Describe();
    return map;
}

bool RunOnSmallStack(std::function<void()> body, size_t stackBytes) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    auto entry = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attributes, entry, &body) == 0;
    // The thread gets body by address, so it must be joined before this function returns.
    if (started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace vexra::test

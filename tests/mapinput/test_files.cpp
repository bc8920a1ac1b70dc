/*
 * Gives tests file paths: scratch ones under a temporary folder named after the running test,
 * which keeps tests with different names apart, and fixtures from the source tree.
 */
#include "tests/mapinput/test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vexra::test {

namespace {

std::filesystem::path ScratchRoot() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = "vexra_mapinput";
    if (info != nullptr) leaf += std::string("_") + info->test_suite_name() + "_" + info->name();
    for (char& c : leaf) {
        // Parameterized test names contain slashes, which would otherwise nest folders:
        // "Inst/Suite" becomes "Inst_Suite".
        if (c == '/') c = '_';
    }
    const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / leaf;
    std::filesystem::create_directories(root);
    return root;
}

}  // namespace

std::string WriteScratchFile(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = ScratchRoot() / name;
    // Binary mode keeps line breaks byte for byte; truncation drops content from an earlier run.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

std::string ScratchFolder(const std::string& name) {
    const std::filesystem::path path = ScratchRoot() / name;
    // Removing a folder that does not exist is no error, so first use works too.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path.string();
}

std::string FixturePath(const std::string& name) {
    return std::string(VEXRA_SOURCE_DIR) + "/tests/mapinput/fixtures/" + name;
}

}  // namespace vexra::test

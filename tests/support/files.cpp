/*
 * Reads and writes whole files and manages folders that vanish after use. A ScratchFolder lives as
 * long as its object, while WriteScratchFile and ScratchSubfolder share one folder per test, held
 * by a Google Test listener. That listener is registered on first use, makes the folder on demand
 * and drops it at the end of the test.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>

namespace vexra::test {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    // A final line end adds no empty entry, but blank lines between others are kept: "a\n\nb\n"
    // gives "a", "" and "b", and an empty text gives no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string FixturePath(std::string_view folder, std::string_view name) {
    return std::string(VEXRA_SOURCE_DIR) + "/tests/" + std::string(folder) + "/fixtures/" + std::string(name);
}

ScratchFolder::ScratchFolder() {
    std::string name = "vexra";
    // Outside a running test there is no test info, and the name stays plain "vexra".
    if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name += std::string("-") + info->test_suite_name() + "-" + info->name();
    }
    // Parameterised tests' names hold slashes.
    std::replace(name.begin(), name.end(), '/', '_');
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern then holds the real name; on
    // failure m_path stays empty.
    if (::mkdtemp(pattern.data())) m_path = pattern;
    EXPECT_FALSE(m_path.empty()) << "no scratch folder " << pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
}

std::vector<std::string> ScratchFolder::Names() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_path))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no set order, so sorting makes the result fit for comparison.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Holds the running test's own scratch folder and drops it when the test
// ends. Google Test owns the listener once it is appended.
class TestScratch : public ::testing::EmptyTestEventListener {
public:
    static TestScratch& Instance() {
        static TestScratch* const instance = [] {
            auto* listener = new TestScratch;
            ::testing::UnitTest::GetInstance()->listeners().Append(listener);
            return listener;
        }();
        return *instance;
    }

    const fs::path& Folder() {
        // The folder takes its name from the test running at this first call.
        if (!m_folder) m_folder = std::make_unique<ScratchFolder>();
        return m_folder->Path();
    }

    // Resetting the pointer deletes the folder and makes the next test start with a new one.
    void OnTestEnd(const ::testing::TestInfo&) override { m_folder.reset(); }

private:
    std::unique_ptr<ScratchFolder> m_folder;
};

}  // namespace

std::string WriteScratchFile(const std::string& name, const std::string& bytes) {
    const fs::path path = TestScratch::Instance().Folder() / name;
    WriteText(path, bytes);
    return path.string();
}

std::string ScratchSubfolder(const std::string& name) {
    const fs::path path = TestScratch::Instance().Folder() / name;
    // Clears what an earlier call with the same name left in this test.
    fs::remove_all(path);
    fs::create_directories(path);
    return path.string();
}

// The member folder is declared before path, so it exists when path is built from it.
TemporaryMap::TemporaryMap(const std::string& text, const std::string& name) : path(folder / (name + ".map")) {
    WriteText(path, text);
}

}  // namespace vexra::test

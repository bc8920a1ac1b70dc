// Files for the tests: whole-file reads and writes, scratch folders that
// are gone after the test, map texts written to files of their own, and the
// fixtures kept beside the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexra::test {

// The whole file; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
// The text's lines, without their line ends.
std::vector<std::string> Lines(const std::string& text);
// Replaces the file's contents.
void WriteText(const std::filesystem::path& path, const std::string& text);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// tests/<folder>/fixtures/<name> in the source tree.
std::string FixturePath(std::string_view folder, std::string_view name);

// A fresh folder under the system's temporary folder, named for the running
// test (so that a left-over one is easy to place) and unique to this object,
// removed with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

    // Names in the folder, sorted: shows left-over temporary files.
    std::vector<std::string> Names() const;

private:
    std::filesystem::path m_path;
};

// Files in the running test's own scratch folder, made on first use and
// removed when the test ends: for helpers that write files without holding
// a folder. The path of the file written.
std::string WriteScratchFile(const std::string& name, const std::string& bytes);
// A fresh, empty folder in the running test's scratch folder.
std::string ScratchSubfolder(const std::string& name);

// A map text written to a file of its own, removed again with this record.
struct TemporaryMap {
    TemporaryMap(const std::string& text, const std::string& name);

    ScratchFolder folder;
    std::string path;
};

}  // namespace vexra::test

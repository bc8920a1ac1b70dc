// Scratch files for the map input tests.
#pragma once

#include <string>

namespace vexra::test {

// Writes the bytes to a fresh file in the test's scratch folder and returns
// its path.
std::string WriteScratchFile(const std::string& name, const std::string& bytes);
// A fresh, empty scratch folder.
std::string ScratchFolder(const std::string& name);
// A fixture map beside the tests.
std::string FixturePath(const std::string& name);

}  // namespace vexra::test

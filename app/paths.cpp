#include "app/paths.h"

#include <cstdlib>
#include <system_error>

namespace vexra {

std::string ProposeOutputPath(const std::string& inputPath) {
    if (inputPath.empty()) return {};
    size_t position = inputPath.size() - 1;
    while (position > 0 && inputPath[position] != '.') --position;
    if (position == 0) return {};
    return inputPath.substr(0, position) + ".vxm";
}

std::filesystem::path DefaultLogPath() {
    std::filesystem::path folder;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state) {
        folder = std::filesystem::path(state) / "vexra";
    } else {
        const char* home = std::getenv("HOME");
        folder = std::filesystem::path(home && *home ? home : ".") / ".local" / "state" / "vexra";
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / "Compile log.txt";
}

}  // namespace vexra

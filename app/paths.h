// Path rules shared by the front ends.
#pragma once

#include <filesystem>
#include <string>

namespace vexra {

// The output path proposed for an input map: everything before the last full
// stop (scanning from the end, never accepting position 0), then ".vxm".
// Empty when there is no such full stop. "maps/level.map" gives
// "maps/level.vxm"; "my.maps/level" gives "my.vxm".
std::string ProposeOutputPath(const std::string& inputPath);

// "Compile log.txt" in the user's state folder: $XDG_STATE_HOME/vexra, or
// ~/.local/state/vexra. The folder is created when missing.
std::filesystem::path DefaultLogPath();

}  // namespace vexra

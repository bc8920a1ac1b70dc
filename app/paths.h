// Path rules shared by the front ends and the compile job.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexra {

// The output path proposed for an input map: everything before the last full
// stop (scanning from the end, never accepting position 0), then ".vxm".
// Empty when there is no such full stop. "maps/level.map" gives
// "maps/level.vxm"; "my.maps/level" gives "my.vxm".
std::string ProposeOutputPath(const std::string& inputPath);

// The log of a compile, beside its output: "level.log" for "level.vxm".
// Empty when the output is not a file of its own (a device or a pipe).
std::filesystem::path LogPathBeside(const std::filesystem::path& outputPath);

// A leak's point file, beside the map: "level.pts" for "level.map" (a map
// itself named NAME.pts gets NAME.pts.pts).
std::filesystem::path PointFileBeside(const std::filesystem::path& mapPath);

// The light table beside a map: same base name, extension "rad"
// ("maps/level.rad" for "maps/level.map"), when that is a regular file;
// empty otherwise. Both front ends use it when no table is given.
std::string LightTableBeside(const std::string& mapPath);

// A file a compile reads or writes, with what it is for ("the map", "the
// output file", ...), as the messages name it.
struct NamedPath {
    std::string role;
    std::filesystem::path path;
};

// The first file to be written that is one of the inputs: the same file,
// also through a symbolic or hard link. Empty paths are no files. Returns
// the line that refuses the compile, or nothing.
std::optional<std::string> FindOverwrittenInput(const std::vector<NamedPath>& inputs,
                                                const std::vector<NamedPath>& outputs);

// Why a file cannot be created in the output's folder ("the folder ... does
// not exist", the system's reason), or nothing when it can. Tries it with a
// file of its own, removed at once. An output that exists and is not a
// regular file (a device, a pipe) is written in place and not tried here.
std::optional<std::string> OutputFolderProblem(const std::filesystem::path& outputPath);

// Why a file cannot be opened for reading: the system's reason, "it is a
// folder" or "no path was given".
std::string ReadProblem(const std::filesystem::path& path);

// The system's text for an errno value.
std::string SystemReason(int error);

}  // namespace vexra

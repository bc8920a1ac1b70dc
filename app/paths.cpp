#include "app/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "base/interrupt.h"

namespace vexra {

namespace fs = std::filesystem;

std::string ProposeOutputPath(const std::string& inputPath) {
    if (inputPath.empty()) return {};
    size_t position = inputPath.size() - 1;
    while (position > 0 && inputPath[position] != '.') --position;
    if (position == 0) return {};
    return inputPath.substr(0, position) + ".vxm";
}

fs::path LogPathBeside(const fs::path& outputPath) {
    if (outputPath.empty()) return {};
    std::error_code error;
    const fs::file_status status = fs::status(outputPath, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) return {};
    fs::path log = outputPath;
    log.replace_extension("log");
    // An output itself named NAME.log keeps its own name.
    if (log == outputPath) log += ".log";
    return log;
}

fs::path PointFileBeside(const fs::path& mapPath) {
    fs::path points = mapPath;
    points.replace_extension("pts");
    // A map that is itself named NAME.pts must never be taken for its own
    // point file, which a sealed compile removes.
    if (points == mapPath) points += ".pts";
    return points;
}

std::string LightTableBeside(const std::string& mapPath) {
    fs::path rad(mapPath);
    rad.replace_extension("rad");
    std::error_code error;
    return fs::is_regular_file(rad, error) ? rad.string() : std::string();
}

namespace {

// Whether two paths lead to one file. Both existing: the same device and
// inode, which sees through symbolic and hard links. Otherwise the paths as
// the file system resolves what exists of them.
bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::exists(a, error) && fs::exists(b, error)) {
        const bool same = fs::equivalent(a, b, error);
        return !error && same;
    }
    const fs::path left = fs::weakly_canonical(a, error);
    if (error) return false;
    const fs::path right = fs::weakly_canonical(b, error);
    return !error && left == right;
}

}  // namespace

std::optional<std::string> FindOverwrittenInput(const std::vector<NamedPath>& inputs,
                                                const std::vector<NamedPath>& outputs) {
    for (const NamedPath& output : outputs) {
        if (output.path.empty()) continue;
        for (const NamedPath& input : inputs) {
            if (input.path.empty() || !SameFile(output.path, input.path)) continue;
            return "Refused: " + output.role + " \"" + output.path.string() + "\" is " + input.role + " \"" +
                   input.path.string() + "\", which the compile must not overwrite; nothing was written.";
        }
    }
    return std::nullopt;
}

std::string SystemReason(int error) { return std::generic_category().message(error); }

std::optional<std::string> OutputFolderProblem(const fs::path& outputPath) {
    if (outputPath.empty()) return "no output path was given";
    std::error_code error;
    const fs::file_status status = fs::status(outputPath, error);
    if (fs::is_directory(status)) return "it is a folder";
    if (fs::exists(status) && !fs::is_regular_file(status)) return std::nullopt;

    const fs::path folder = outputPath.has_parent_path() ? outputPath.parent_path() : fs::path(".");
    const fs::file_status folderStatus = fs::status(folder, error);
    if (!fs::exists(folderStatus)) return "the folder " + folder.string() + " does not exist";
    if (!fs::is_directory(folderStatus)) return folder.string() + " is not a folder";

    // The writer creates its file beside the output and renames it into
    // place, so the folder must take a new file. Registered, so that an
    // interrupt in between removes it too.
    std::random_device random;
    const fs::path probe = folder / (".vexra-probe-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    const int fd = CreateTemporaryFile(probe.string(), 0600);
    if (fd < 0) return SystemReason(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    ReleaseTemporaryFile(probe.string());
    return std::nullopt;
}

std::string ReadProblem(const fs::path& path) {
    if (path.empty()) return "no path was given";
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return SystemReason(errno);
    if (S_ISDIR(info.st_mode)) return "it is a folder";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SystemReason(errno);
    ::close(fd);
    return "it cannot be read";
}

}  // namespace vexra

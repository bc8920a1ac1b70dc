// Writing the file: replacement of a previous file only once the new one is
// complete, the two failure lines, direct writes to devices and pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "output/compiled_map.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"
#include "tests/support/hand_built.h"

namespace vexra::test {
namespace {

const std::vector<uint8_t> PREVIOUS = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};

// A written leaf with enough faces for a file of several kilobytes.
struct SmallLevel {
    MapData map = SimpleMap();
    std::unique_ptr<BspNode> root = Comb(8);

    std::vector<uint8_t> Expected() { return Compile(root.get(), map); }
};

TEST(CompiledMapFile, WritesTheFileAndReplacesAPreviousOneKeepingItsMode) {
    ScratchFolder folder;
    const std::string path = folder / "level.vxm";
    WriteFileBytes(path, PREVIOUS);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    SmallLevel level;
    RecordingSink sink(path);
    EXPECT_EQ(WriteCompiledMap(level.root.get(), level.map), WriteResult::Written);
    EXPECT_TRUE(sink.stages.empty());
    EXPECT_EQ(ReadFileBytes(path), level.Expected());
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"level.vxm"});
}

TEST(CompiledMapFile, ThroughALinkTheLinkedFileIsReplaced) {
    ScratchFolder folder;
    const std::string target = folder / "real.vxm";
    const std::string link = folder / "link.vxm";
    WriteFileBytes(target, PREVIOUS);
    std::filesystem::create_symlink(target, link);

    SmallLevel level;
    RecordingSink sink(link);
    EXPECT_EQ(WriteCompiledMap(level.root.get(), level.map), WriteResult::Written);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(target), level.Expected());
}

TEST(CompiledMapFile, PathThatCannotBeCreatedIsReported) {
    ScratchFolder folder;
    // A folder that is a regular file: nothing can be created inside it,
    // whatever the user's rights.
    const std::string notAFolder = folder / "plain-file";
    WriteFileBytes(notAFolder, PREVIOUS);

    SmallLevel level;
    // The system's line, then the path and the reason.
    const struct {
        std::string path;
        std::string detail;
    } cases[] = {
        {notAFolder + "/level.vxm", notAFolder + "/level.vxm: Not a directory"},
        {folder / "missing/level.vxm", (folder / "missing/level.vxm").string() + ": No such file or directory"},
        {"", "No output path was given."},
    };
    for (const auto& c : cases) {
        RecordingSink sink(c.path);
        EXPECT_EQ(WriteCompiledMap(level.root.get(), level.map), WriteResult::CannotCreate) << c.path;
        EXPECT_EQ(sink.stages, (std::vector<std::string>{"Unable to create output file.", c.detail})) << c.path;
    }
    EXPECT_EQ(ReadFileBytes(notAFolder), PREVIOUS);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"plain-file"});
}

TEST(CompiledMapFile, WriteThatFailsPartWayKeepsThePreviousFile) {
    ScratchFolder folder;
    const std::string path = folder / "level.vxm";
    WriteFileBytes(path, PREVIOUS);
    SmallLevel level;
    ASSERT_GT(level.Expected().size(), 2000u);

    // The file-size limit applies to the whole process, so the write runs in
    // a child. Past the limit write() fails with EFBIG instead of raising
    // SIGXFSZ, which the child ignores.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int status = 0;
        {
            RecordingSink sink(path);
            if (WriteCompiledMap(level.root.get(), level.map) != WriteResult::WriteFailed) status |= 1;
            if (sink.stages != std::vector<std::string>{"Unable to write output file.", path + ": File too large"})
                status |= 2;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not reported as a failed write; 2: wrong stage lines";

    EXPECT_EQ(ReadFileBytes(path), PREVIOUS);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"level.vxm"});  // no temporary left behind
}

TEST(CompiledMapFile, DeviceIsWrittenDirectlyAndAFullDeviceIsReported) {
    SmallLevel level;
    RecordingSink sink("/dev/full");
    EXPECT_EQ(WriteCompiledMap(level.root.get(), level.map), WriteResult::WriteFailed);
    EXPECT_EQ(sink.stages,
              (std::vector<std::string>{"Unable to write output file.", "/dev/full: No space left on device"}));
    struct stat status {};
    ASSERT_EQ(::stat("/dev/full", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));

    RecordingSink nullSink("/dev/null");
    EXPECT_EQ(WriteCompiledMap(level.root.get(), level.map), WriteResult::Written);
    ASSERT_EQ(::stat("/dev/null", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST(CompiledMapFile, PipeReceivesTheBytesAndStaysAPipe) {
    ScratchFolder folder;
    const std::string path = folder / "pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    SmallLevel level;
    const std::vector<uint8_t> expected = level.Expected();

    std::vector<uint8_t> received;
    std::thread reader([&] { received = ReadFileBytes(path); });
    {
        RecordingSink sink(path);
        EXPECT_EQ(WriteCompiledMap(level.root.get(), level.map), WriteResult::Written);
    }
    reader.join();
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(std::filesystem::is_fifo(path));
}

TEST(CompiledMapFile, MapBeyondTheFormatsSizesIsReportedNotWritten) {
    // 131100 leaves need rows of 16388 bytes: the visibility lump alone
    // passes the 2^31 - 1 bytes that 32-bit offsets and lengths can hold.
    ScratchFolder folder;
    const std::string path = folder / "huge.vxm";
    MapData map = SimpleMap();
    auto root = Comb(131100, nullptr, true);
    RecordingSink sink(path);
    EXPECT_EQ(WriteCompiledMap(root.get(), map), WriteResult::WriteFailed);
    EXPECT_EQ(sink.stages, (std::vector<std::string>{"Unable to write output file.",
                                                     path + ": the level is too large for the file format's 32-bit "
                                                            "offsets"}));
    EXPECT_TRUE(folder.Names().empty());
}

}  // namespace
}  // namespace vexra::test

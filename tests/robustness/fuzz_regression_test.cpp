// Replays inputs through the fuzz targets' checks: every input a fuzzer
// found a fault with (tests/robustness/fixtures/, named for the target and
// the fault), and the seed corpus the fuzzers start from. A broken check
// aborts, so a fault that comes back fails here in the ordinary build.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_harness.h"
#include "tests/support/files.h"

namespace vexra::fuzz {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = VEXRA_SOURCE_DIR;

using Target = void (*)(const uint8_t*, size_t);

struct TargetFiles {
    const char* prefix;  // fixtures/<prefix>-*.* go through this target
    Target target;
};

const TargetFiles kTargets[] = {
    {"tokenizer", FuzzTokenizer},   {"map_loader", FuzzMapLoader}, {"light_table", FuzzLightTable},
    {"compiled_map_reader", FuzzCompiledMapReader}, {"compile", FuzzCompile},
};

void Replay(Target target, const fs::path& path) {
    SCOPED_TRACE(path.string());
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    target(bytes.data(), bytes.size());
}

TEST(FuzzRegression, FoundInputsPassEveryCheck) {
    const fs::path fixtures = kSource / "tests/robustness/fixtures";
    int replayed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(fixtures)) {
        const std::string name = entry.path().filename().string();
        for (const TargetFiles& files : kTargets) {
            if (name.rfind(std::string(files.prefix) + "-", 0) == 0) {
                Replay(files.target, entry.path());
                ++replayed;
            }
        }
    }
    EXPECT_GT(replayed, 0);
}

// The seeds: the example level and the small fixture maps and light tables
// of the other tests, through every target that reads their kind.
TEST(FuzzRegression, SeedsPassEveryCheck) {
    for (const char* folder : {"examples", "tests/app/fixtures", "tests/bsp/fixtures", "tests/mapinput/fixtures",
                               "tests/output/fixtures", "tests/radiosity/fixtures", "tests/gui/fixtures"}) {
        for (const fs::directory_entry& entry : fs::directory_iterator(kSource / folder)) {
            const fs::path& path = entry.path();
            if (path.extension() == ".map") {
                Replay(FuzzTokenizer, path);
                Replay(FuzzMapLoader, path);
                Replay(FuzzCompile, path);  // skipped when beyond the size bound
            } else if (path.extension() == ".rad") {
                Replay(FuzzLightTable, path);
            } else if (path.extension() == ".vxm") {
                Replay(FuzzCompiledMapReader, path);
            }
        }
    }
}

}  // namespace
}  // namespace vexra::fuzz

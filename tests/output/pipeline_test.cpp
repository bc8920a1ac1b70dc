// Whole compiles: the file a real run writes is one the reader accepts,
// with the light of the glowing texture in its light maps, and it is the
// same byte for byte on every run.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/compile_job.h"
#include "output/compiled_map_reader.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"

namespace vexra::test {
namespace {

struct Compiled {
    CompileOutcome outcome = CompileOutcome::Aborted;
    std::vector<std::string> stages;
    std::vector<uint8_t> bytes;
};

Compiled CompileToFile(const std::string& map, const std::string& rad, const std::string& output) {
    Compiled result;
    RecordingSink sink(output);
    sink.input = map;
    sink.rad = rad;
    result.outcome = RunCompileJob(sink);
    result.stages = sink.stages;
    result.bytes = ReadFileBytes(output);
    return result;
}

const std::string FIXTURES = std::string(VEXRA_SOURCE_DIR) + "/tests/output/fixtures/";

TEST(CompiledMapPipeline, SealedRoomIsWrittenValidLitAndReproducible) {
    ScratchFolder folder;
    const std::string map = FIXTURES + "sealed_box_with_light.map";
    const std::string rad = FIXTURES + "sealed_box_with_light.rad";
    const Compiled first = CompileToFile(map, rad, folder / "first.vxm");
    ASSERT_EQ(first.outcome, CompileOutcome::Finished);
    ASSERT_GE(first.stages.size(), 2u);
    EXPECT_EQ(first.stages[first.stages.size() - 2], "<Writing File>");
    EXPECT_EQ(first.stages.back(), "<Done>");

    CompiledMap read;
    const auto error = ReadCompiledMap(first.bytes, read);
    ASSERT_FALSE(error) << error->Describe();
    EXPECT_GE(read.LeafCount(), 1);
    EXPECT_GE(read.FaceCount(), 6);  // at least the room's six inner sides
    EXPECT_EQ(read.textures.size(), 3u);  // FLOOR, LIGHT_PANEL, WALL

    // The ceiling's faces carry the light table's colour in every texel;
    // no face is without patches.
    int lightSlot = -1;
    for (size_t i = 0; i < read.textures.size(); ++i)
        if (read.textures[i] == "LIGHT_PANEL") lightSlot = static_cast<int>(i);
    ASSERT_GE(lightSlot, 0);
    int litFaces = 0;
    for (int32_t f = 0; f < read.FaceCount(); ++f) {
        const uint8_t* t = read.Texel(f, 7, 9);
        EXPECT_FALSE(t[0] == 255 && t[1] == 0 && t[2] == 0) << "marker texel in face " << f;
        if (read.faces[static_cast<size_t>(f)].textureIndex != lightSlot) continue;
        ++litFaces;
        EXPECT_EQ(t[0], 255);
        EXPECT_EQ(t[1], 240);
        EXPECT_EQ(t[2], 200);
    }
    EXPECT_GE(litFaces, 1);

    const Compiled second = CompileToFile(map, rad, folder / "second.vxm");
    EXPECT_EQ(second.bytes, first.bytes);
}

TEST(CompiledMapPipeline, RoomWithPillarHasSeveralLeavesWithTheirSets) {
    // Without a light table nothing emits: every face is written black.
    ScratchFolder folder;
    const Compiled compiled = CompileToFile(FIXTURES + "room_with_pillar.map", "", folder / "pillar.vxm");
    ASSERT_EQ(compiled.outcome, CompileOutcome::Finished);

    CompiledMap read;
    const auto error = ReadCompiledMap(compiled.bytes, read);
    ASSERT_FALSE(error) << error->Describe();
    ASSERT_GT(read.LeafCount(), 1);
    for (int32_t m = 1; m <= read.LeafCount(); ++m) EXPECT_TRUE(read.Sees(m, m)) << m;
    EXPECT_TRUE(std::all_of(read.lightMaps.begin(), read.lightMaps.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace vexra::test

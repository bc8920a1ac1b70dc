// `vexra info`: the figures of a small level worked out by hand, the text
// and JSON forms, and the check every run makes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

#include "app/cli/info_command.h"
#include "tests/support/files.h"
#include "tests/support/hand_built.h"

namespace vexra::test {
namespace {

void Fill(LightMap& lightMap, int32_t red, int32_t green, int32_t blue) {
    lightMap.patches.resize(256);
    for (Patch& patch : lightMap.patches) {
        patch.light.red = red;
        patch.light.green = green;
        patch.light.blue = blue;
    }
}

// Three leaves under two nodes, four faces: one black, one without a light
// map (marker red), one in (10, 20, 30), one black but for a single white texel.
// Leaves 1 and 3 see each other, leaf 2 sees itself: 5 of 9 pairs.
std::vector<uint8_t> LevelFile() {
    std::vector<BspNode*> leaves;
    auto root = ThreeLeafLevel(leaves);
    leaves[0]->lightMaps.resize(1);
    Fill(leaves[0]->lightMaps[0], 0, 0, 0);
    leaves[2]->lightMaps.resize(2);
    Fill(leaves[2]->lightMaps[0], 10, 20, 30);
    Fill(leaves[2]->lightMaps[1], 0, 0, 0);
    LightValue& white = leaves[2]->lightMaps[1].patches[0].light;
    white.red = white.green = white.blue = 255;

    MapData map = SimpleMap();
    AddTexture(map, "\"LIGHT\"\xe9");
    return Compile(root.get(), map);
}

TEST(InfoCommand, SummaryFigures) {
    const std::vector<uint8_t> bytes = LevelFile();
    CompiledMap map;
    ASSERT_FALSE(ReadCompiledMap(bytes, map));
    const CompiledMapSummary s = SummarizeCompiledMap(map, static_cast<int64_t>(bytes.size()));

    EXPECT_EQ(s.vertexCount, 14);
    EXPECT_EQ(s.unusedVertices, 1);  // the origin
    ASSERT_EQ(s.textures.size(), 2u);
    EXPECT_EQ(s.textures[0].faces, 4);
    EXPECT_EQ(s.textures[1].faces, 0);
    EXPECT_EQ(s.faceCount, 4);
    EXPECT_EQ(s.minFaceVertices, 3);
    EXPECT_EQ(s.maxFaceVertices, 4);
    EXPECT_EQ(s.leafCount, 3);
    EXPECT_EQ(s.minFacesPerLeaf, 1);
    EXPECT_EQ(s.maxFacesPerLeaf, 2);
    EXPECT_EQ(s.nodeCount, 2);
    EXPECT_EQ(s.treeDepth, 3);
    EXPECT_EQ(s.visiblePairs, 5);
    EXPECT_DOUBLE_EQ(s.VisibleDensity(), 5.0 / 9.0);
    EXPECT_EQ(s.minVisible, 1);
    EXPECT_EQ(s.maxVisible, 2);
    EXPECT_EQ(s.leavesWithoutSet, 0);
    EXPECT_EQ(s.texels, 1024);
    EXPECT_EQ(s.blackTexels, 511);
    EXPECT_EQ(s.markerTexels, 256);
    EXPECT_EQ(s.blackFaces, 1);
    EXPECT_EQ(s.markerFaces, 1);
    EXPECT_EQ(s.maxChannel, 255);
    // (256 x 20 + 255 + 256 x 85) / 1024
    EXPECT_NEAR(s.meanBrightness, 27135.0 / 1024.0, 1e-9);
}

TEST(InfoCommand, TextJsonAndCheck) {
    ScratchFolder folder;
    const std::string path = folder / "level.vxm";
    std::vector<uint8_t> bytes = LevelFile();
    WriteFileBytes(path, bytes);

    std::ostringstream out, err;
    EXPECT_EQ(RunInfoCommand(path, {.json = false}, out, err), INFO_EXIT_OK);
    EXPECT_NE(out.str().find("faces     4 (3 to 4 vertices each)"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("5 of 9 leaf pairs visible (55.6%)"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("marker texels  256 (25.0%); 1 face without patches"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("check: every invariant holds"), std::string::npos);
    EXPECT_TRUE(err.str().empty());

    out.str("");
    EXPECT_EQ(RunInfoCommand(path, {.json = true}, out, err), INFO_EXIT_OK);
    EXPECT_NE(out.str().find("\"valid\": true"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"name\": \"\\\"LIGHT\\\"\\u00e9\""), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"counts\": {\"vertices\": 14, \"unusedVertices\": 1, \"texInfos\": 1, "
                             "\"textures\": 2, \"faces\": 4, \"leaves\": 3, \"nodes\": 2}"),
              std::string::npos)
        << out.str();

    out.str("");
    err.str("");
    EXPECT_EQ(RunInfoCommand(folder / "missing.vxm", {.json = true}, out, err), INFO_EXIT_INVALID);
    EXPECT_NE(err.str().find("cannot open"), std::string::npos) << err.str();
    EXPECT_NE(out.str().find("\"valid\": false"), std::string::npos) << out.str();

    // A file that cannot even be split into lumps fails with no summary.
    bytes.resize(100);
    WriteFileBytes(path, bytes);
    out.str("");
    EXPECT_EQ(RunInfoCommand(path, {}, out, err), INFO_EXIT_INVALID);
    EXPECT_EQ(out.str(), "");
}

// Readable files that break an invariant: the summary as far as it goes,
// then the violation, and a failing status, in both forms.
TEST(InfoCommand, EveryRunChecksTheInvariants) {
    const std::vector<uint8_t> valid = LevelFile();
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
        const char* said;
    } cases[] = {
        // Leaf 2's row loses its own bit.
        {"row without its own leaf",
         [](std::vector<uint8_t>& bytes) { bytes[static_cast<size_t>(LumpOffset(bytes, LUMP_VISIBILITY)) + 1] = 0x01; },
         "Visibility lump, record 1: row of leaf 2"},
        // A vertex coordinate that is not a number.
        {"vertex that is not a number",
         [](std::vector<uint8_t>& bytes) {
             const float nan = std::numeric_limits<float>::quiet_NaN();
             std::memcpy(&bytes[static_cast<size_t>(LumpOffset(bytes, LUMP_VERTICES)) + 12], &nan, sizeof nan);
         },
         "Vertices lump, record 1: (nan, 6, 5) is not a position"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string path = folder / "level.vxm";
        std::vector<uint8_t> bytes = valid;
        c.spoil(bytes);
        WriteFileBytes(path, bytes);
        std::ostringstream out, err;
        EXPECT_EQ(RunInfoCommand(path, {}, out, err), INFO_EXIT_INVALID);
        EXPECT_NE(out.str().find("faces     4"), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("check: INVALID, " + std::string(c.said)), std::string::npos) << out.str();
        EXPECT_NE(err.str().find(c.said), std::string::npos) << err.str();

        out.str("");
        EXPECT_EQ(RunInfoCommand(path, {.json = true}, out, err), INFO_EXIT_INVALID);
        EXPECT_NE(out.str().find("\"valid\": false,\n  \"error\": {"), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("\"counts\": "), std::string::npos) << out.str();
    }
}

}  // namespace
}  // namespace vexra::test

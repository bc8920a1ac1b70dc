#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "radiosity/light_table.h"
#include "radiosity_test_util.h"
#include "tests/support/files.h"

namespace vexra {
namespace {

using test::ExpectColour;

std::string Fixture(const char* name) {
    return std::string(VEXRA_SOURCE_DIR) + "/tests/radiosity/fixtures/" + name;
}

// A texture tree as the map loader leaves it: greater names in firstChild,
// smaller in secondChild, indexes numbered in pre-order. The entry array is
// in a different order from the indexes, so keys must be the indexes.
//
//   metal(0): greater wall(1), smaller lamp(4)
//   wall(1):  greater éclair(2), smaller sky(3)
//   lamp(4):  smaller Lamp(5)
TextureTable SampleTextures() {
    TextureTable table;
    auto add = [&table](const char* name, int32_t index) {
        TextureEntry entry;
        entry.name = name;
        entry.index = index;
        table.entries.push_back(entry);
    };
    add("metal", 0);          // [0]
    add("lamp", 4);           // [1]
    add("wall", 1);           // [2]
    add("sky", 3);            // [3]
    add("Lamp", 5);           // [4]
    add("\xc3\xa9" "clair", 2);  // [5]: greater than "wall" only as unsigned bytes
    table.entries[0].firstChild = 2;
    table.entries[0].secondChild = 1;
    table.entries[1].secondChild = 4;
    table.entries[2].firstChild = 5;
    table.entries[2].secondChild = 3;
    return table;
}

const LightValue& EntryLight(const TextureTable& table, const std::string& name) {
    for (const TextureEntry& entry : table.entries) {
        if (entry.name == name) return entry.light;
    }
    ADD_FAILURE() << "no entry " << name;
    return table.entries[0].light;
}

void ExpectLight(const LightValue* light, int32_t r, int32_t g, int32_t b, int32_t intensity) {
    ASSERT_NE(light, nullptr);
    ExpectColour(*light, r, g, b);
    EXPECT_EQ(light->intensity, intensity);
    EXPECT_EQ(light->extra, 0);
}

TEST(LightTable, RecordsFindTheirTexturesAndOnlyEmittersEnterTheTable) {
    // Both files hold the same records; one lacks the final line break.
    for (const char* file : {"records.rad", "records_without_final_line_break.rad"}) {
        SCOPED_TRACE(file);
        TextureTable textures = SampleTextures();
        LightTable table = LoadLightTable(textures, Fixture(file));

        ASSERT_EQ(table.size(), 3u);
        ExpectLight(FindLight(table, 4), 255, 200, 100, 10);  // lamp
        // Split over lines and tabs; values out of the byte range are kept,
        // "7x" reads as 7.
        ExpectLight(FindLight(table, 3), -20, 300, 7, 4);  // sky
        // Negative intensity still emits.
        ExpectLight(FindLight(table, 2), 1, 2, 3, -2);  // éclair
        // "METAL" differs from "metal" only in case: not matched.
        EXPECT_EQ(FindLight(table, 0), nullptr);
        EXPECT_EQ(FindLight(table, 5), nullptr);
        EXPECT_EQ(FindLight(table, 99), nullptr);

        // The values are also left in the texture entries.
        ExpectLight(&EntryLight(textures, "lamp"), 255, 200, 100, 10);
        ExpectLight(&EntryLight(textures, "metal"), 0, 0, 0, 0);
        ExpectLight(&EntryLight(textures, "Lamp"), 0, 0, 0, 0);
    }
}

TEST(LightTable, LastRecordWinsAndIntensityZeroRemovesTheTexture) {
    TextureTable textures = SampleTextures();
    LightTable table = LoadLightTable(textures, Fixture("last_record_wins.rad"));
    ASSERT_EQ(table.size(), 1u);
    ExpectLight(FindLight(table, 4), 0, 255, 0, 6);
    // wall was given light first, then an intensity of 0 with a colour.
    EXPECT_EQ(FindLight(table, 1), nullptr);
    ExpectLight(&EntryLight(textures, "wall"), 100, 100, 100, 0);
}

TEST(LightTable, IncompleteLastRecordIsIgnored) {
    TextureTable textures = SampleTextures();
    LightTable table = LoadLightTable(textures, Fixture("incomplete_last_record.rad"));
    ASSERT_EQ(table.size(), 1u);
    ExpectLight(FindLight(table, 4), 255, 200, 100, 10);
    ExpectLight(&EntryLight(textures, "sky"), 0, 0, 0, 0);
}

TEST(LightTable, NoRecordsGiveAnEmptyTable) {
    for (const std::string& path : {Fixture("empty.rad"), Fixture("only_white_space.rad"),
                                    Fixture("does_not_exist.rad"), Fixture(""), std::string()}) {
        SCOPED_TRACE(path);
        TextureTable textures = SampleTextures();
        LightTable table = LoadLightTable(textures, path);
        EXPECT_TRUE(table.empty());
        for (const TextureEntry& entry : textures.entries) EXPECT_EQ(entry.light.intensity, 0);
    }
    // A map without textures: records find nothing.
    TextureTable none;
    EXPECT_TRUE(LoadLightTable(none, Fixture("records.rad")).empty());
}

// "//" to the end of the line is a comment, wherever it starts: a table
// that comments its records reads as the same table without comments.
TEST(LightTable, CommentsRunToTheEndOfTheirLine) {
    const std::string table =
        "// light textures of the sample\n"
        "lamp 255 200 100 10 // warm\n"
        "  //wall 1 2 3 4\n"
        "sky 10 20 30 40//cold, \"quoted\" words [ and brackets ]\n"
        "\"//metal\" 1 2 3 4\n";
    test::ScratchFolder folder;
    test::WriteText(folder / "commented.rad", table);
    TextureTable textures = SampleTextures();
    std::vector<std::string> problems;
    const LightTable lights = LoadLightTable(textures, (folder / "commented.rad").string(), &problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(lights.size(), 2u);
    ExpectLight(FindLight(lights, 4), 255, 200, 100, 10);
    ExpectLight(FindLight(lights, 3), 10, 20, 30, 40);
    EXPECT_EQ(EntryLight(textures, "wall").intensity, 0);
}

// Fields that are not numbers, and a record the file cuts short, are
// reported with their line; the records are read as they stand.
TEST(LightTable, RecordsThatAreNotNumbersAreReportedWithTheirLine) {
    test::ScratchFolder folder;
    const std::string path = (folder / "faulty.rad").string();
    // lamp lacks its intensity, so it takes "sky" and sky's own fields shift.
    test::WriteText(path, "lamp 255 200 100\nsky 10 20 30 40\nwall 1 x 3 4\n");
    TextureTable textures = SampleTextures();
    std::vector<std::string> problems;
    LoadLightTable(textures, path, &problems);
    const std::string prefix = "Warning: light table " + path + ", line ";
    const std::string layout = " A record is a name and four numbers: red green blue intensity.";
    EXPECT_EQ(problems, (std::vector<std::string>{
                            prefix + "2: the intensity of lamp is \"sky\", not a number; it reads as 0." + layout,
                            prefix + "3: the intensity of 10 is \"wall\", not a number; it reads as 0." + layout,
                            prefix + "3: the red of 1 is \"x\", not a number; it reads as 0." + layout,
                            prefix + "3: the record of 1 ends with the file after 3 of its 4 numbers (red green "
                                     "blue intensity); it is not applied.",
                        }));
    // The plain cases, one problem each.
    struct Case {
        const char* text;
        std::string said;
    } cases[] = {
        {"lamp 255 x 100 10\n", "1: the green of lamp is \"x\", not a number; it reads as 0."},
        {"lamp 255 200 100 10\n\nsky 1 2\n",
         "3: the record of sky ends with the file after 2 of its 4 numbers (red green blue intensity); it is not "
         "applied."},
        {"lamp 255 200 100 10 sky\n", "1: the record of sky ends with the file after 0 of its 4 numbers"},
        {"lamp 2.5 200 100 10 wall -3 +4 5 60\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        test::WriteText(path, c.text);
        TextureTable fresh = SampleTextures();
        problems.clear();
        LoadLightTable(fresh, path, &problems);
        if (c.said.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
            continue;
        }
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].rfind(prefix + c.said, 0), 0u) << problems[0];
    }
}

TEST(LightTable, FreeEmptiesTheTable) {
    TextureTable textures = SampleTextures();
    LightTable table = LoadLightTable(textures, Fixture("records.rad"));
    ASSERT_FALSE(table.empty());
    FreeLightTable(table);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(FindLight(table, 4), nullptr);
    FreeLightTable(table);  // a second release does nothing
    EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace vexra

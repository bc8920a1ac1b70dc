#include <gtest/gtest.h>

#include <string>

#include "radiosity/light_table.h"
#include "radiosity_test_util.h"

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

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mapinput/map_data.h"
#include "mapinput/map_entities.h"
#include "mapinput/table_index.h"
#include "tests/support/files.h"

namespace vexra {
namespace {

using test::FixturePath;
using test::ScratchSubfolder;
using test::WriteScratchFile;

const std::string BRICK_SIDE =
    "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) BRICK [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n";

std::string World(const std::string& brushes) {
    return "{\n\"classname\" \"worldspawn\"\n" + brushes + "}\n";
}

std::string Brush(const std::string& sides) { return "{\n" + sides + "}\n"; }

MapData LoadText(const std::string& text, const LoadOptions& options = {}, MapLoadReport* report = nullptr) {
    MapData map;
    EXPECT_TRUE(LoadMap(WriteScratchFile("map.map", text), map, report, options));
    return map;
}

const std::string& TextureOf(const MapData& map, const Face& face) {
    return map.textures.entries.at(static_cast<std::size_t>(face.texture)).name;
}

const Plane& PlaneOf(const MapData& map, const Face& face) {
    return map.planes.entries.at(static_cast<std::size_t>(face.plane)).plane;
}

const TexInfo& TexInfoOf(const MapData& map, const Face& face) {
    return map.texInfos.entries.at(static_cast<std::size_t>(face.texInfo)).value;
}

std::vector<std::string> FaceTextures(const MapData& map) {
    std::vector<std::string> names;
    for (const Face& face : map.faces) names.push_back(TextureOf(map, face));
    return names;
}

void ExpectVector(Vector3 got, Vector3 want, float tolerance, const std::string& what) {
    EXPECT_NEAR(got.x, want.x, tolerance) << what;
    EXPECT_NEAR(got.y, want.y, tolerance) << what;
    EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SamePlaneBits(const Plane& a, const Plane& b) {
    return SameBits(a.d, b.d) && SameBits(a.normal.x, b.normal.x) &&
           SameBits(a.normal.y, b.normal.y) && SameBits(a.normal.z, b.normal.z);
}

TEST(LoadMap, StoresTheFileSecondNumberAsHeight) {
    MapData map;
    ASSERT_TRUE(LoadMap(FixturePath("mapinput", "brick_side.map"), map));
    ASSERT_EQ(map.FaceCount(), 1);
    const Face& face = map.faces.front();

    // Points (0,64,0), (64,64,0), (0,64,64): normal (0,-1,0), d = 64.
    const Plane& plane = PlaneOf(map, face);
    EXPECT_EQ(plane.normal.x, 0.0f);
    EXPECT_EQ(plane.normal.y, -1.0f);
    EXPECT_EQ(plane.normal.z, 0.0f);
    EXPECT_EQ(plane.d, 64.0f);
    // A lone side keeps its whole base square, on y = 64.
    ASSERT_EQ(face.polygon.VertexCount(), 4);
    for (const Vector3& v : face.polygon.vertices) {
        EXPECT_EQ(v.y, 64.0f);
        EXPECT_EQ(std::fabs(v.x), 5800.0f);
        EXPECT_EQ(std::fabs(v.z), 5800.0f);
    }

    EXPECT_EQ(TextureOf(map, face), "BRICK");
    const TexInfo& texInfo = TexInfoOf(map, face);
    ExpectVector(texInfo.uAxis, {1, 0, 0}, 0.0f, "u axis");
    ExpectVector(texInfo.vAxis, {0, 0, -1}, 0.0f, "v axis");
    EXPECT_EQ(texInfo.uOffset, 0);
    EXPECT_EQ(texInfo.vOffset, 0);
    EXPECT_EQ(texInfo.uScale, 1.0f);
    EXPECT_EQ(texInfo.vScale, 1.0f);
    EXPECT_EQ(texInfo.rotation, 0.0f);
    EXPECT_EQ(map.textureCount, 1);
    EXPECT_EQ(map.texInfoCount, 1);
}

TEST(LoadMap, BoxBrushGivesSixRectanglesBoundedByTheirNeighbours) {
    MapData map;
    ASSERT_TRUE(LoadMap(FixturePath("mapinput", "box_brush.map"), map));
    ASSERT_EQ(map.FaceCount(), 6);

    // The box is x 0..64, y 0..32, z 0..16 once the file's height moves to z.
    // Faces are listed from the last side read.
    struct Expected {
        Vector3 normal;
        float d;
        int axis;  // the coordinate fixed on the face
        float at;
        int32_t textureIndex;
    };
    // Texture numbers: BRICK is the root (0); brick, greater, comes next (1);
    // the quoted "BRICK" (a quote sorts before letters) is smaller (2).
    const Expected expected[6] = {
        {{0, 0, -1}, 0.0f, 2, 0.0f, 0},  {{0, 0, 1}, -16.0f, 2, 16.0f, 1},
        {{0, -1, 0}, 0.0f, 1, 0.0f, 2},  {{0, 1, 0}, -32.0f, 1, 32.0f, 2},
        {{-1, 0, 0}, 0.0f, 0, 0.0f, 0},  {{1, 0, 0}, -64.0f, 0, 64.0f, 0},
    };
    const float size[3] = {64.0f, 32.0f, 16.0f};
    for (int i = 0; i < 6; ++i) {
        const Face& face = map.faces[static_cast<std::size_t>(i)];
        const Expected& e = expected[i];
        const std::string what = "face " + std::to_string(i);
        const Plane& plane = PlaneOf(map, face);
        ExpectVector(plane.normal, e.normal, 0.0f, what);
        EXPECT_EQ(plane.d, e.d) << what;
        EXPECT_EQ(face.polygon.textureIndex, e.textureIndex) << what;

        // A rectangle whose corners are the box's corners on that face.
        ASSERT_EQ(face.polygon.VertexCount(), 4) << what;
        bool corner[2][2] = {};
        const int a1 = (e.axis + 1) % 3;
        const int a2 = (e.axis + 2) % 3;
        for (const Vector3& v : face.polygon.vertices) {
            const float c[3] = {v.x, v.y, v.z};
            EXPECT_NEAR(c[e.axis], e.at, 0.01f) << what;
            const bool high1 = std::fabs(c[a1] - size[a1]) < 0.01f;
            const bool high2 = std::fabs(c[a2] - size[a2]) < 0.01f;
            EXPECT_TRUE(high1 || std::fabs(c[a1]) < 0.01f) << what;
            EXPECT_TRUE(high2 || std::fabs(c[a2]) < 0.01f) << what;
            corner[high1][high2] = true;
        }
        EXPECT_TRUE(corner[0][0] && corner[0][1] && corner[1][0] && corner[1][1]) << what;
    }

    // Six planes, opposite faces included, are six entries; one TexInfo.
    EXPECT_EQ(map.planes.entries.size(), 6u);
    EXPECT_EQ(map.textureCount, 3);
    EXPECT_EQ(map.texInfoCount, 1);
}

TEST(LoadMap, LoadsEveryWorldEntityAndNothingElse) {
    MapData map;
    ASSERT_TRUE(LoadMap(FixturePath("mapinput", "world_entities_only.map"), map));
    EXPECT_EQ(FaceTextures(map), (std::vector<std::string>{"WORLD_TWO", "WORLD_ONE"}));
    EXPECT_EQ(map.textureCount, 2);
}

TEST(LoadMap, MalformedSideEndsItsBrushAndThenTheWorldEntity) {
    MapData map;
    ASSERT_TRUE(LoadMap(FixturePath("mapinput", "positional_failures.map"), map));
    EXPECT_EQ(FaceTextures(map), (std::vector<std::string>{"KEPT_D", "KEPT_C", "KEPT_C", "KEPT_B",
                                                           "KEPT_B", "KEPT_A", "KEPT_A"}));
    // The two sides kept from each cut brush were still clipped by each other.
    // Odd positions hold the x = 64 side (second in its brush), which keeps
    // the part behind the y = 64 side (facing -y); even positions hold the
    // y = 64 side, which keeps the part behind x = 64.
    for (std::size_t i = 1; i < 7; ++i) {
        const Polygon& polygon = map.faces[i].polygon;
        ASSERT_EQ(polygon.VertexCount(), 4);
        for (const Vector3& v : polygon.vertices) {
            if (i % 2 == 1) {
                EXPECT_EQ(v.x, 64.0f);
                EXPECT_GE(v.y, 64.0f - 0.01f);
            } else {
                EXPECT_EQ(v.y, 64.0f);
                EXPECT_LE(v.x, 64.0f + 0.01f);
            }
        }
    }
}

TEST(LoadMap, SideClippedAwayKeepsAnEmptyFace) {
    // A side facing up at height 0 and one facing down at height 16: each lies
    // wholly in front of the other, so both outlines vanish.
    const MapData map = LoadText(World(Brush(
        "( 0 0 0 ) ( 64 0 0 ) ( 0 0 32 ) A [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
        "( 0 16 0 ) ( 0 16 32 ) ( 64 16 0 ) B [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n")));
    ASSERT_EQ(map.FaceCount(), 2);
    EXPECT_TRUE(map.faces[0].polygon.Empty());
    EXPECT_TRUE(map.faces[1].polygon.Empty());
    EXPECT_EQ(map.textureCount, 2);
}

TEST(LoadMap, TextureAxesRotateAboutTheirCrossProduct) {
    const MapData map = LoadText(World(
        Brush("( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) R [ 1 0 0 0 ] [ 0 -1 0 0 ] 90 1 1\n") +
        Brush("( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) R [ 2 0 0 12.5 ] [ 0 0 3 -3.9 ] 0 1 1\n") +
        Brush("( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) R [ 1 0 0 0 ] [ 0 -1 0 0 ] -0 1 1\n") +
        Brush("( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) R [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n")));
    ASSERT_EQ(map.FaceCount(), 4);

    // u (1,0,0), v (0,0,-1): the axis v x u is (0,-1,0), and the rotation by
    // -90 degrees about it takes u to (0,0,-1) and v to (-1,0,0). The angle
    // 3.14159/2 falls short of a right angle, so u keeps a small positive x
    // and v a small negative z. Rotated axes are normalised.
    const TexInfo& rotated = TexInfoOf(map, map.faces[3]);
    EXPECT_EQ(rotated.rotation, 90.0f);
    ExpectVector(rotated.uAxis, {0, 0, -1}, 1e-5f, "rotated u");
    ExpectVector(rotated.vAxis, {-1, 0, 0}, 1e-5f, "rotated v");
    EXPECT_GT(rotated.uAxis.x, 0.0f);
    EXPECT_LT(rotated.vAxis.z, 0.0f);
    EXPECT_NEAR(Length(rotated.uAxis), 1.0f, 1e-6f);

    // Unrotated axes stay as written; offsets are read as integers.
    const TexInfo& plain = TexInfoOf(map, map.faces[2]);
    ExpectVector(plain.uAxis, {2, 0, 0}, 0.0f, "plain u");
    ExpectVector(plain.vAxis, {0, 3, 0}, 0.0f, "plain v");
    EXPECT_EQ(plain.uOffset, 12);
    EXPECT_EQ(plain.vOffset, -3);

    // A rotation of -0 is no rotation: the key equals the last side's, which
    // shares the entry met first and keeps its rotation value.
    EXPECT_EQ(map.faces[0].texInfo, map.faces[1].texInfo);
    EXPECT_TRUE(std::signbit(TexInfoOf(map, map.faces[0]).rotation));
    EXPECT_EQ(map.texInfoCount, 3);
}

TEST(LoadMap, TextureNamesThatBeginWithABraceReadWhole) {
    MapData map;
    MapLoadReport report;
    ASSERT_TRUE(LoadMap(FixturePath("mapinput", "brace_named_brush.map"), map, &report));
    EXPECT_EQ(report.worldBrushes, 2);
    EXPECT_FALSE(report.stoppedEarly);
    EXPECT_EQ(report.braceNames, 6);
    ASSERT_EQ(map.FaceCount(), 12);
    // Faces are listed from the last side read.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(TextureOf(map, map.faces[i]), i < 6 ? "BRICK" : "{GRATE") << i;
    for (const Face& face : map.faces) EXPECT_EQ(face.polygon.VertexCount(), 4);

    // Only a word that touches the brace joins it: a brace followed by a
    // blank, or by a quoted name, is a name of its own, and the side then
    // lacks its "[" as before.
    for (const char* side : {"( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) { GRATE [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n",
                             "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) {\"GRATE\" [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"}) {
        MapLoadReport stopped;
        const MapData one = LoadText(World(Brush(side) + Brush(BRICK_SIDE)), {}, &stopped);
        EXPECT_EQ(one.FaceCount(), 0) << side;
        EXPECT_TRUE(stopped.stoppedEarly) << side;
        EXPECT_NE(stopped.stopToken.find("GRATE"), std::string::npos) << side;
    }
}

// A classic side is read as the bracketed side an editor writes for it:
// the base axes its normal picks (floor and ceiling: x and -y; walls
// facing x: y and -z; walls facing y: x and -z; the first of equals wins),
// turned by the rotation, with offsets, rotation and scales kept. Both then
// go through the same rotation step. Twins written by hand.
TEST(LoadMap, ClassicSidesTakeTheAxesOfTheirBracketedTwin) {
    const std::string floor = "( 0 0 64 ) ( 0 64 64 ) ( 64 0 64 ) F ";
    const std::string ceiling = "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) F ";
    const std::string wallX = "( 64 0 0 ) ( 64 0 32 ) ( 64 16 0 ) F ";
    const std::string wallMinusY = "( 0 0 0 ) ( 0 0 32 ) ( 64 0 0 ) F ";
    const std::string slope45 = "( 0 0 64 ) ( 0 64 64 ) ( 64 0 0 ) F ";  // normal (1, 0, 1): a tie
    const std::string steep = "( 0 0 64 ) ( 0 64 64 ) ( 32 0 0 ) F ";   // normal (2, 0, 1)
    struct Case {
        std::string classic;
        std::string twin;
    };
    const std::vector<Case> cases = {
        {floor + "8 16 0 1 1", floor + "[ 1 0 0 8 ] [ 0 -1 0 16 ] 0 1 1"},
        {floor + "0 0 90 0.5 2", floor + "[ 0 1 0 0 ] [ 1 0 0 0 ] 90 0.5 2"},
        {floor + "0 0 30 1 1",
         floor + "[ 0.8660254037844387 0.5 0 0 ] [ 0.5 -0.8660254037844387 0 0 ] 30 1 1"},
        {floor + "0 0 450 1 1", floor + "[ 0 1 0 0 ] [ 1 0 0 0 ] 450 1 1"},
        {ceiling + "-3 0 180 1 1", ceiling + "[ -1 0 0 -3 ] [ 0 1 0 0 ] 180 1 1"},
        {wallX + "0 0 0 1 1", wallX + "[ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1"},
        {wallX + "0 0 30 1 1", wallX + "[ 0 0.8660254037844387 0.5 0 ] [ 0 0.5 -0.8660254037844387 0 ] 30 1 1"},
        {wallMinusY + "0 0 -90 1 1", wallMinusY + "[ 0 0 -1 0 ] [ -1 0 0 0 ] -90 1 1"},
        {slope45 + "0 0 0 1 1", slope45 + "[ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1"},
        {steep + "0 0 0 1 1", steep + "[ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1"},
    };
    std::string classicText;
    std::string twinText;
    for (const Case& c : cases) {
        classicText += Brush(c.classic + "\n");
        twinText += Brush(c.twin + "\n");
    }
    MapLoadReport classicReport;
    const MapData classic = LoadText(World(classicText), {}, &classicReport);
    const MapData twin = LoadText(World(twinText));
    EXPECT_EQ(classicReport.classicSides, static_cast<int32_t>(cases.size()));
    EXPECT_EQ(classicReport.mixedFormBrushes, 0);
    ASSERT_EQ(classic.FaceCount(), static_cast<int32_t>(cases.size()));
    ASSERT_EQ(twin.FaceCount(), classic.FaceCount());
    for (size_t i = 0; i < cases.size(); ++i) {
        const size_t face = cases.size() - 1 - i;  // listed from the last side read
        const TexInfo& a = TexInfoOf(classic, classic.faces[face]);
        const TexInfo& b = TexInfoOf(twin, twin.faces[face]);
        const std::string what = cases[i].classic;
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(SameBits((&a.uAxis.x)[k], (&b.uAxis.x)[k])) << what << " u " << k;
            EXPECT_TRUE(SameBits((&a.vAxis.x)[k], (&b.vAxis.x)[k])) << what << " v " << k;
        }
        EXPECT_EQ(a.uOffset, b.uOffset) << what;
        EXPECT_EQ(a.vOffset, b.vOffset) << what;
        EXPECT_TRUE(SameBits(a.uScale, b.uScale) && SameBits(a.vScale, b.vScale)) << what;
        EXPECT_TRUE(SameBits(a.rotation, b.rotation)) << what;
        EXPECT_TRUE(SamePlaneBits(PlaneOf(classic, classic.faces[face]), PlaneOf(twin, twin.faces[face]))) << what;
    }
    // The numbering follows the same keys met in the same order.
    EXPECT_EQ(classic.texInfoCount, twin.texInfoCount);
}

// The other engine family's sides end with three integers (contents, flags,
// value), after either form; a brush may also mix the forms, each side
// read in its own. Every brush here is read whole.
TEST(LoadMap, TrailingIntegersAndMixedFormsAreRead) {
    const std::string bracketed = "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) B [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1";
    const std::string classic = "( 64 0 0 ) ( 64 0 32 ) ( 64 16 0 ) C 0 0 0 1 1";
    MapLoadReport report;
    const MapData map = LoadText(World(Brush(bracketed + " 1 2 3\n" + classic + " 0 0 0\n") +
                                       Brush(classic + " 134217728 0 0\n" + bracketed + "\n") +
                                       Brush(BRICK_SIDE)),
                                 {}, &report);
    EXPECT_FALSE(report.stoppedEarly);
    EXPECT_EQ(report.worldBrushes, 3);
    EXPECT_EQ(FaceTextures(map), (std::vector<std::string>{"BRICK", "B", "C", "C", "B"}));
    EXPECT_EQ(report.sidesWithTrailingIntegers, 3);
    EXPECT_EQ(report.classicSides, 2);
    EXPECT_EQ(report.mixedFormBrushes, 2);
}

// Brushes of func_group, func_detail and func_detail_* join the world's in
// file order; other entities' brushes stay out.
TEST(LoadMap, WithGroupsReadsGroupAndDetailBrushesInFileOrder) {
    auto entity = [](const std::string& className, const std::string& name) {
        return "{\n\"classname\" \"" + className + "\"\n" +
               Brush("( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) " + name + " [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n") + "}\n";
    };
    const std::string text = entity("func_detail", "DETAIL") + entity("worldspawn", "WORLD") +
                             entity("func_door", "DOOR") + entity("func_group", "GROUP") +
                             entity("func_detail_wall", "DETAIL_WALL") + entity("func_grouped", "NOT_A_GROUP");
    MapLoadReport plain;
    EXPECT_EQ(FaceTextures(LoadText(text, {}, &plain)), (std::vector<std::string>{"WORLD"}));
    EXPECT_EQ(plain.groupBrushes, 0);
    LoadOptions options;
    options.withGroups = true;
    MapLoadReport grouped;
    const MapData map = LoadText(text, options, &grouped);
    EXPECT_EQ(FaceTextures(map), (std::vector<std::string>{"DETAIL_WALL", "GROUP", "WORLD", "DETAIL"}));
    EXPECT_EQ(grouped.worldBrushes, 1);
    EXPECT_EQ(grouped.groupBrushes, 3);
    EXPECT_EQ(map.brushes.size(), 4u);
}

TEST(LoadMap, ToolBrushesAreLeftOutOnlyWhenEverySideIsATool) {
    struct Name {
        const char* name;
        bool tool;
    };
    const Name names[] = {
        {"CLIP", true},         {"clip", true},           {"\"Clip\"", true},        {"tools/toolsclip", true},
        {"common/clip", true},  {"e1u1/trigger", true},   {"AAATRIGGER", true},      {"toolsHint", true},
        {"ORIGIN", true},       {"hintskip", true},       {"*waterskip", true},      {"tools\\skip", true},
        {"NODRAW", false},      {"CAULK", false},         {"NULL", false},           {"CLIPPER", false},
        {"TOOLS", false},       {"BRICK", false},         {"{CLIP", false},          {"*water1", false},
    };
    for (const Name& n : names) EXPECT_EQ(IsToolTexture(n.name), n.tool) << n.name;

    auto side = [](const std::string& name) {
        return "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) " + name + " [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
               "( 64 0 0 ) ( 64 0 32 ) ( 64 16 0 ) ";
    };
    const std::string allTools = Brush(side("CLIP") + "tools/skip [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n");
    const std::string oneVisible = Brush(side("HINT") + "BRICK [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n");
    // A brush of SKIP sides alone is a wall that is not drawn: it stays, as
    // it may seal the level.
    const std::string skipWall = Brush(side("SKIP") + "common/skip [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n");
    const std::string text = World(allTools + oneVisible + skipWall);
    EXPECT_EQ(LoadText(text).FaceCount(), 6);
    LoadOptions options;
    options.skipToolBrushes = true;
    MapLoadReport report;
    const MapData map = LoadText(text, options, &report);
    EXPECT_EQ(FaceTextures(map), (std::vector<std::string>{"common/skip", "SKIP", "BRICK", "HINT"}));
    EXPECT_EQ(report.worldBrushes, 3);
    EXPECT_EQ(report.toolBrushes, 1);
    EXPECT_EQ(map.brushes.size(), 2u);
}

// A sheet (two sides, one plane facing both ways) and a wedge (three sides)
// bound no space; a tetrahedron does.
TEST(LoadMap, OpenBrushesAreLeftOutWithTheOption) {
    const std::string sheet = Brush("( 0 0 0 ) ( 0 64 0 ) ( 64 0 0 ) S [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
                                    "( 0 0 0 ) ( 64 0 0 ) ( 0 64 0 ) S [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n");
    const std::string wedge = Brush("( 0 0 0 ) ( 0 64 0 ) ( 64 0 0 ) W [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
                                    "( 0 0 0 ) ( 0 0 64 ) ( 0 64 0 ) W [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
                                    "( 0 0 0 ) ( 64 0 0 ) ( 0 0 64 ) W [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n");
    const std::string tetrahedron = Brush("( 0 0 0 ) ( 0 64 0 ) ( 64 0 0 ) T [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
                                          "( 0 0 0 ) ( 0 0 64 ) ( 0 64 0 ) T [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
                                          "( 0 0 0 ) ( 64 0 0 ) ( 0 0 64 ) T [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
                                          "( 64 0 0 ) ( 0 64 0 ) ( 0 0 64 ) T [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n");
    const std::string text = World(sheet + wedge + tetrahedron);
    EXPECT_EQ(LoadText(text).brushes.size(), 3u);
    LoadOptions options;
    options.skipOpenBrushes = true;
    MapLoadReport report;
    const MapData map = LoadText(text, options, &report);
    EXPECT_EQ(map.brushes.size(), 1u);
    EXPECT_EQ(FaceTextures(map), (std::vector<std::string>(4, "T")));
    EXPECT_EQ(report.openBrushes, 2);
}

// The level's box is that of its brushes' corners; a side whose outline
// leaves its square is counted, and --fit-level's squares hold it.
TEST(LoadMap, FitLevelSizesTheSquaresToTheBrushCorners) {
    // A box from x -64 to 9000 (file numbers x, y, z: z up), and a brush of
    // two sides, open, which only its squares bound: not measured.
    const std::string longBox =
        "( -64 0 0 ) ( -64 16 0 ) ( -64 0 32 ) L [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
        "( 9000 0 0 ) ( 9000 0 32 ) ( 9000 16 0 ) L [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
        "( -64 0 0 ) ( -64 0 32 ) ( 9000 0 0 ) L [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
        "( -64 16 0 ) ( 9000 16 0 ) ( -64 16 32 ) L [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
        "( -64 0 0 ) ( 9000 0 0 ) ( -64 16 0 ) L [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
        "( -64 0 32 ) ( -64 16 32 ) ( 9000 0 32 ) L [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n";
    const std::string sheet = "( 0 0 64 ) ( 0 64 64 ) ( 64 0 64 ) S [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
                              "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) S [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n";
    const std::string text = World(Brush(longBox) + Brush(sheet));
    // How far the long sides (not the ends) reach along x.
    auto farthestX = [](const MapData& map) {
        float x = 0.0f;
        for (const Face& face : map.faces)
            if (TextureOf(map, face) == "L" && PlaneOf(map, face).normal.x == 0.0f)
                for (const Vector3& v : face.polygon.vertices) x = std::max(x, v.x);
        return x;
    };

    MapLoadReport plain;
    const MapData cut = LoadText(text, {}, &plain);
    EXPECT_EQ(cut.baseHalfSize, BASE_POLYGON_HALF_SIZE);
    // The four long sides; the end at x 9000 lies in its own square.
    EXPECT_EQ(plain.facesPastSquare, 4);
    EXPECT_NEAR(farthestX(cut), 5800.0f, 0.01f);
    // The box of the corners, in the loader's frame (y up).
    ExpectVector(plain.levelMin, {-64, 0, 0}, 0.001f, "box min");
    ExpectVector(plain.levelMax, {9000, 32, 16}, 0.001f, "box max");
    EXPECT_NEAR(plain.levelReach, std::sqrt(9000.0 * 9000.0 + 32.0 * 32.0 + 16.0 * 16.0), 1e-6);

    LoadOptions options;
    options.fitLevel = true;
    MapLoadReport fitted;
    const MapData whole = LoadText(text, options, &fitted);
    EXPECT_EQ(whole.baseHalfSize, FitBaseHalfSize(fitted.levelReach));
    EXPECT_EQ(fitted.facesPastSquare, 0);
    EXPECT_EQ(farthestX(whole), 9000.0f);

    // Reach plus the margin over 0.6, up to a multiple of 64; never below
    // the default.
    EXPECT_EQ(FitBaseHalfSize(0.0), BASE_POLYGON_HALF_SIZE);
    EXPECT_EQ(FitBaseHalfSize(3000.0), BASE_POLYGON_HALF_SIZE);  // 5106.7
    EXPECT_EQ(FitBaseHalfSize(3416.0), 5824.0f);                  // 5800, up to 91 x 64
    EXPECT_EQ(FitBaseHalfSize(9000.0), 15168.0f);                 // 15106.7, up to 237 x 64
}

TEST(LoadMap, UnreadablePathsFailAndLeaveTheMapEmpty) {
    for (const std::string& path :
         {ScratchSubfolder("a folder"), ScratchSubfolder("missing") + "/none.map", std::string()}) {
        MapData map;
        EXPECT_FALSE(LoadMap(path, map)) << path;
        EXPECT_EQ(map.FaceCount(), 0);
        EXPECT_TRUE(map.planes.Empty());
        EXPECT_TRUE(map.textures.Empty());
    }
}

TEST(LoadMap, InputThatIsNotAMapLoadsEmptyOrPartly) {
    std::mt19937 random(20240601u);
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(random() & 0xFF));

    struct Case {
        const char* name;
        std::string text;
        int32_t faces;
    };
    const std::vector<Case> cases = {
        {"empty file", "", 0},
        {"binary bytes", binary, -1},
        {"binary bytes in a brush", "{ \"classname\" \"worldspawn\" { " + BRICK_SIDE + binary, -1},
        {"no world entity", "{\n\"classname\" \"light\"\n}\n", 0},
        // The input ends before the texture name: no face.
        {"ends before the name", "{ \"classname\" \"worldspawn\" { ( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 )",
         0},
        // The input ends inside the texture-axis block: the missing numbers
        // take the last token's value, so the side still makes a face.
        {"ends in the axis block",
         "{ \"classname\" \"worldspawn\" { ( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) BRICK [ 1 0", 1},
        // Out-of-range and non-numeric numbers: infinities and NaN planes.
        {"huge and odd numbers",
         World(Brush("( 1e39 0 0 ) ( nan 0 64 ) ( 0 inf 64 ) N [ 1e39 0 0 99999999999 ] "
                     "[ 0 -1e39 0 -99999999999 ] 1e39 1e39 -1e39\n"
                     "( -1e39 0 0 ) ( 0 1e39 0 ) ( 0 0 1e39 ) N [ 1 0 0 0 ] [ 0 -1 0 0 ] 1e39 1 1\n"
                     "( 0 0 0 ) ( 0 0 0 ) ( 0 0 0 ) N [ 1 0 0 0 ] [ 0 -1 0 0 ] 45 0 0\n") +
               Brush(BRICK_SIDE)),
         4},
    };
    for (const Case& c : cases) {
        MapData map = LoadText(c.text);
        if (c.faces >= 0) {
            EXPECT_EQ(map.FaceCount(), c.faces) << c.name;
        }
        EXPECT_EQ(map.textureCount, static_cast<int32_t>(map.textures.entries.size())) << c.name;
        EXPECT_EQ(map.texInfoCount, static_cast<int32_t>(map.texInfos.entries.size())) << c.name;
        std::vector<Plane> planes;
        const int32_t planeCount = NumberEntries(map.planes);
        FillPlaneArray(planes, map.planes);
        EXPECT_EQ(planes.size(), static_cast<std::size_t>(planeCount)) << c.name;
    }

    const MapData truncated = LoadText(
        "{ \"classname\" \"worldspawn\" { ( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) BRICK [ 1 0");
    ASSERT_EQ(truncated.FaceCount(), 1);
    const TexInfo& texInfo = TexInfoOf(truncated, truncated.faces.front());
    ExpectVector(texInfo.uAxis, {1, 0, 0}, 0.0f, "u axis from the last token");
    EXPECT_EQ(texInfo.uScale, 0.0f);
}

TEST(LoadMap, CollinearPointsNeverShareAPlane) {
    const std::string side = "( 0 0 0 ) ( 1 0 0 ) ( 2 0 0 ) C [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n";
    const MapData map = LoadText(World(Brush(side) + Brush(side) + Brush(BRICK_SIDE)));
    ASSERT_EQ(map.FaceCount(), 3);
    EXPECT_NE(map.faces[1].plane, map.faces[2].plane);
    EXPECT_EQ(map.planes.entries.size(), 3u);
}

TEST(FreeMapData, EmptiesTheRecordAndCanRepeat) {
    MapData map;
    ASSERT_TRUE(LoadMap(FixturePath("mapinput", "box_brush.map"), map));
    FreeMapData(map);
    EXPECT_EQ(map.FaceCount(), 0);
    EXPECT_TRUE(map.planes.Empty());
    EXPECT_TRUE(map.textures.Empty());
    EXPECT_TRUE(map.texInfos.Empty());
    EXPECT_EQ(map.textureCount, 0);
    EXPECT_EQ(map.texInfoCount, 0);
    FreeMapData(map);
    EXPECT_EQ(map.FaceCount(), 0);
}

Plane PlaneD(float d, Vector3 normal = {0, 0, 1}) {
    Plane plane;
    plane.d = d;
    plane.normal = normal;
    return plane;
}

TEST(PlaneTable, NumbersEntryThenGreaterThenSmaller) {
    {
        PlaneTable table;  // p2 greater, p3 smaller than p1
        const int32_t p1 = InsertPlane(table, PlaneD(0));
        const int32_t p2 = InsertPlane(table, PlaneD(1));
        const int32_t p3 = InsertPlane(table, PlaneD(-1));
        EXPECT_EQ(NumberEntries(table), 3);
        EXPECT_EQ(table.entries[p1].index, 0);
        EXPECT_EQ(table.entries[p2].index, 1);
        EXPECT_EQ(table.entries[p3].index, 2);
    }
    {
        PlaneTable table;  // p2 smaller, p3 greater than p1
        const int32_t p1 = InsertPlane(table, PlaneD(0));
        const int32_t p2 = InsertPlane(table, PlaneD(-1));
        const int32_t p3 = InsertPlane(table, PlaneD(1));
        EXPECT_EQ(NumberEntries(table), 3);
        EXPECT_EQ(table.entries[p1].index, 0);
        EXPECT_EQ(table.entries[p3].index, 1);
        EXPECT_EQ(table.entries[p2].index, 2);
    }
    {
        // Root 5; greater side 8 (with 9 and 7 below); smaller side 2 (with 3
        // and 1 below): pre-order 5, 8, 9, 7, 2, 3, 1.
        PlaneTable table;
        const float order[] = {5, 8, 2, 9, 7, 1, 3};
        for (float d : order) InsertPlane(table, PlaneD(d));
        EXPECT_EQ(NumberEntries(table), 7);
        std::vector<Plane> array;
        FillPlaneArray(array, table);
        std::vector<float> numbered;
        for (const Plane& plane : array) numbered.push_back(plane.d);
        EXPECT_EQ(numbered, (std::vector<float>{5, 8, 9, 7, 2, 3, 1}));
    }
    PlaneTable empty;
    EXPECT_EQ(NumberEntries(empty), 0);
}

TEST(PlaneTable, SharesOnlyExactlyEqualPlanes) {
    PlaneTable table;
    const Plane base(0.6f, 0.8f, 0.0f, 10.0f);
    const int32_t first = InsertPlane(table, base);
    EXPECT_EQ(InsertPlane(table, base), first);
    EXPECT_NE(InsertPlane(table, Reversed(base)), first);
    Plane lastBit = base;
    lastBit.normal.x = std::nextafter(lastBit.normal.x, 1.0f);
    EXPECT_NE(InsertPlane(table, lastBit), first);
    EXPECT_EQ(table.entries.size(), 3u);

    // Exact float equality: -0 and +0 are one key.
    PlaneTable zeros;
    EXPECT_EQ(InsertPlane(zeros, PlaneD(0.0f)), InsertPlane(zeros, PlaneD(-0.0f)));

    // d decides first, then normal x, y, z.
    PlaneTable order;
    InsertPlane(order, PlaneD(1, {0, 1, 0}));
    const int32_t greaterX = InsertPlane(order, PlaneD(1, {1, 0, 0}));
    const int32_t smallerD = InsertPlane(order, PlaneD(0, {1, 0, 0}));
    EXPECT_EQ(order.entries[0].firstChild, greaterX);
    EXPECT_EQ(order.entries[0].secondChild, smallerD);
}

TEST(PlaneTable, NaNCountsAsTheEntryBeingSmaller) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    PlaneTable table;
    InsertPlane(table, PlaneD(nan, {nan, nan, nan}));  // root
    // Every key, finite or not, goes to the greater side of a NaN entry, and a
    // NaN key to the greater side of every entry; NaN never matches.
    const int32_t finite = InsertPlane(table, PlaneD(0));
    const int32_t nanKey = InsertPlane(table, PlaneD(nan, {nan, nan, nan}));
    EXPECT_EQ(table.entries[0].firstChild, finite);
    EXPECT_EQ(table.entries[0].secondChild, NO_ENTRY);
    EXPECT_EQ(table.entries[finite].firstChild, nanKey);
    EXPECT_EQ(table.entries.size(), 3u);
}

TEST(TextureTable, NamesCompareAsCaseSensitiveUnsignedBytes) {
    TextureTable table;
    const int32_t brick = InsertTexture(table, "BRICK");
    const int32_t quoted = InsertTexture(table, "\"BRICK\"");
    const int32_t lower = InsertTexture(table, "brick");
    const int32_t high = InsertTexture(table, "\xC3\xA9");  // above every ASCII byte
    EXPECT_EQ(InsertTexture(table, "brick"), lower);
    EXPECT_EQ(NumberEntries(table), 4);
    EXPECT_EQ(table.entries[brick].index, 0);
    EXPECT_EQ(table.entries[lower].index, 1);
    EXPECT_EQ(table.entries[high].index, 2);
    EXPECT_EQ(table.entries[quoted].index, 3);
    EXPECT_EQ(table.entries[lower].light.red, 0);
}

TEST(TexInfoTable, RotationIsNotPartOfTheKey) {
    TexInfo a;
    a.uAxis = {1, 0, 0};
    a.vAxis = {0, 0, -1};
    a.uScale = 1;
    a.vScale = 1;
    a.rotation = 15;
    TexInfo b = a;
    b.rotation = 30;
    TexInfo c = a;
    c.vScale = 2;
    TexInfo d = a;
    d.uOffset = -1;  // offsets compare as signed integers: smaller
    TexInfoTable table;
    const int32_t first = InsertTexInfo(table, a);
    EXPECT_EQ(InsertTexInfo(table, b), first);
    EXPECT_EQ(table.entries[first].value.rotation, 15.0f);
    const int32_t scaled = InsertTexInfo(table, c);
    const int32_t offset = InsertTexInfo(table, d);
    EXPECT_EQ(table.entries[first].firstChild, scaled);
    EXPECT_EQ(table.entries[first].secondChild, offset);
}

// The loader's ordered index must build exactly the tree of the walk.
TEST(TableIndex, BuildsTheSameTreeAsTheWalk) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 random(7u);
    for (int round = 0; round < 4; ++round) {
        std::vector<Plane> keys;
        for (int i = 0; i < 3000; ++i) {
            // Few distinct values so that keys repeat and tie on leading fields.
            const float d = static_cast<float>(static_cast<int>(random() % 9) - 4);
            const Vector3 n(static_cast<float>(random() % 3), static_cast<float>(random() % 3) - 1,
                            (random() % 2) ? 0.0f : -0.0f);
            keys.push_back(PlaneD(round == 1 ? static_cast<float>(i / 3) : d, n));
        }
        if (round == 3) keys[1500] = PlaneD(nan, {nan, nan, nan});  // switches to the walk

        PlaneTable walked;
        PlaneTable indexed;
        TableIndex<PlaneKeys> index(indexed);
        for (const Plane& key : keys) {
            ASSERT_EQ(index.Insert(key), InsertPlane(walked, key)) << "round " << round;
        }
        ASSERT_EQ(indexed.entries.size(), walked.entries.size());
        for (std::size_t i = 0; i < walked.entries.size(); ++i) {
            EXPECT_TRUE(SamePlaneBits(indexed.entries[i].plane, walked.entries[i].plane));
            EXPECT_EQ(indexed.entries[i].firstChild, walked.entries[i].firstChild);
            EXPECT_EQ(indexed.entries[i].secondChild, walked.entries[i].secondChild);
        }
    }

    TexInfoTable walked;
    TexInfoTable indexed;
    TableIndex<TexInfoKeys> index(indexed);
    for (int i = 0; i < 2000; ++i) {
        TexInfo key;
        key.uAxis = {static_cast<float>(random() % 2), 0, 1};
        key.uOffset = static_cast<int32_t>(random() % 5) - 2;
        key.vOffset = static_cast<int32_t>(random() % 3);
        key.uScale = (random() % 2) ? 1.0f : 0.5f;
        key.rotation = static_cast<float>(i);
        ASSERT_EQ(index.Insert(key), InsertTexInfo(walked, key));
    }
    for (std::size_t i = 0; i < walked.entries.size(); ++i) {
        EXPECT_EQ(indexed.entries[i].firstChild, walked.entries[i].firstChild);
        EXPECT_EQ(indexed.entries[i].secondChild, walked.entries[i].secondChild);
    }
}

// Real maps: one face per side of every world brush the loader reads (side
// lines of the world entity counted in the files).
TEST(LoadMap, RealMapsGiveOneFacePerSideRead) {
    struct Case {
        const char* path;
        int32_t faces;
        bool boxes;  // every world brush is a six-sided box
        int32_t worldBrushes = -1;  // checked when given
    };
    const Case cases[] = {
        {"ericw-tools/qbsp_simple_sealed.map", 36, true},          // 6 brushes of 6 sides
        {"ericw-tools/qbsp_simple_sealed_rotated.map", 36, true},  // the same, turned
        {"ericw-tools/hl_basic.map", 36, false},
        {"ericw-tools/qbsp_many_sided_face.map", 362, false},  // one brush of 362 sides
        {"ericw-tools/qbsp_faces.map", 655, false},
        // 8 brushes of 6 sides; 6 sides carry three trailing integers,
        // which are skipped.
        {"ericw-tools/q2_detail.map", 48, false, 8},
        // Its world entity's 847-byte "wad" value is skipped like any token.
        {"hlu-assets/test_dmg_types.map", 138, false},
        // Names such as {3DROCK read whole: all 701 world brushes, 4 279
        // side lines.
        {"msrevive/islesofdread1.map", 4279, false, 701},
    };
    for (const Case& c : cases) {
        MapData map;
        MapLoadReport report;
        ASSERT_TRUE(LoadMap(std::string(VEXRA_TEST_DATA_DIR) + "/real/" + c.path, map, &report)) << c.path;
        EXPECT_EQ(map.FaceCount(), c.faces) << c.path;
        EXPECT_FALSE(report.stoppedEarly) << c.path;
        if (c.worldBrushes >= 0) {
            EXPECT_EQ(report.worldBrushes, c.worldBrushes) << c.path;
        }
        if (c.boxes) {
            for (const Face& face : map.faces) EXPECT_EQ(face.polygon.VertexCount(), 4) << c.path;
        }
    }
}

// Thin boxes side by side along x: tens of thousands of faces, and plane and
// TexInfo tables that grow as chains as long as the map. Everything stays
// inside the base squares, and all sizes are powers of two or halves so that
// every plane comes out exact.
TEST(LoadMap, LargeMapLoadsWithDeepTables) {
    constexpr int BOXES = 4000;
    // Box i spans x i .. i + 0.5, y and z -4096 .. 4096.
    std::string text = "{\n\"classname\" \"worldspawn\"\n";
    const std::string lo = "-4096";
    const std::string hi = "4096";
    for (int i = 0; i < BOXES; ++i) {
        const std::string x0 = std::to_string(i);
        const std::string x1 = x0 + ".5";
        const std::string tex = " T [ 1 0 0 " + std::to_string(i) + " ] [ 0 -1 0 0 ] 0 1 1\n";
        auto point = [](const std::string& x, const std::string& z, const std::string& y) {
            return "( " + x + " " + z + " " + y + " ) ";  // the file's order: x, height, y
        };
        text += "{\n";
        // +x, -x, +y, -y, +z, -z, each wound so that its normal points out.
        text += point(x1, lo, lo) + point(x1, lo, hi) + point(x1, hi, lo) + tex;
        text += point(x0, lo, lo) + point(x0, hi, lo) + point(x0, lo, hi) + tex;
        text += point(x0, lo, hi) + point(x0, hi, hi) + point(x1, lo, hi) + tex;
        text += point(x0, lo, lo) + point(x1, lo, lo) + point(x0, hi, lo) + tex;
        text += point(x0, hi, lo) + point(x1, hi, lo) + point(x0, hi, hi) + tex;
        text += point(x0, lo, lo) + point(x0, lo, hi) + point(x1, lo, lo) + tex;
        text += "}\n";
    }
    text += "}\n";

    MapData map;
    ASSERT_TRUE(LoadMap(WriteScratchFile("large.map", text), map));
    ASSERT_EQ(map.FaceCount(), 6 * BOXES);
    for (const Face& face : map.faces) ASSERT_EQ(face.polygon.VertexCount(), 4);

    // Planes (d first): +x_i has d -(i + 0.5), -x_i d i, the shared +y, -y,
    // +z, -z sides d -4096. The root is +x_0. Every -x_i is greater than all
    // before it: a chain of first children under the root. The shared sides
    // are smaller than the root; +y comes first. +x_1 is greater than +y and
    // becomes its first child, and each later +x_i, smaller than the one
    // before, extends a chain of second children below +x_1.
    // -y is +y's second child (normal y -1 < 1), +z is -y's first child and
    // -z is +z's second child. Pre-order with B boxes: +x_0 0, -x_i 1 + i,
    // +y B + 1, +x_i B + 1 + i, -y 2B + 1, +z 2B + 2, -z 2B + 3.
    ASSERT_EQ(NumberEntries(map.planes), 2 * BOXES + 4);
    // Faces are listed from the last side read: box b's side s is face
    // 6 * (BOXES - 1 - b) + (5 - s).
    enum { PLUS_X, MINUS_X, PLUS_Y, MINUS_Y, PLUS_Z, MINUS_Z };
    auto planeIndex = [&](int box, int side) {
        const Face& face = map.faces[static_cast<std::size_t>(6 * (BOXES - 1 - box) + (5 - side))];
        return map.planes.entries[static_cast<std::size_t>(face.plane)].index;
    };
    EXPECT_EQ(planeIndex(0, PLUS_X), 0);
    for (int box : {0, 1, 2, 1234, BOXES - 1}) {
        EXPECT_EQ(planeIndex(box, MINUS_X), 1 + box);
        if (box > 0) {
            EXPECT_EQ(planeIndex(box, PLUS_X), BOXES + 1 + box);
        }
        EXPECT_EQ(planeIndex(box, PLUS_Y), BOXES + 1);
        EXPECT_EQ(planeIndex(box, MINUS_Y), 2 * BOXES + 1);
        EXPECT_EQ(planeIndex(box, PLUS_Z), 2 * BOXES + 2);
        EXPECT_EQ(planeIndex(box, MINUS_Z), 2 * BOXES + 3);
    }
    std::vector<Plane> planes;
    FillPlaneArray(planes, map.planes);
    EXPECT_EQ(planes[static_cast<std::size_t>(BOXES + 1 + 7)].d, -7.5f);
    EXPECT_EQ(planes[static_cast<std::size_t>(BOXES + 1 + 7)].normal.x, 1.0f);
    EXPECT_EQ(planes[static_cast<std::size_t>(2 * BOXES + 3)].normal.z, -1.0f);

    // TexInfos differ only in the rising u offset: a chain of greater keys,
    // numbered in the order met.
    EXPECT_EQ(map.texInfoCount, BOXES);
    EXPECT_EQ(map.textureCount, 1);
    EXPECT_EQ(map.faces.front().polygon.texInfoIndex, BOXES - 1);
    EXPECT_EQ(map.faces.back().polygon.texInfoIndex, 0);
}

}  // namespace
}  // namespace vexra

// Light entities: each kind lights the room where its formula says, stays
// out of what it cannot see, and the options around them leave the
// default output alone when they are off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/compile_job.h"
#include "bsp/portals.h"
#include "bsp/visible_sets.h"
#include "mapinput/face_subdivision.h"
#include "mapinput/map_entities.h"
#include "radiosity/entity_lights.h"
#include "radiosity/lighting.h"
#include "tests/radiosity/radiosity_test_util.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"

namespace vexra::test {
namespace {

const std::string ROOM = FixturePath("radiosity", "room_with_wall_and_sky_window.map");

// Map file coordinates (z up) to the loader's frame.
Vector3 FromMap(float x, float y, float z) { return Vector3(x, z, y); }

// The room of the fixture with the given entities added, taken through the
// stages up to the entity lights (no light table, no bounce), so that every
// patch holds exactly what the lights gave it.
struct LitRoom {
    MapData map;
    std::unique_ptr<BspNode> root;
    EntityLightingReport report;

    explicit LitRoom(const std::string& entities, int threads = 1) {
        TemporaryMap file(ReadText(ROOM) + entities, "room.map");
        EXPECT_TRUE(LoadMap(file.path, map));
        std::unique_ptr<PortalArray> portals;
        CompileLog noLog({});
        const bool built = RunTreeStages(map, FromMap(64, 192, 32), portals, root, noLog);
        EXPECT_TRUE(built);
        if (!built) return;
        BuildVisibleSets(root.get());
        FreePortals(portals);
        BuildLightMaps(root.get(), LightTable{});
        const EntityLightSet lights = ReadEntityLights(ReadMapEntities(file.path));
        EXPECT_TRUE(lights.problems.empty());
        report = EntityLighting(root.get(), lights, map.textures, threads);
    }
    ~LitRoom() {
        FreeMapData(map);
        DestroyTree(root);
    }

    // The patch of a face with this normal whose centre lies nearest to the
    // point (map file coordinates), among faces that hold the point.
    const Patch* PatchAt(float x, float y, float z, Vector3 normal) const {
        const Vector3 point = FromMap(x, y, z);
        const Patch* best = nullptr;
        float bestDistance = INFINITY;
        WalkInOrder(root.get(), [&](BspNode& node) {
            for (size_t i = 0; i < node.lightMaps.size(); ++i) {
                const LightMap& map = node.lightMaps[i];
                if (map.patches.empty() || Dot(map.normal, normal) < 0.99f) continue;
                if (std::fabs(Distance(Plane::FromPointNormal(map.patches[0].position, map.normal), point)) > 0.5f)
                    continue;
                if (!Holds(node.faces[i], point)) continue;
                for (const Patch& patch : map.patches) {
                    const float distance = Length(Subtract(patch.position, point));
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        best = &patch;
                    }
                }
            }
        });
        return best;
    }

    // The brightest patch (by red) of every light map.
    const Patch* Brightest() const {
        const Patch* best = nullptr;
        WalkInOrder(root.get(), [&](BspNode& node) {
            for (const LightMap& map : node.lightMaps)
                for (const Patch& patch : map.patches)
                    if (!best || patch.light.red > best->light.red) best = &patch;
        });
        return best;
    }

    // Whether the convex face holds the point (on its plane).
    static bool Holds(const Polygon& face, Vector3 point) {
        const Vector3 n = Plane::FromPoints(face.vertices[0], face.vertices[1], face.vertices[2]).normal;
        const size_t count = face.vertices.size();
        for (size_t i = 0; i < count; ++i) {
            const Vector3 edge = Subtract(face.vertices[(i + 1) % count], face.vertices[i]);
            if (Dot(Cross(edge, Subtract(point, face.vertices[i])), n) < -0.01f) return false;
        }
        return true;
    }
};

const Vector3 UP = FromMap(0, 0, 1);

float MapDistance(const Patch& patch, float x, float y, float z) {
    return Length(Subtract(patch.position, FromMap(x, y, z)));
}

// The one light of a room, its brightest patch, and where the formula puts
// it: straight below the light on the floor, with the value the formula
// gives at that patch's centre.
struct PointCase {
    const char* name;
    std::string entity;
    Vector3 light;  // map file coordinates
    double (*formula)(double d, double cosine);
    int channel;    // the channel checked: 0 red, 1 green, 2 blue
};

TEST(EntityLights, EachConventionPutsItsBrightestTexelBelowTheLightWithTheFormulasValue) {
    const std::vector<PointCase> cases = {
        // Q: "light" 200, linear, half the brightness follows the angle,
        // at half the scale of H.
        {"light N", "{\n\"classname\" \"light\"\n\"light\" \"200\"\n\"origin\" \"128 64 64\"\n}\n", {128, 64, 64},
         [](double d, double cosine) { return 0.5 * (200.0 - d) * (0.5 + 0.5 * cosine); }, 0},
        // H: "_light" 255 128 64 50, inverse square from 128 units, times cos;
        // green is 128 / 255 of it.
        {"_light R G B brightness",
         "{\n\"classname\" \"light\"\n\"_light\" \"255 128 64 50\"\n\"origin\" \"400 64 64\"\n}\n",
         {400, 64, 64}, [](double d, double cosine) { return 50.0 * 16384.0 / (d * d) * cosine * 128.0 / 255.0; },
         1},
    };
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.name);
        LitRoom room(c.entity);
        ASSERT_EQ(room.report.shot, 1);
        const Patch* brightest = room.Brightest();
        ASSERT_NE(brightest, nullptr);
        // On the floor, within one patch of the point below the light.
        EXPECT_NEAR(brightest->position.y, 0.0f, 0.01f);
        EXPECT_LT(MapDistance(*brightest, c.light.x, c.light.y, 0), 24.0f);
        const Vector3 l = FromMap(c.light.x, c.light.y, c.light.z);
        const double d = Length(Subtract(l, brightest->position));
        const double cosine = Dot(UP, Subtract(l, brightest->position)) / d;
        const int32_t channels[3] = {brightest->light.red, brightest->light.green, brightest->light.blue};
        EXPECT_NEAR(channels[c.channel], c.formula(d, cosine), 1.0);
    }
}

TEST(EntityLights, SpotLightsOnlyItsConeAndNoLightPassesTheWall) {
    // Straight down from 192 units: the cone of 20 degrees ends about 70
    // units from the axis on the floor.
    LitRoom room(
        "{\n\"classname\" \"light_spot\"\n\"_light\" \"255 255 255 400\"\n\"pitch\" \"-90\"\n\"_cone\" \"10\"\n"
        "\"_cone2\" \"20\"\n\"origin\" \"128 128 192\"\n}\n");
    const Patch* below = room.PatchAt(128, 128, 0, UP);
    const Patch* outside = room.PatchAt(32, 32, 0, UP);
    const Patch* behindWall = room.PatchAt(400, 64, 0, UP);
    ASSERT_TRUE(below && outside && behindWall);
    EXPECT_GT(below->light.red, 100);
    EXPECT_EQ(outside->light.red, 0);  // in the room, in plain sight, outside the cone
    EXPECT_EQ(behindWall->light.red, 0);

    // A point light by the same wall: the floor behind it stays dark, the
    // floor on its side is lit.
    LitRoom pointLight("{\n\"classname\" \"light\"\n\"light\" \"300\"\n\"origin\" \"240 64 32\"\n}\n");
    const Patch* near = pointLight.PatchAt(200, 64, 0, UP);
    const Patch* beyond = pointLight.PatchAt(300, 64, 0, UP);
    ASSERT_TRUE(near && beyond);
    EXPECT_GT(near->light.red, 50);
    EXPECT_EQ(beyond->light.red, 0);
}

TEST(EntityLights, TheSunLightsWhatSeesTheSkyWindowAndNothingElse) {
    // Straight down, brightness 150: the floor under the window gets 150 *
    // cos 0; the floor beside it sees the ceiling, the east floor the wall
    // and the ceiling.
    LitRoom room("{\n\"classname\" \"light_environment\"\n\"_light\" \"255 255 255 150\"\n\"pitch\" \"-90\"\n}\n");
    EXPECT_GT(room.report.skyFaces, 0);
    const Patch* underWindow = room.PatchAt(128, 128, 0, UP);
    const Patch* beside = room.PatchAt(32, 128, 0, UP);
    const Patch* east = room.PatchAt(400, 128, 0, UP);
    ASSERT_TRUE(underWindow && beside && east);
    EXPECT_EQ(underWindow->light.red, 150);
    EXPECT_EQ(beside->light.red, 0);
    EXPECT_EQ(east->light.red, 0);
    // A slanted sun lands east of the window: 256 units down at 45 degrees.
    LitRoom slanted(
        "{\n\"classname\" \"light_environment\"\n\"_light\" \"255 255 255 150\"\n\"pitch\" \"-45\"\n"
        "\"angles\" \"0 0 0\"\n}\n");
    const Patch* landing = slanted.PatchAt(128 + 256, 128, 0, UP);
    const Patch* straightBelow = slanted.PatchAt(128, 128, 0, UP);
    ASSERT_TRUE(landing && straightBelow);
    EXPECT_EQ(landing->light.red, 0);  // behind the dividing wall
    EXPECT_EQ(straightBelow->light.red, 0);
    const Patch* onTheWall = slanted.PatchAt(256, 128, 128, FromMap(-1, 0, 0));
    ASSERT_NE(onTheWall, nullptr);
    EXPECT_EQ(onTheWall->light.red, static_cast<int32_t>(150.0 * std::cos(45.0 * 3.14159265358979323846 / 180.0)));
}

TEST(EntityLights, LightsInSolidAreReportedAndLeftOut) {
    LitRoom room(
        "{\n\"classname\" \"light\"\n\"light\" \"300\"\n\"origin\" \"264 64 64\"\n}\n"  // in the wall
        "{\n\"classname\" \"light\"\n\"light\" \"300\"\n\"origin\" \"64 64 64\"\n}\n");
    EXPECT_EQ(room.report.shot, 1);
    ASSERT_EQ(room.report.outside, 1);
    EXPECT_TRUE(Equals(room.report.outsidePositions.at(0), FromMap(264, 64, 64)));
}

TEST(EntityLights, KeysOfBothConventionsAreRead) {
    TemporaryMap file(
        "{\n\"classname\" \"worldspawn\"\n\"_minlight\" \"12\"\n}\n"
        "{\n\"classname\" \"light\"\n\"light\" \"150\"\n\"_color\" \"255 128 0\"\n\"wait\" \"2\"\n\"delay\" \"2\"\n"
        "\"origin\" \"1 2 3\"\n}\n"
        "{\n\"classname\" \"light\"\n\"light\" \"150\"\n\"_falloff\" \"400\"\n\"origin\" \"0 0 0\"\n}\n"
        "{\n\"classname\" \"light\"\n\"_light\" \"255 255 255 90\"\n\"_falloff\" \"1\"\n\"_fade\" \"3\"\n"
        "\"origin\" \"0 0 0\"\n}\n"
        "{\n\"classname\" \"light\"\n\"light\" \"300\"\n\"target\" \"spot\"\n\"angle\" \"60\"\n"
        "\"origin\" \"0 0 100\"\n}\n"
        "{\n\"classname\" \"info_null\"\n\"targetname\" \"spot\"\n\"origin\" \"0 0 0\"\n}\n"
        "{\n\"classname\" \"light\"\n\"light\" \"300\"\n\"spawnflags\" \"1\"\n\"targetname\" \"switch\"\n"
        "\"origin\" \"0 0 0\"\n}\n"
        "{\n\"classname\" \"info_texlights\"\n\"LAMP\" \"255 200 100 40\"\n\"origin\" \"0 0 0\"\n}\n",
        "keys.map");
    const EntityLightSet set = ReadEntityLights(ReadMapEntities(file.path));
    EXPECT_TRUE(set.problems.empty());
    EXPECT_EQ(set.minimumLight, 12.0);
    EXPECT_EQ(set.startDark, 1);
    ASSERT_EQ(set.points.size(), 4u);
    EXPECT_EQ(set.points[0].falloff, LightFalloff::InverseSquare);
    EXPECT_EQ(set.points[0].scale, 2.0);
    EXPECT_NEAR(set.points[0].colour[1], 128.0 / 255.0, 1e-12);
    EXPECT_TRUE(Equals(set.points[0].position, FromMap(1, 2, 3)));
    EXPECT_EQ(set.points[1].falloff, LightFalloff::LinearToDistance);
    EXPECT_EQ(set.points[1].falloffDistance, 400.0);
    EXPECT_EQ(set.points[2].falloff, LightFalloff::Inverse);
    EXPECT_EQ(set.points[2].scale, 3.0);
    EXPECT_EQ(set.points[2].angleScale, 1.0);
    ASSERT_TRUE(set.points[3].spot);
    EXPECT_TRUE(Equals(set.points[3].direction, FromMap(0, 0, -1)));
    EXPECT_NEAR(set.points[3].cosOuter, std::cos(30.0 * 3.14159265358979323846 / 180.0), 1e-12);
    ASSERT_EQ(set.textureLights.size(), 1u);
    EXPECT_EQ(set.textureLights[0].name, "LAMP");
    EXPECT_EQ(set.textureLights[0].light.intensity, 40);
    const LightCounts counts = CountEntityLights(ReadMapEntities(file.path));
    EXPECT_EQ(DescribeLightCounts(counts),
              "3 point lights, 1 spotlight, 1 texture light (1 light starts dark and is left out)");
}

TEST(FaceSubdivision, LongFacesAreCutIntoEqualStripsAlongTheirTextureAxes) {
    // One box of 512 x 64 x 32 units whose faces' texture axes run along
    // the box's edges.
    const std::string box =
        "{\n\"classname\" \"worldspawn\"\n{\n"
        "( 0 0 0 ) ( 0 64 0 ) ( 0 0 32 ) T [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
        "( 512 0 0 ) ( 512 0 32 ) ( 512 64 0 ) T [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
        "( 0 0 0 ) ( 0 0 32 ) ( 512 0 0 ) T [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
        "( 0 64 0 ) ( 512 64 0 ) ( 0 64 32 ) T [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
        "( 0 0 0 ) ( 512 0 0 ) ( 0 64 0 ) T [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
        "( 0 0 32 ) ( 0 64 32 ) ( 512 0 32 ) T [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n}\n}\n";
    TemporaryMap file(box, "box.map");
    struct Case {
        float size;
        int faces;
    };
    // 2 ends of 64 x 32, 2 sides of 512 x 32, top and bottom of 512 x 64.
    const Case cases[] = {
        {0, 6},     // off
        {512, 6},   // nothing longer
        {128, 18},  // 2 + 4 x 4 strips of 128
        {100, 26},  // 512 / 100: 6 strips of 85.3
        {50, 70},   // ends 2 x 1 pieces, sides 11 x 1, top and bottom 11 x 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        MapData map;
        ASSERT_TRUE(LoadMap(file.path, map));
        std::vector<Polygon> pieces;
        for (const Face& face : map.faces)
            SubdividePolygon(face.polygon, map.texInfos.entries.at(static_cast<size_t>(face.texInfo)).value, c.size,
                             pieces);
        EXPECT_EQ(static_cast<int>(pieces.size()), c.faces);
        // Each piece is at most size long along both axes, and the pieces
        // cover the faces' area.
        double area = 0;
        for (const Polygon& piece : pieces) {
            const auto& v = piece.vertices;
            for (const Vector3 axis : {FromMap(1, 0, 0), FromMap(0, 1, 0), FromMap(0, 0, 1)}) {
                float low = INFINITY, high = -INFINITY;
                for (const Vector3& p : v) {
                    low = std::min(low, Dot(p, axis));
                    high = std::max(high, Dot(p, axis));
                }
                if (c.size > 0) {
                    EXPECT_LE(high - low, c.size + 0.02f);
                }
            }
            for (size_t i = 1; i + 1 < v.size(); ++i)
                area += Length(Cross(Subtract(v[i], v[0]), Subtract(v[i + 1], v[0]))) / 2.0;
        }
        EXPECT_NEAR(area, 2 * (512.0 * 64 + 512.0 * 32 + 64.0 * 32), 0.5);
        FreeMapData(map);
    }
}

// Whole compiles of the sample level.
struct CompiledBytes {
    CompileOutcome outcome = CompileOutcome::Aborted;
    std::vector<std::string> stages;
    std::vector<uint8_t> bytes;
};

CompiledBytes Compile(const std::string& map, const std::string& rad, const LightingSettings& lighting,
                      const ScratchFolder& folder, const std::string& name) {
    CompiledBytes result;
    RecordingSink sink((folder / name).string());
    sink.input = map;
    sink.rad = rad;
    CompileSettings settings;
    settings.lighting = lighting;
    result.outcome = RunCompileJob(sink, settings);
    result.stages = sink.stages;
    result.bytes = ReadFileBytes(folder / name);
    return result;
}

const std::string SAMPLE_MAP = std::string(VEXRA_SOURCE_DIR) + "/examples/three_rooms.map";
const std::string SAMPLE_RAD = std::string(VEXRA_SOURCE_DIR) + "/examples/three_rooms.rad";

TEST(LightingOptions, ScaleOneAndNoSubdivisionGiveTheDefaultBytes) {
    ScratchFolder folder;
    const CompiledBytes plain = Compile(SAMPLE_MAP, SAMPLE_RAD, {}, folder, "plain.vxm");
    ASSERT_EQ(plain.outcome, CompileOutcome::Finished);
    LightingSettings explicitOnes;
    explicitOnes.lightScale = 1.0;
    explicitOnes.subdivide = 0.0f;
    EXPECT_EQ(Compile(SAMPLE_MAP, SAMPLE_RAD, explicitOnes, folder, "ones.vxm").bytes, plain.bytes);
    // The sample's light entity stays dark without --entity-lights, and one
    // line says how to light it.
    EXPECT_NE(std::find(plain.stages.begin(), plain.stages.end(),
                        "Warning: the map has 1 point light; it lights the level only with --entity-lights "
                        "(as --as-designed does)."),
              plain.stages.end());
    // A scale that changes the table changes the light maps.
    LightingSettings doubled;
    doubled.lightScale = 2.0;
    EXPECT_NE(Compile(SAMPLE_MAP, SAMPLE_RAD, doubled, folder, "doubled.vxm").bytes, plain.bytes);
}

TEST(LightingOptions, InfoTexlightsEqualTheSameRecordsInATableFileWhichWinsOverThem) {
    ScratchFolder folder;
    const std::string table = ReadText(SAMPLE_RAD);
    // The table's records as an info_texlights entity: "NAME" "R G B I".
    std::string records;
    std::string different;
    for (const std::string& line : Lines(table)) {
        const std::string text = line.substr(0, line.find("//"));
        std::vector<std::string> words;
        size_t at = 0;
        while ((at = text.find_first_not_of(" \t\r", at)) != std::string::npos) {
            const size_t end = text.find_first_of(" \t\r", at);
            words.push_back(text.substr(at, end - at));
            at = end;
        }
        if (words.size() != 5) continue;
        records += "\"" + words[0] + "\" \"" + words[1] + " " + words[2] + " " + words[3] + " " + words[4] + "\"\n";
        different += "\"" + words[0] + "\" \"10 20 30 1\"\n";
    }
    ASSERT_FALSE(records.empty());
    const std::string map = ReadText(SAMPLE_MAP);
    const std::string inMap = (folder / "in_map.map").string();
    WriteText(inMap, map + "{\n\"classname\" \"info_texlights\"\n" + records + "}\n");
    const std::string overridden = (folder / "overridden.map").string();
    WriteText(overridden, map + "{\n\"classname\" \"info_texlights\"\n" + different + "}\n");

    LightingSettings lighting;
    lighting.entityLights = true;
    const CompiledBytes fromFile = Compile(SAMPLE_MAP, SAMPLE_RAD, lighting, folder, "file.vxm");
    ASSERT_EQ(fromFile.outcome, CompileOutcome::Finished);
    EXPECT_EQ(Compile(inMap, "", lighting, folder, "map.vxm").bytes, fromFile.bytes);
    EXPECT_EQ(Compile(overridden, SAMPLE_RAD, lighting, folder, "both.vxm").bytes, fromFile.bytes);
    EXPECT_NE(Compile(overridden, "", lighting, folder, "map_only.vxm").bytes, fromFile.bytes);
}

TEST(LightingOptions, EntityLightsGiveTheSameBytesForOneTwoAndThreeThreads) {
    ScratchFolder folder;
    const std::string map = (folder / "lit_room.map").string();
    WriteText(map, ReadText(ROOM) +
                       "{\n\"classname\" \"light\"\n\"light\" \"250\"\n\"origin\" \"64 64 64\"\n}\n"
                       "{\n\"classname\" \"light_spot\"\n\"_light\" \"100 255 100 300\"\n\"pitch\" \"-30\"\n"
                       "\"angles\" \"0 45 0\"\n\"origin\" \"32 32 200\"\n}\n"
                       "{\n\"classname\" \"light_environment\"\n\"_light\" \"255 255 200 120\"\n"
                       "\"pitch\" \"-70\"\n}\n");
    std::vector<std::vector<uint8_t>> outputs;
    for (const int threads : {1, 2, 3}) {
        RecordingSink sink((folder / ("t" + std::to_string(threads) + ".vxm")).string());
        sink.input = map;
        CompileSettings settings;
        settings.threads = threads;
        settings.start = FromMap(64, 192, 32);
        settings.lighting.entityLights = true;
        settings.lighting.subdivide = 128;
        ASSERT_EQ(RunCompileJob(sink, settings), CompileOutcome::Finished);
        // The pieces come after the flood: the room stays sealed.
        for (const std::string& line : sink.stages) EXPECT_NE(line.rfind("Leak:", 0), 0u) << line;
        outputs.push_back(ReadFileBytes(folder / ("t" + std::to_string(threads) + ".vxm")));
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);
}

}  // namespace
}  // namespace vexra::test

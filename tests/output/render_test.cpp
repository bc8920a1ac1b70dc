// The software renderer: light maps laid on their faces through the frame
// the vertices give, depth and facing, the default camera, the atlas, PNG
// files, and a compiled lit room seen from above.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "app/cli/render_command.h"
#include "app/compile_job.h"
#include "output/png_writer.h"
#include "output/renderer.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"

namespace vexra::test {
namespace {

const std::string OUTPUT_FIXTURES = std::string(VEXRA_SOURCE_DIR) + "/tests/output/fixtures/";

using TexelColour = std::function<std::array<uint8_t, 3>(int u, int v)>;

// A compiled map built record by record: faces with their vertices in the
// given order and light maps from a texel function. Only what the renderer
// reads is filled.
struct MapBuilder {
    CompiledMap map;

    MapBuilder() {
        map.textures = {"WALL"};
        TexInfo tex;
        tex.uAxis = Vector3(1, 0, 0);
        tex.vAxis = Vector3(0, -1, 0);
        tex.uScale = 1;
        tex.vScale = 1;
        map.texInfos = {tex};
    }

    void AddFace(const std::vector<Vector3>& corners, const TexelColour& colour) {
        CompiledFace face;
        for (const Vector3& corner : corners) {
            face.vertexIndices.push_back(static_cast<int32_t>(map.vertices.size()));
            map.vertices.push_back(corner);
        }
        map.faces.push_back(face);
        for (int v = 0; v < 16; ++v)
            for (int u = 0; u < 16; ++u) {
                const std::array<uint8_t, 3> texel = colour(u, v);
                map.lightMaps.insert(map.lightMaps.end(), texel.begin(), texel.end());
            }
    }
};

// The face of the lighting stage's worked example: U runs along +x with
// 2-unit cells, V along +y with 1-unit cells, the corner at the origin; its
// normal is -z, so it faces a camera on the -z side.
const std::vector<Vector3> WORKED_FACE = {{32, 0, 0}, {0, 0, 0}, {0, 16, 0}, {32, 16, 0}};

std::array<uint8_t, 3> Gradient(int u, int v) {
    return {static_cast<uint8_t>(u * 16), static_cast<uint8_t>(v * 16), 77};
}

// 16 units in front of the face's centre, 90 degrees wide, 32 x 16 pixels:
// pixel column x sees the face at x + 0.5 and row y at height 15.5 - y.
RenderSettings FacingWorkedFace(Shading shading, bool nearest) {
    RenderSettings settings;
    settings.width = 32;
    settings.height = 16;
    settings.camera.position = Vector3(16, 8, -16);
    settings.camera.lookAt = Vector3(16, 8, 0);
    settings.camera.fieldOfView = 90;
    settings.shading = shading;
    settings.nearestTexels = nearest;
    return settings;
}

std::array<uint8_t, 3> Pixel(const RgbImage& image, int x, int y) {
    const uint8_t* p = image.At(x, y);
    return {p[0], p[1], p[2]};
}

bool IsBackground(const RgbImage& image, int x, int y) {
    return Pixel(image, x, y) == std::array<uint8_t, 3>{RENDER_BACKGROUND[0], RENDER_BACKGROUND[1],
                                                        RENDER_BACKGROUND[2]};
}

TEST(Renderer, EachPixelShowsTheTexelOfThePatchItSees) {
    MapBuilder builder;
    builder.AddFace(WORKED_FACE, Gradient);
    const RgbImage image = RenderCompiledMap(builder.map, FacingWorkedFace(Shading::LightMapsOnly, true));
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 16);
    // Column x at x + 0.5 lies in U cell x / 2; row y at 15.5 - y in V cell
    // 15 - y. So +x is to the right and +y up: the picture is not mirrored.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(Pixel(image, x, y), Gradient(x / 2, 15 - y)) << x << ", " << y;
}

TEST(Renderer, BlendedTexelsMeetAtTexelCentres) {
    MapBuilder builder;
    builder.AddFace(WORKED_FACE, Gradient);
    const RgbImage image = RenderCompiledMap(builder.map, FacingWorkedFace(Shading::LightMapsOnly, false));
    // Red along U: column x sees cell coordinate (x + 0.5) / 2, texel
    // centres are at u + 0.5, red is 16 u; edges keep the edge texel.
    const struct {
        int x;
        uint8_t red;
    } cases[] = {{0, 0}, {1, 4}, {2, 12}, {3, 20}, {30, 236}, {31, 240}};
    for (const auto& c : cases) EXPECT_EQ(Pixel(image, c.x, 5)[0], c.red) << c.x;
    // Rows see V cell coordinates 15.5 - y: exactly texel centres.
    for (int y = 0; y < 16; ++y) EXPECT_EQ(Pixel(image, 8, y)[1], (15 - y) * 16) << y;
}

TEST(Renderer, LitSurfaceIsBrightOnlyWhereItsLightMapIsAndUnlitIgnoresIt) {
    MapBuilder builder;
    builder.AddFace(WORKED_FACE, [](int u, int) -> std::array<uint8_t, 3> {
        return u < 8 ? std::array<uint8_t, 3>{200, 200, 200} : std::array<uint8_t, 3>{0, 0, 0};
    });
    const RgbImage lit = RenderCompiledMap(builder.map, FacingWorkedFace(Shading::Lit, true));
    const RgbImage unlit = RenderCompiledMap(builder.map, FacingWorkedFace(Shading::Unlit, true));
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 32; ++x) {
            const std::array<uint8_t, 3> p = Pixel(lit, x, y);
            if (x < 16) {
                EXPECT_GT(p[0] + p[1] + p[2], 300) << x << ", " << y;
            } else {
                EXPECT_EQ(p, (std::array<uint8_t, 3>{0, 0, 0})) << x << ", " << y;
            }
            const std::array<uint8_t, 3> q = Pixel(unlit, x, y);
            EXPECT_GT(q[0] + q[1] + q[2], 300) << x << ", " << y;
        }
    }
}

TEST(Renderer, NearerFaceWinsInEitherOrderAndBackFacesAreNotDrawn) {
    // A red face on the worked face's plane and a green one 8 units nearer
    // the camera, both facing it; the green one covers the whole view.
    std::vector<Vector3> nearer = WORKED_FACE;
    for (Vector3& corner : nearer) corner.z = -8;
    for (const bool nearerFirst : {false, true}) {
        MapBuilder builder;
        const auto red = [](int, int) { return std::array<uint8_t, 3>{255, 0, 0}; };
        const auto green = [](int, int) { return std::array<uint8_t, 3>{0, 255, 0}; };
        if (nearerFirst) builder.AddFace(nearer, green);
        builder.AddFace(WORKED_FACE, red);
        if (!nearerFirst) builder.AddFace(nearer, green);
        RenderSettings settings = FacingWorkedFace(Shading::LightMapsOnly, true);
        settings.camera.fieldOfView = 40;  // within the nearer face
        const RgbImage image = RenderCompiledMap(builder.map, settings);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x)
                ASSERT_EQ(Pixel(image, x, y), (std::array<uint8_t, 3>{0, 255, 0})) << nearerFirst;
    }

    // From the +z side the face turns its back: nothing is drawn.
    MapBuilder builder;
    builder.AddFace(WORKED_FACE, Gradient);
    RenderSettings behind = FacingWorkedFace(Shading::LightMapsOnly, true);
    behind.camera.position = Vector3(16, 8, 16);
    const RgbImage image = RenderCompiledMap(builder.map, behind);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_TRUE(IsBackground(image, x, y));
}

// A closed corridor, inside x 0..512, y 0..64, z -32..32.
CompiledMap Corridor() {
    MapBuilder builder;
    const auto black = [](int, int) { return std::array<uint8_t, 3>{0, 0, 0}; };
    const float x0 = 0, x1 = 512, y0 = 0, y1 = 64, z0 = -32, z1 = 32;
    builder.AddFace({{x0, y0, z0}, {x0, y1, z0}, {x0, y1, z1}, {x0, y0, z1}}, black);
    builder.AddFace({{x1, y0, z0}, {x1, y0, z1}, {x1, y1, z1}, {x1, y1, z0}}, black);
    builder.AddFace({{x0, y0, z0}, {x0, y0, z1}, {x1, y0, z1}, {x1, y0, z0}}, black);
    builder.AddFace({{x0, y1, z0}, {x1, y1, z0}, {x1, y1, z1}, {x0, y1, z1}}, black);
    builder.AddFace({{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0}}, black);
    builder.AddFace({{x0, y0, z1}, {x0, y1, z1}, {x1, y1, z1}, {x1, y0, z1}}, black);
    return builder.map;
}

TEST(Renderer, DefaultCameraLooksDownTheLongestOpenDirection) {
    const CompiledMap corridor = Corridor();
    const Vector3 from(64, 32, 0);
    // 448 units to the far end; 64 back; every slanted probe meets a side
    // wall within 32 / sin(22.5 degrees) = 83.6.
    const std::optional<float> ahead = FreeDistance(corridor, from, Vector3(1, 0, 0));
    ASSERT_TRUE(ahead);
    EXPECT_NEAR(*ahead, 448.0f, 1e-3f);
    EXPECT_NEAR(*FreeDistance(corridor, from, Vector3(-2, 0, 0)), 64.0f, 1e-3f);
    const std::optional<Vector3> direction = LongestOpenDirection(corridor, from);
    ASSERT_TRUE(direction);
    EXPECT_NEAR(direction->x, 1.0f, 1e-6f);
    EXPECT_NEAR(direction->z, 0.0f, 1e-6f);
    const Camera camera = DefaultCamera(corridor, from);
    EXPECT_TRUE(Equals(camera.position, from));
    EXPECT_GT(camera.lookAt.x, from.x);
    EXPECT_FLOAT_EQ(camera.lookAt.y, from.y);

    // High above it no level probe meets anything: look at the middle.
    const Vector3 above(64, 1000, 0);
    EXPECT_FALSE(LongestOpenDirection(corridor, above));
    EXPECT_TRUE(Equals(DefaultCamera(corridor, above).lookAt, Vector3(256, 32, 0)));
}

TEST(Renderer, AtlasHasEveryLightMapInFaceOrder) {
    MapBuilder builder;
    for (uint8_t f = 0; f < 3; ++f)
        builder.AddFace(WORKED_FACE, [f](int u, int v) {
            return std::array<uint8_t, 3>{f, static_cast<uint8_t>(u), static_cast<uint8_t>(v)};
        });
    const RgbImage atlas = RenderLightMapAtlas(builder.map);
    // Two tiles a row, two rows; 32-pixel tiles with 2 pixels around each.
    ASSERT_EQ(atlas.width, 2 * 34 + 2);
    ASSERT_EQ(atlas.height, 2 * 34 + 2);
    EXPECT_EQ(Pixel(atlas, 2, 2), (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(Pixel(atlas, 2 + 34 + 2 * 5 + 1, 2 + 2 * 9), (std::array<uint8_t, 3>{1, 5, 9}));
    EXPECT_EQ(Pixel(atlas, 2 + 2 * 15 + 1, 2 + 34 + 2 * 15 + 1), (std::array<uint8_t, 3>{2, 15, 15}));
    EXPECT_TRUE(IsBackground(atlas, 1, 1));
    EXPECT_TRUE(IsBackground(atlas, 2 + 34 + 5, 2 + 34 + 5));  // no fourth face
    EXPECT_EQ(RenderLightMapAtlas(CompiledMap()).width, 0);
}

TEST(PngFile, RoundTripsAndFailsOnAFolder) {
    ScratchFolder folder;
    RgbImage image(3, 2);
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 13);
    std::string error;
    ASSERT_TRUE(WritePng(folder / "a.png", image, error)) << error;
    RgbImage back;
    ASSERT_TRUE(ReadPng(folder / "a.png", back, error)) << error;
    EXPECT_EQ(back.width, 3);
    EXPECT_EQ(back.height, 2);
    EXPECT_EQ(back.pixels, image.pixels);

    EXPECT_FALSE(WritePng(folder.Path().string(), image, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(WritePng(folder / "empty.png", RgbImage(), error));
    EXPECT_FALSE(ReadPng(folder / "missing.png", back, error));
}

// A room whose light panel hangs over its north-east quarter, compiled as
// a run compiles it.
CompiledMap CompileLitRoom(const ScratchFolder& folder) {
    RecordingSink sink(folder / "room.vxm");
    sink.input = OUTPUT_FIXTURES + "room_light_north_east.map";
    sink.rad = OUTPUT_FIXTURES + "room_light_north_east.rad";
    EXPECT_EQ(RunCompileJob(sink), CompileOutcome::Finished);
    return ReadValidMap(sink.output);
}

double MeanBrightness(const RgbImage& image, int x0, int y0, int x1, int y1) {
    double sum = 0.0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += image.At(x, y)[0] + image.At(x, y)[1] + image.At(x, y)[2];
    return sum / ((x1 - x0) * (y1 - y0) * 3.0);
}

TEST(Renderer, CompiledRoomSeenFromAboveIsBrightestUnderItsLightAndTheSameEveryRun) {
    ScratchFolder folder;
    const CompiledMap map = CompileLitRoom(folder);
    ASSERT_GT(map.FaceCount(), 0);

    // Straight down from 112 above the floor (map file z 80 to -32), 90
    // degrees: north is up and east to the right, and the 128-unit floor
    // fills the middle 46 pixels either way of the centre.
    RenderSettings settings;
    settings.width = 160;
    settings.height = 160;
    settings.camera.position = SwapMapAxes(Vector3(0, 0, 80));
    settings.camera.lookAt = SwapMapAxes(Vector3(0, 0, -32));
    settings.shading = Shading::LightMapsOnly;
    const RgbImage image = RenderCompiledMap(map, settings);
    const double northEast = MeanBrightness(image, 84, 38, 124, 76);
    const double southWest = MeanBrightness(image, 36, 84, 76, 122);
    EXPECT_GT(northEast, 1.5 * southWest) << northEast << " vs " << southWest;

    EXPECT_EQ(RenderCompiledMap(map, settings).pixels, image.pixels);
    std::string error;
    ASSERT_TRUE(WritePng(folder / "a.png", image, error));
    ASSERT_TRUE(WritePng(folder / "b.png", RenderCompiledMap(map, settings), error));
    EXPECT_EQ(ReadFileBytes(folder / "a.png"), ReadFileBytes(folder / "b.png"));
}

TEST(RenderCommand, SizesCamerasAndStartEntities) {
    const struct {
        const char* text;
        bool valid;
        int32_t width, height;
    } sizes[] = {{"800x600", true, 800, 600}, {"64X48", true, 64, 48}, {"1x16384", true, 1, 16384},
                 {"0x5", false, 0, 0},        {"12", false, 0, 0},     {"10x", false, 0, 0},
                 {"16385x1", false, 0, 0},    {"-4x4", false, 0, 0},   {"4x4 ", false, 0, 0}};
    for (const auto& s : sizes) {
        int32_t width = 0, height = 0;
        EXPECT_EQ(ParseImageSize(s.text, width, height), s.valid) << s.text;
        if (s.valid) {
            EXPECT_EQ(width, s.width) << s.text;
            EXPECT_EQ(height, s.height) << s.text;
        }
    }

    const CompiledMap corridor = Corridor();
    std::string error;
    Camera camera;
    RenderOptions options;
    // Map file coordinates: the second and third numbers swap.
    options.camera = Vector3(64, 0, 32);
    ASSERT_TRUE(ResolveCamera(corridor, "corridor.vxm", options, camera, error)) << error;
    EXPECT_TRUE(Equals(camera.position, Vector3(64, 32, 0)));
    EXPECT_GT(camera.lookAt.x, 64.0f);
    options.lookAt = Vector3(64, 0, 32);
    EXPECT_FALSE(ResolveCamera(corridor, "corridor.vxm", options, camera, error));
    EXPECT_NE(error.find("looks at its own position"), std::string::npos);

    // The start entity's origin, from the map given or the one beside the
    // compiled map.
    RenderOptions start;
    start.startEntity = "info_player_start";
    start.mapPath = std::string(VEXRA_SOURCE_DIR) + "/tests/app/fixtures/room_away_from_origin.map";
    ASSERT_TRUE(ResolveCamera(corridor, "corridor.vxm", start, camera, error)) << error;
    EXPECT_TRUE(Equals(camera.position, Vector3(512, 40, 512)));
    start.startEntity = "auto";
    ASSERT_TRUE(ResolveCamera(corridor, "corridor.vxm", start, camera, error)) << error;
    EXPECT_TRUE(Equals(camera.position, Vector3(512, 40, 512)));
    start.mapPath = std::string(VEXRA_SOURCE_DIR) + "/tests/bsp/fixtures/sealed_room.map";
    EXPECT_FALSE(ResolveCamera(corridor, "corridor.vxm", start, camera, error));
    EXPECT_NE(error.find("no player start (an entity of the classes info_player_start, "), std::string::npos) << error;
    start.startEntity = "info_player_start";
    start.mapPath.clear();
    EXPECT_FALSE(ResolveCamera(corridor, "/nonexistent/corridor.vxm", start, camera, error));
    EXPECT_NE(error.find("/nonexistent/corridor.map"), std::string::npos);

    std::ostringstream out, err;
    EXPECT_EQ(RunRenderCommand("any.vxm", RenderOptions(), out, err), RENDER_EXIT_FAILED);
    EXPECT_NE(err.str().find("nothing to do"), std::string::npos);
}

}  // namespace
}  // namespace vexra::test

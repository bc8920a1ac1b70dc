// The parallel, pruned lighting gives the plain sequential stages' light
// maps exactly, for every thread count, with pruning on and off and with
// sight tests decided by bundles or one by one: on
// compiled fixture levels (one with a negative light, where the order of the
// capped sums matters) and on hand-built trees with the awkward cases.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/compile_job.h"
#include "bsp/leaf_visibility.h"
#include "bsp/portals.h"
#include "bsp/visible_sets.h"
#include "mapinput/map_data.h"
#include "radiosity/light_table.h"
#include "radiosity/lighting.h"
#include "radiosity_test_util.h"

namespace vexra {
namespace {

using test::Light;
using test::UniformMap;

const std::string FIXTURES = std::string(VEXRA_SOURCE_DIR) + "/tests/radiosity/fixtures/";

// Every patch's full light record (not only the written low bytes), face by
// face in walk order.
std::vector<LightValue> AllLight(BspNode* root) {
    std::vector<LightValue> lights;
    WalkInOrder(root, [&](BspNode& node) {
        for (const LightMap& map : node.lightMaps) {
            for (const Patch& patch : map.patches) lights.push_back(patch.light);
            lights.push_back(map.average);
        }
    });
    return lights;
}

void ExpectSameLight(const std::vector<LightValue>& expected, const std::vector<LightValue>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const LightValue& e = expected[i];
        const LightValue& a = actual[i];
        if (e.red != a.red || e.green != a.green || e.blue != a.blue || e.intensity != a.intensity) {
            if (differing++ < 5) {
                ADD_FAILURE() << "record " << i << ": expected (" << e.red << ", " << e.green << ", " << e.blue
                              << ", " << e.intensity << "), got (" << a.red << ", " << a.green << ", " << a.blue
                              << ", " << a.intensity << ")";
            }
        }
    }
    EXPECT_EQ(differing, 0u);
}

// A loaded level up to its visible sets; the light maps are built anew for
// every run of the lighting.
struct Level {
    MapData map;
    std::unique_ptr<BspNode> root;
    std::string radPath;

    Level(const std::string& mapName, const std::string& radName) : radPath(FIXTURES + radName) {
        EXPECT_TRUE(LoadMap(FIXTURES + mapName, map));
        std::unique_ptr<PortalArray> portals;
        CompileLog noLog({});
        EXPECT_TRUE(RunTreeStages(map, START_LOCATION, portals, root, noLog));
        BuildVisibleSets(root.get());
        FreePortals(portals);
    }
    ~Level() {
        DestroyTree(root);
        FreeMapData(map);
    }

    // Both lighting stages with the given options; the steps they make.
    std::vector<LightValue> RunLighting(const LightingOptions& options, int& steps) {
        LightTable table = LoadLightTable(map.textures, radPath);
        BuildLightMaps(root.get(), table);
        test::StepCounter counter;
        DirectLighting(root.get(), root.get(), options);
        ComputeFaceAverages(root.get());
        BounceLighting(root.get(), root.get(), options);
        steps = counter.Steps();
        return AllLight(root.get());
    }
};

struct Variant {
    const char* what;
    int threads;
    bool pruning;
    bool blocks;          // sight tests decided by bundles
    bool packets = true;  // single tests made in packets
};

constexpr Variant VARIANTS[] = {
    {"1 thread, pruned", 1, true, true},
    {"2 threads, pruned", 2, true, true},
    {"every core, pruned", 0, true, true},
    {"2 threads, not pruned", 2, false, true},
    {"2 threads, pruned, no bundles", 2, true, false},
    {"1 thread, not pruned, no bundles", 1, false, false},
    {"1 thread, pruned, tests one by one", 1, true, true, false},
    {"2 threads, not pruned, no bundles, tests one by one", 2, false, false, false},
};

TEST(LightingIdentity, CompiledLevelsMatchThePlainStagesByteForByte) {
    // two_lights.rad: both fixtures bright, many receivers end at 255.
    // negative_light.rad: one fixture with a negative channel, the other
    // with a negative intensity, so receivers gain and lose light in turn
    // and the capped sums depend on the order.
    for (const char* rad : {"two_lights.rad", "negative_light.rad"}) {
        SCOPED_TRACE(rad);
        Level level("pillar_room_two_lights.map", rad);
        LightingOptions plain;
        plain.reference = true;
        LightingStats plainStats;
        plain.stats = &plainStats;
        int plainSteps = 0;
        const std::vector<LightValue> expected = level.RunLighting(plain, plainSteps);
        ASSERT_GT(plainStats.changingContributions, 0u);
        EXPECT_GT(plainSteps, 0);
        if (std::string(rad) == "negative_light.rad") {
            // A fair test of the order only if some sums hit the cap and
            // some channels go below 0.
            bool capped = false;
            bool negative = false;
            for (const LightValue& value : expected) {
                capped = capped || value.red == 255;
                negative = negative || value.green < 0;
            }
            EXPECT_TRUE(capped);
            EXPECT_TRUE(negative);
        }

        // Packets change only when tests are made, not which: with bundles
        // decided as before, the same work.
        LightingStats withPackets, oneByOne;
        for (const Variant& variant : VARIANTS) {
            SCOPED_TRACE(variant.what);
            LightingOptions options;
            options.threads = variant.threads;
            options.pruning = variant.pruning;
            options.blocks = variant.blocks;
            options.packets = variant.packets;
            LightingStats stats;
            options.stats = &stats;
            int steps = 0;
            ExpectSameLight(expected, level.RunLighting(options, steps));
            EXPECT_EQ(steps, plainSteps);
            // The same shots reach the same receivers; only the work differs.
            EXPECT_EQ(stats.emittingPatches, plainStats.emittingPatches);
            EXPECT_EQ(stats.changingContributions, plainStats.changingContributions);
            // Every test is made or decided by a bundle, never both.
            const uint64_t tests = stats.lineOfSightTests + stats.blockDecidedTests;
            if (variant.pruning) {
                EXPECT_LT(tests, plainStats.lineOfSightTests);
            } else {
                EXPECT_EQ(tests, plainStats.lineOfSightTests);
            }
            if (variant.blocks) {
                // The fixture's shadows and open floor give bundles to decide.
                EXPECT_GT(stats.blockTests, 0u);
                EXPECT_GT(stats.blockDecidedTests, stats.blockTests);
            } else {
                EXPECT_EQ(stats.blockTests, 0u);
                EXPECT_EQ(stats.blockDecidedTests, 0u);
            }
            if (variant.threads == 1 && variant.pruning && variant.blocks) {
                (variant.packets ? withPackets : oneByOne) = stats;
            }
        }
        EXPECT_GT(withPackets.lineOfSightTests, 0u);
        EXPECT_EQ(withPackets.lineOfSightTests, oneByOne.lineOfSightTests);
        EXPECT_EQ(withPackets.blockTests, oneByOne.blockTests);
        EXPECT_EQ(withPackets.blockDecidedTests, oneByOne.blockDecidedTests);
        EXPECT_EQ(withPackets.probeTests, oneByOne.probeTests);
        EXPECT_EQ(withPackets.receiverPatches, oneByOne.receiverPatches);
    }
}

// Hand-built: two leaves split at x = 0 that see each other, with faces
// facing each other across the split. The back leaf lists the front leaf
// twice (every shot into it lands twice in a row), a receiving patch holds
// a channel above 255 (the sums cap it, so no shot may be skipped there),
// and one face's intensities are mixed (its first patches emit, the rest
// receive, also from their own face).
struct HandBuilt {
    std::unique_ptr<BspNode> root;

    HandBuilt() {
        auto back = test::MakeLeaf(true, {test::SquareX(-4, true), test::SquareX(-4, true)});
        auto front = test::MakeLeaf(true, {test::SquareX(4, false), test::SquareX(4, false)});
        // Back leaf: a negative emitter and a receiver holding 300 in red.
        back->lightMaps.push_back(Grid(-4, {1, 0, 0}, Light(200, 120, 60, -3), 0.25f));
        back->lightMaps.push_back(Grid(-3, {1, 0, 0}, Light(0, 0, 0), 0.25f));
        back->lightMaps[1].patches[17].light = Light(300, 10, 250);
        // Front leaf: a bright emitter whose last 56 patches receive, and a
        // receiver.
        front->lightMaps.push_back(Grid(4, {-1, 0, 0}, Light(255, 255, 255, 40), 0.25f));
        for (int i = 200; i < LIGHTMAP_PATCHES; ++i) {
            front->lightMaps[0].patches[static_cast<size_t>(i)].light = Light(0, 0, 0);
        }
        front->lightMaps.push_back(Grid(3, {-1, 0, 0}, Light(250, 250, 250), 0.25f));
        back->visibleLeaves = {back.get(), front.get(), front.get()};
        front->visibleLeaves = {front.get(), back.get()};
        root = test::SplitX(0, std::move(back), std::move(front));
    }

    // A 16 x 16 grid in the plane x = c, patches 0.5 apart.
    static LightMap Grid(float c, Vector3 normal, LightValue light, float area) {
        LightMap map = UniformMap(normal, {c, 0, 0}, light, area);
        for (int v = 0; v < LIGHTMAP_SIZE; ++v) {
            for (int u = 0; u < LIGHTMAP_SIZE; ++u) {
                map.PatchAt(u, v)->position = {c, 0.25f + 0.5f * static_cast<float>(u),
                                               0.25f + 0.5f * static_cast<float>(v)};
            }
        }
        return map;
    }
};

TEST(LightingIdentity, HandBuiltCornerCasesMatchThePlainStages) {
    HandBuilt plain;
    {
        test::StepCounter counter;
        DirectLighting(plain.root.get(), plain.root.get());
        ComputeFaceAverages(plain.root.get());
        BounceLighting(plain.root.get(), plain.root.get());
    }
    const std::vector<LightValue> expected = AllLight(plain.root.get());
    // The capped channel and the mixed face did take part.
    EXPECT_EQ(plain.root->back->lightMaps[1].patches[17].light.red, 255);
    EXPECT_NE(plain.root->front->lightMaps[0].patches[230].light.red, 0);

    for (const Variant& variant : VARIANTS) {
        SCOPED_TRACE(variant.what);
        HandBuilt fast;
        LightingOptions options;
        options.threads = variant.threads;
        options.pruning = variant.pruning;
        options.blocks = variant.blocks;
        options.packets = variant.packets;
        test::StepCounter counter;
        DirectLighting(fast.root.get(), fast.root.get(), options);
        ComputeFaceAverages(fast.root.get());
        BounceLighting(fast.root.get(), fast.root.get(), options);
        ExpectSameLight(expected, AllLight(fast.root.get()));
        // Two direct steps and two bounce steps, as the plain stages make.
        EXPECT_EQ(counter.Steps(), 4);
    }
}

}  // namespace
}  // namespace vexra

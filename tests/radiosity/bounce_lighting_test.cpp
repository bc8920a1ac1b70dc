#include <gtest/gtest.h>

#include "radiosity/lighting.h"
#include "radiosity_test_util.h"

namespace vexra {
namespace {

using test::ExpectColour;
using test::Light;
using test::UniformMap;

// A reached leaf that sees itself, holding the given light maps.
std::unique_ptr<BspNode> LeafWith(std::vector<LightMap> maps) {
    auto leaf = test::MakeLeaf(true, std::vector<Polygon>(maps.size(), test::SquareX(0, true)));
    leaf->visibleLeaves = {leaf.get()};
    leaf->lightMaps = std::move(maps);
    return leaf;
}

TEST(ComputeFaceAverages, MeansAreTruncatedAndIntensityFollowsTheSum) {
    struct Case {
        const char* what;
        LightValue first;   // patches 0..127
        LightValue second;  // patches 128..255
        LightValue expected;
    } cases[] = {
        {"worked example", Light(200, 150, 100), Light(200, 150, 100), Light(200, 150, 100, 5)},
        {"sum 76", Light(30, 30, 16), Light(30, 30, 16), Light(30, 30, 16, 0)},
        {"sum 77", Light(30, 30, 17), Light(30, 30, 17), Light(30, 30, 17, 1)},
        {"means truncate", Light(1, 3, 255), Light(0, 0, 0), Light(0, 1, 127, 1)},
        // A negative channel drops the patch, the divisor stays 256.
        {"negative channel", Light(100, 100, 100), Light(-1, 50, 50), Light(50, 50, 50, 1)},
        // An emitter averages its own colour; its table intensity is not kept.
        {"emitter", Light(50, 50, 50, 3), Light(50, 50, 50, 3), Light(50, 50, 50, 1)},
        // Channels above 255 are summed without a limit.
        {"over a byte", Light(1000, 0, 0), Light(1000, 0, 0), Light(1000, 0, 0, 13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LightMap map = UniformMap({0, 0, 1}, {0, 0, 0}, c.first);
        for (int i = 128; i < 256; ++i) map.patches[i].light = c.second;
        auto leaf = LeafWith({map});
        leaf->lightMaps[0].average = Light(9, 9, 9, 9);
        ComputeFaceAverages(leaf.get());
        const LightValue& average = leaf->lightMaps[0].average;
        ExpectColour(average, c.expected.red, c.expected.green, c.expected.blue);
        EXPECT_EQ(average.intensity, c.expected.intensity);
        EXPECT_EQ(average.extra, 0);
    }
}

TEST(ComputeFaceAverages, OnlyReachedLeavesWithASetAreAveraged) {
    auto root = test::SplitX(0, LeafWith({UniformMap({0, 0, 1}, {0, 0, 0}, Light(8, 8, 8))}),
                             LeafWith({UniformMap({0, 0, 1}, {0, 0, 0}, Light(8, 8, 8))}));
    root->front->visibleLeaves.clear();
    root->lightMaps.push_back(UniformMap({0, 0, 1}, {0, 0, 0}, Light(8, 8, 8)));
    ComputeFaceAverages(root.get());
    ExpectColour(root->back->lightMaps[0].average, 8, 8, 8);
    ExpectColour(root->front->lightMaps[0].average, 0, 0, 0);
    ExpectColour(root->lightMaps[0].average, 0, 0, 0);
}

// A 32 x 32 face at z = 0 facing +z, all patches (200, 150, 100), shooting
// from patch (7, 7): its average has intensity trunc(450 * 0.013) = 5, and a
// receiver 20 in front of the sample patch gets factor
// float32(100 / (400 * 3.14159) * 20) = 1.5915507, so (318, 238, 159) capped.
struct BounceScene {
    std::unique_ptr<BspNode> leaf;
    Vector3 sample;

    BounceScene() {
        Polygon face;
        face.vertices = {{0, 0, 0}, {32, 0, 0}, {32, 32, 0}, {0, 32, 0}};
        LightMap wall;
        BuildPatches(wall, face, nullptr);
        for (Patch& patch : wall.patches) patch.light = Light(200, 150, 100);
        sample = wall.PatchAt(7, 7)->position;
        const Vector3 ahead = Add(sample, Vector3(0, 0, 20));
        leaf = LeafWith({wall,
                         // Receiver 20 ahead of the sample, black.
                         UniformMap({0, 0, -1}, ahead),
                         // An emitter next to it: it receives nothing and
                         // does not bounce (its own bounce would reach the
                         // receiver lying in its plane).
                         UniformMap({0, 0, -1}, Add(ahead, Vector3(5, 0, 0)), Light(50, 50, 50, 3))});
    }
    LightMap& Wall() { return leaf->lightMaps[0]; }
    LightMap& Receiver() { return leaf->lightMaps[1]; }
    LightMap& Emitter() { return leaf->lightMaps[2]; }
};

TEST(BounceLighting, WorkedExample) {
    BounceScene scene;
    ComputeFaceAverages(scene.leaf.get());
    ExpectColour(scene.Wall().average, 200, 150, 100);
    ASSERT_EQ(scene.Wall().average.intensity, 5);

    BounceLighting(scene.leaf.get(), scene.leaf.get());
    for (const Patch& patch : scene.Receiver().patches) {
        ExpectColour(patch.light, 255, 238, 159);
        EXPECT_EQ(patch.light.intensity, 0);
    }
    for (const Patch& patch : scene.Emitter().patches) {
        ExpectColour(patch.light, 50, 50, 50);
        EXPECT_EQ(patch.light.intensity, 3);
    }
    // The bouncing face lies in front of its own sample patch's plane, but
    // does not receive its own bounce; its marker intensity is reset.
    for (const Patch& patch : scene.Wall().patches) {
        ExpectColour(patch.light, 200, 150, 100);
        EXPECT_EQ(patch.light.intensity, 0);
    }
}

TEST(BounceLighting, AverageBelowTheIntensityThresholdBouncesNothing) {
    for (int blue : {16, 17}) {
        SCOPED_TRACE(blue);
        BounceScene scene;
        for (Patch& patch : scene.Wall().patches) patch.light = Light(30, 30, blue);
        ComputeFaceAverages(scene.leaf.get());
        BounceLighting(scene.leaf.get(), scene.leaf.get());
        // Intensity 1: factor float32(20 / (400 * 3.14159) * 20) = 0.3183101.
        if (blue == 16) {
            ExpectColour(scene.Receiver().patches[0].light, 0, 0, 0);
        } else {
            ExpectColour(scene.Receiver().patches[0].light, 9, 9, 5);
        }
    }
}

TEST(BounceLighting, StepsOncePerReachedLeafWithMapsEvenWithoutASet) {
    auto root = test::SplitX(
        0, LeafWith({UniformMap({0, 0, 1}, {-5, 0, 0})}),
        test::SplitX(10, LeafWith({UniformMap({0, 0, 1}, {5, 0, 0})}),
                     LeafWith({UniformMap({0, 0, 1}, {15, 0, 0})})));
    root->front->back->visibleLeaves.clear();  // reached, no set
    root->front->front->reached = false;        // maps but not reached
    test::StepCounter counter;
    ComputeFaceAverages(root.get());
    BounceLighting(root.get(), root.get());
    EXPECT_EQ(counter.Steps(), 2);

    BounceLighting(nullptr, root.get());
    BounceLighting(root.get(), nullptr);
    EXPECT_EQ(counter.Steps(), 2);
}

}  // namespace
}  // namespace vexra

#include <gtest/gtest.h>

#include "base/worker_thread.h"
#include "radiosity/lighting.h"
#include "radiosity_test_util.h"

namespace vexra {
namespace {

using test::ExpectColour;
using test::Light;
using test::UniformMap;

// Source of the worked example: intensity 10, area 4, at the origin, facing
// +z. A receiver 10 away gets factor float32(40 / 314.159 * 4) = 0.5092962,
// so (255, 200, 100) adds (129, 101, 50).
struct Shot {
    std::unique_ptr<BspNode> tree = test::MakeLeaf(true);  // every segment is clear
    LightMap sourceMap = UniformMap({0, 0, 1}, {0, 0, 0}, Light(255, 200, 100, 10), 4.0f);
    BspNode receiver;

    const Patch& Source() const { return sourceMap.patches[0]; }
    LightMap& Target(size_t i = 0) { return receiver.lightMaps[i]; }
    void Fire() { ShootPatch(tree.get(), sourceMap, Source(), receiver); }
};

TEST(ShootPatch, WorkedExampleAddsWithTheByteCap) {
    Shot shot;
    shot.receiver.lightMaps.push_back(UniformMap({0, 0, -1}, {0, 0, 10}));
    shot.Target().patches[5].light = Light(200, 0, -40);
    shot.Fire();
    for (size_t i = 0; i < shot.Target().patches.size(); ++i) {
        SCOPED_TRACE(i);
        const LightValue& light = shot.Target().patches[i].light;
        if (i == 5) {
            ExpectColour(light, 255, 101, 10);  // 200 + 129 is capped
        } else {
            ExpectColour(light, 129, 101, 50);
        }
        EXPECT_EQ(light.intensity, 0);
    }
    // The source is untouched.
    ExpectColour(shot.Source().light, 255, 200, 100);
    EXPECT_EQ(shot.Source().light.intensity, 10);
}

TEST(ShootPatch, AmountDependsOnDistanceNotOnAngles) {
    struct Case {
        Vector3 sourceNormal, targetNormal, position;
    } cases[] = {
        {{0, 0, 1}, {0, 0, -1}, {0, 0, 10}},
        {{0, 0, 1}, {0.6f, 0, -0.8f}, {0, 0, 10}},
        {{0.6f, 0, 0.8f}, {1, 0, 0}, {0, 0, 10}},
        {{0, 0, 1}, {-1, 0, 0}, {6, 0, 8}},
    };
    for (const Case& c : cases) {
        Shot shot;
        shot.sourceMap.normal = c.sourceNormal;
        shot.receiver.lightMaps.push_back(UniformMap(c.targetNormal, c.position));
        shot.Fire();
        ExpectColour(shot.Target().patches[200].light, 129, 101, 50);
    }
}

TEST(ShootPatch, PatchBehindTheSourcePlaneIsSkippedOnThePlaneIsLit) {
    Shot shot;
    // The receiving face's plane (through patch (0, 0), normal -x) has the
    // source in front of it, so only the per-patch test decides.
    LightMap map = UniformMap({-1, 0, 0}, {10, 0, -5});
    map.patches[0].position = {10, 0, 0};        // in the source's plane: lit
    map.patches[1].position = {10, 0, -0.001f};  // just behind it
    shot.receiver.lightMaps.push_back(map);
    shot.Fire();
    ExpectColour(shot.Target().patches[0].light, 129, 101, 50);
    ExpectColour(shot.Target().patches[1].light, 0, 0, 0);
    ExpectColour(shot.Target().patches[2].light, 0, 0, 0);
}

TEST(ShootPatch, SourceBehindTheReceivingFaceLightsNoneOfItsPatches) {
    Shot shot;
    // Same patches, three face orientations: source exactly on the face's
    // plane (lit), in front of it (lit), behind it (nothing).
    shot.receiver.lightMaps.push_back(UniformMap({1, 0, 0}, {0, 0, 10}));
    shot.receiver.lightMaps.push_back(UniformMap({0, 0, -1}, {0, 0, 10}));
    shot.receiver.lightMaps.push_back(UniformMap({0, 0, 1}, {0, 0, 10}));
    shot.Fire();
    for (const Patch& patch : shot.Target(0).patches) ExpectColour(patch.light, 129, 101, 50);
    for (const Patch& patch : shot.Target(1).patches) ExpectColour(patch.light, 129, 101, 50);
    for (const Patch& patch : shot.Target(2).patches) ExpectColour(patch.light, 0, 0, 0);
}

TEST(ShootPatch, EmittersNeverReceive) {
    Shot shot;
    LightMap map = UniformMap({0, 0, -1}, {0, 0, 10});
    map.patches[7].light = Light(10, 20, 30, 4);
    map.patches[8].light = Light(10, 20, 30, -1);
    shot.receiver.lightMaps.push_back(map);
    // A facing emitter: every patch emits.
    shot.receiver.lightMaps.push_back(UniformMap({0, 0, -1}, {0, 0, 10}, Light(1, 2, 3, 5)));
    shot.Fire();
    ExpectColour(shot.Target().patches[7].light, 10, 20, 30);
    ExpectColour(shot.Target().patches[8].light, 10, 20, 30);
    ExpectColour(shot.Target().patches[9].light, 129, 101, 50);
    for (const Patch& patch : shot.Target(1).patches) ExpectColour(patch.light, 1, 2, 3);
}

TEST(ShootPatch, NegativeIntensitySubtractsBelowZero) {
    Shot shot;
    // Without the byte cap in the way, red also shows the constant: 1506
    // times 0.5092962 is 767.00014, while the factor with the true pi
    // (0.5092958) would give 766.
    shot.sourceMap.patches[0].light = Light(1506, 200, 100, -10);
    shot.receiver.lightMaps.push_back(UniformMap({0, 0, -1}, {0, 0, 10}, Light(100, 50, 0)));
    shot.Fire();
    ExpectColour(shot.Target().patches[0].light, -667, -51, -50);
}

TEST(ShootPatch, CoincidentCentresAddNothing) {
    Shot shot;
    // r2 = 0: an infinite factor scales every channel to 0.
    shot.receiver.lightMaps.push_back(UniformMap({0, 0, -1}, {0, 0, 0}, Light(10, 20, 30)));
    shot.Fire();
    ExpectColour(shot.Target().patches[0].light, 10, 20, 30);
}

TEST(ShootPatch, LeafWithoutMapsOrFaceWithoutPatchesReceivesNothing) {
    Shot shot;
    shot.Fire();  // no light maps at all
    shot.receiver.lightMaps.emplace_back();  // a face whose patches failed
    shot.receiver.lightMaps.push_back(UniformMap({0, 0, -1}, {0, 0, 10}));
    shot.Fire();
    EXPECT_EQ(shot.Target(0).PatchCount(), 0);
    ExpectColour(shot.Target(1).patches[0].light, 129, 101, 50);
}

// Leaves along x: A (x < 0) reached, M (0 < x < 10), B (x > 10) reached.
std::unique_ptr<BspNode> Corridor(bool middleReached) {
    return test::SplitX(0, test::MakeLeaf(true),
                        test::SplitX(10, test::MakeLeaf(middleReached), test::MakeLeaf(true)));
}

TEST(LineOfSight, PassesOnlyThroughReachedLeaves) {
    const auto open = Corridor(true);
    const auto blocked = Corridor(false);
    struct Case {
        Vector3 a, b;
        bool open, blocked;
    } cases[] = {
        {{-5, 0, 0}, {15, 0, 0}, true, false},
        {{15, 1, 2}, {-5, 3, 4}, true, false},
        {{-5, 0, 0}, {-1, 7, 0}, true, true},
        {{11, 0, 0}, {15, 0, 0}, true, true},
        {{5, 0, 0}, {6, 0, 0}, true, false},
        {{-5, 0, 0}, {5, 0, 0}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.x << " -> " << c.b.x);
        EXPECT_EQ(LineOfSight(open.get(), c.a, c.b), c.open);
        EXPECT_EQ(LineOfSight(blocked.get(), c.a, c.b), c.blocked);
    }
    EXPECT_FALSE(LineOfSight(nullptr, {0, 0, 0}, {1, 0, 0}));
}

TEST(LineOfSight, SidesOfOnePlaneDecideWhichChildIsAsked) {
    // Each end is on the plane x = 0 (|x| < 0.2), in front (x >= 0.2) or
    // behind (x <= -0.2).
    struct Case {
        float ax, bx;
        bool backReached, frontReached;
        bool expected;
    } cases[] = {
        // on / on: the back first, the front only when the back fails.
        {0.1f, -0.19f, true, false, true},
        {0.1f, -0.19f, false, true, true},
        {0.1f, -0.19f, false, false, false},
        // on / front and front / on: the front only.
        {0.19f, 5, true, false, false},
        {0.19f, 5, false, true, true},
        {5, -0.1f, true, false, false},
        // on / behind and behind / on: the back only.
        {-0.1f, -5, false, true, false},
        {-5, 0.1f, true, false, true},
        // The band's edges are not on the plane.
        {0.2f, 0.2f, true, false, false},
        {-0.2f, -0.2f, false, true, false},
        // Crossing: both halves must be clear.
        {5, -5, true, true, true},
        {5, -5, false, true, false},
        {-5, 5, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ax << " -> " << c.bx << " back " << c.backReached
                                        << " front " << c.frontReached);
        const auto node = test::SplitX(0, test::MakeLeaf(c.backReached), test::MakeLeaf(c.frontReached));
        EXPECT_EQ(LineOfSight(node.get(), {c.ax, 1, 2}, {c.bx, 3, 4}), c.expected);
    }

    // A missing child on the side the segment passes is not visible.
    const auto half = test::SplitX(0, test::MakeLeaf(true), nullptr);
    EXPECT_FALSE(LineOfSight(half.get(), {1, 0, 0}, {2, 0, 0}));
    EXPECT_TRUE(LineOfSight(half.get(), {-1, 0, 0}, {-2, 0, 0}));
    EXPECT_TRUE(LineOfSight(half.get(), {0.1f, 0, 0}, {0, 5, 0}));
}

TEST(LineOfSight, CrossingSegmentIsSplitAtThePlane) {
    // Behind x = 0: one reached leaf. In front: split at y = 0 into a
    // reached leaf (y > 0) and an unreached one (y < 0).
    auto front = std::make_unique<BspNode>();
    front->plane = Plane(0, 1, 0, 0);
    front->back = test::MakeLeaf(false);
    front->front = test::MakeLeaf(true);
    const auto root = test::SplitX(0, test::MakeLeaf(true), std::move(front));

    // Both segments cross x = 0 at y = 3. Only the second then crosses into
    // y < 0 on the front side.
    EXPECT_TRUE(LineOfSight(root.get(), {-10, -2, 0}, {10, 8, 0}));
    EXPECT_TRUE(LineOfSight(root.get(), {10, 8, 0}, {-10, -2, 0}));
    EXPECT_FALSE(LineOfSight(root.get(), {-10, 8, 0}, {10, -2, 0}));
    EXPECT_FALSE(LineOfSight(root.get(), {10, -2, 0}, {-10, 8, 0}));
}

// A corridor level: A holds a strong lamp at x = -5 facing +x and a plain
// face at x = -1 facing -x; M (unreached or reached) holds one face; B holds
// a face at x = 15 facing -x; C (x > 20) is reached but has no visible set.
struct Level {
    std::unique_ptr<BspNode> root;
    BspNode* a;
    BspNode* m;
    BspNode* b;
    BspNode* c;

    explicit Level(bool middleReached) {
        root = test::SplitX(
            0, test::MakeLeaf(true, {test::SquareX(-5, true, 1), test::SquareX(-1, false, 0)}),
            test::SplitX(10, test::MakeLeaf(middleReached, {test::SquareX(5, false, 0)}),
                         test::SplitX(20, test::MakeLeaf(true, {test::SquareX(15, false, 0)}),
                                      test::MakeLeaf(true, {test::SquareX(25, false, 0)}))));
        a = root->back.get();
        m = root->front->back.get();
        b = root->front->front->back.get();
        c = root->front->front->front.get();
        // The visible sets are conservative: A lists B although M lies
        // between them.
        a->visibleLeaves = {a, b, m};
        b->visibleLeaves = {b, a};
        m->visibleLeaves = {m};
        LightTable table;
        // Strong enough that every lit patch saturates.
        table[1] = Light(255, 255, 255, 10000000);
        BuildLightMaps(root.get(), table);
    }
};

void ExpectFace(const LightMap& map, int32_t value) {
    ASSERT_EQ(map.PatchCount(), 256);
    for (const Patch& patch : map.patches) ExpectColour(patch.light, value, value, value);
}

TEST(DirectLighting, LightsVisibleReachedSpaceAndStepsOncePerLeafWithASet) {
    for (bool middleReached : {false, true}) {
        SCOPED_TRACE(middleReached ? "middle reached" : "middle unreached");
        Level level(middleReached);
        test::StepCounter counter;
        DirectLighting(level.root.get(), level.root.get());

        ExpectFace(level.a->lightMaps[0], 255);  // the lamp itself is unchanged
        EXPECT_EQ(level.a->lightMaps[0].patches[0].light.intensity, 10000000);
        ExpectFace(level.a->lightMaps[1], 255);  // its own leaf is lit
        // The segment to B crosses M.
        ExpectFace(level.b->lightMaps[0], middleReached ? 255 : 0);
        if (middleReached) ExpectFace(level.m->lightMaps[0], 255);
        EXPECT_EQ(level.m->lightMaps.empty(), !middleReached);
        ExpectFace(level.c->lightMaps[0], 0);  // not in A's set
        // A and B, plus M when reached; C has no set.
        EXPECT_EQ(counter.Steps(), middleReached ? 3 : 2);
    }
}

TEST(DirectLighting, FaceWhoseFirstPatchDoesNotEmitSendsNothing) {
    Level level(true);
    for (Patch& patch : level.a->lightMaps[0].patches) patch.light = Light(255, 255, 255, 0);
    // Only later patches are marked as emitters.
    level.a->lightMaps[0].patches[1].light.intensity = 10000000;
    level.a->lightMaps[0].patches[255].light.intensity = 10000000;
    DirectLighting(level.root.get(), level.root.get());
    ExpectFace(level.a->lightMaps[1], 0);
    ExpectFace(level.b->lightMaps[0], 0);
}

TEST(DirectLighting, EmptyTreeDoesNothing) {
    test::StepCounter counter;
    DirectLighting(nullptr, nullptr);
    auto unreached = test::MakeLeaf(false);
    unreached->visibleLeaves = {unreached.get()};
    DirectLighting(unreached.get(), unreached.get());
    EXPECT_EQ(counter.Steps(), 0);
}

}  // namespace
}  // namespace vexra

namespace vexra {
namespace {

TEST(Lighting, DeepTreeRunsOnTheWorkerStack) {
    // A chain of splits at x = 0, 1, 2, ...: behind each an unreached leaf,
    // in front the rest of the chain, at its end one reached leaf.
    constexpr int DEPTH = 20000;
    std::unique_ptr<BspNode> root;
    BspNode* far = nullptr;
    {
        std::unique_ptr<BspNode>* place = &root;
        for (int k = 0; k < DEPTH; ++k) {
            *place = test::SplitX(static_cast<float>(k), test::MakeLeaf(false), nullptr);
            place = &(*place)->front;
        }
        *place = test::MakeLeaf(true, {test::SquareX(DEPTH + 5.0f, true)});
        far = place->get();
        far->visibleLeaves = {far};
    }

    test::StepCounter counter;
    bool clear = false;
    bool blocked = true;
    RunOnWorkerThread([&] {
        BuildLightMaps(root.get(), LightTable{});
        DirectLighting(root.get(), root.get());
        ComputeFaceAverages(root.get());
        BounceLighting(root.get(), root.get());
        clear = LineOfSight(root.get(), {DEPTH + 1.0f, 0, 0}, {DEPTH + 9.0f, 3, 3});
        blocked = LineOfSight(root.get(), {DEPTH + 1.0f, 0, 0}, {DEPTH - 1.5f, 3, 3});
    });
    EXPECT_TRUE(clear);
    EXPECT_FALSE(blocked);
    ASSERT_EQ(far->lightMaps.size(), 1u);
    EXPECT_EQ(far->lightMaps[0].PatchCount(), 256);
    EXPECT_EQ(counter.Steps(), 2);  // one direct, one bounce
}

}  // namespace
}  // namespace vexra

// Sight tests made in packets must give every lane the single test's
// answer: lanes that part at a node (one whole to each side, one inside the
// band, one split at the plane), packets of every size, tests begun below
// the root, and endpoints that are not numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "fixture_level.h"
#include "radiosity/sight_tree.h"
#include "radiosity_test_util.h"

namespace vexra {
namespace {

using test::MakeLeaf;
using test::SplitX;

struct Segment {
    Vector3 a;
    Vector3 b;
};

// Every segment in packets of count lanes (the last one shorter), begun at
// start: each lane against LineOfSightFrom, in every register width this
// processor has.
void ExpectLanesAgree(const SightTree& sight, int32_t start, const std::vector<Segment>& segments, int count) {
    SightStack stack;
    PrepareSightStack(sight, stack);
    for (size_t first = 0; first < segments.size(); first += static_cast<size_t>(count)) {
        const int lanes = static_cast<int>(std::min<size_t>(static_cast<size_t>(count), segments.size() - first));
        std::vector<Vector3> a, b;
        uint32_t expected = 0;
        for (int i = 0; i < lanes; ++i) {
            const Segment& segment = segments[first + static_cast<size_t>(i)];
            a.push_back(segment.a);
            b.push_back(segment.b);
            if (LineOfSightFrom(sight, start, segment.a, segment.b, stack)) expected |= 1u << i;
        }
        EXPECT_EQ(LineOfSightPacket(sight, start, a.data(), b.data(), lanes, stack), expected)
            << "packet of " << lanes << " from segment " << first << ", start " << start;
        for (const SightWidth width : {SightWidth::One, SightWidth::Eight, SightWidth::Sixteen}) {
            if (!SightWidthAvailable(width)) continue;
            EXPECT_EQ(LineOfSightPacketAs(width, sight, start, a.data(), b.data(), lanes, stack), expected)
                << "width " << static_cast<int>(width) << ", packet of " << lanes << " from segment " << first;
        }
    }
}

TEST(LineOfSightPacket, LanesPartingAtOneNodeGetTheirOwnAnswers) {
    // x < 0 and 4 < x < 8 open; 0 < x < 4 and x > 8 blocked. Segments
    // inside the band of x = 0 see either side; a segment crossing a
    // blocked slab is blocked.
    const auto root = SplitX(4, SplitX(0, MakeLeaf(true), MakeLeaf(false)),
                             SplitX(8, MakeLeaf(true), MakeLeaf(false)));
    const SightTree sight = BuildSightTree(root.get());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Segment> segments = {
        {{-3, 0, 0}, {-1, 5, 0}},       // whole behind x = 4, then x = 0: open
        {{5, 0, 0}, {7, 1, 1}},         // whole in front of x = 4, behind x = 8: open
        {{1, 0, 0}, {3, 2, 0}},         // inside the blocked slab
        {{0.1f, 0, 0}, {-0.1f, 9, 0}},  // inside the band of x = 0: the open side serves
        {{4.1f, 0, 0}, {3.9f, 3, 0}},   // inside the band of x = 4
        {{-2, 0, 0}, {6, 0, 0}},        // crosses the blocked slab
        {{6, 0, 0}, {-2, 1, 0}},        // the same, reversed
        {{5, 1, 0}, {9, 1, 0}},         // crosses into the blocked x > 8
        {{-5, 0, 0}, {-0.05f, 2, 0}},   // ends inside the band of x = 0
        {{nan, 0, 0}, {5, 0, 0}},       // not a number: inside every band
        {{6, 0, 0}, {6, nan, 0}},
        {{8.0f, 0, 0}, {8.0f, 5, 5}},   // inside the band of x = 8
    };
    for (int count = 1; count <= SIGHT_LANES; ++count) ExpectLanesAgree(sight, sight.root, segments, count);
}

TEST(LineOfSightPacket, FacePairsOfAFixtureLevelAgreeWithTheSingleTests) {
    // The wide widths are checked only where the processor has them.
    if (!SightWidthAvailable(SightWidth::Eight)) std::printf("note: no 8-lane registers here\n");
    if (!SightWidthAvailable(SightWidth::Sixteen)) std::printf("note: no 16-lane registers here\n");
    const test::FixtureLevel level;
    const std::vector<const LightMap*>& grids = level.grids;
    ASSERT_GT(grids.size(), 10u);
    const SightTree& sight = level.sight;
    ASSERT_GT(sight.nodes.size(), 10u);

    // From the middle of each face to every patch of some other faces, as
    // the lighting asks them: endpoints on the faces' planes, segments along
    // walls and through the pillar.
    std::vector<Segment> segments;
    for (size_t i = 0; i < grids.size(); ++i) {
        const Vector3 from = grids[i]->PatchAt(7, 7)->position;
        for (size_t j = i % 3; j < grids.size(); j += 3) {
            for (const Patch& patch : grids[j]->patches) segments.push_back({from, patch.position});
        }
    }
    uint32_t clear = 0;
    SightStack stack;
    PrepareSightStack(sight, stack);
    for (const Segment& segment : segments) clear += LineOfSight(sight, segment.a, segment.b, stack) ? 1 : 0;
    // Both answers occur often.
    EXPECT_GT(clear, segments.size() / 10);
    EXPECT_LT(clear, segments.size() - segments.size() / 10);

    for (const int count : {SIGHT_LANES, 13, 2}) ExpectLanesAgree(sight, sight.root, segments, count);
    // Begun below the root (any node: the packet answers as the single test
    // begun there does).
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> node(0, static_cast<int32_t>(sight.nodes.size()) - 1);
    std::vector<Segment> some;
    for (size_t k = 0; k < segments.size(); k += 7) some.push_back(segments[k]);
    for (int round = 0; round < 4; ++round) ExpectLanesAgree(sight, node(random), some, SIGHT_LANES);
}

}  // namespace
}  // namespace vexra

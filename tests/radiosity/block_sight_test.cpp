// A bundle's descent may only answer Clear when every single line-of-sight
// test of the bundle is clear, and Blocked when every one is blocked: checked
// against the single tests on hand-built trees with the awkward shapes
// (segments inside a splitting plane, a receiver seen edge-on, a block
// partly hidden) and on face pairs of a compiled fixture level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/compile_job.h"
#include "bsp/portals.h"
#include "mapinput/map_data.h"
#include "radiosity/block_sight.h"
#include "radiosity/light_table.h"
#include "radiosity/lighting.h"
#include "radiosity/sight_tree.h"
#include "radiosity_test_util.h"

namespace vexra {
namespace {

using test::MakeLeaf;
using test::SplitX;

// What the single tests say about a bundle of segments.
struct SingleAnswers {
    int clear = 0;
    int blocked = 0;
};

SingleAnswers Singles(const SightTree& sight, const std::vector<Vector3>& sources,
                      const std::vector<Vector3>& receivers) {
    SightStack stack;
    PrepareSightStack(sight, stack);
    SingleAnswers answers;
    for (const Vector3& s : sources) {
        for (const Vector3& t : receivers) {
            if (LineOfSight(sight, s, t, stack)) {
                ++answers.clear;
            } else {
                ++answers.blocked;
            }
        }
    }
    return answers;
}

// The descent's answer may never contradict a single test.
void ExpectConsistent(BlockAnswer answer, const SingleAnswers& singles) {
    if (answer == BlockAnswer::Clear) {
        EXPECT_EQ(singles.blocked, 0);
    }
    if (answer == BlockAnswer::Blocked) {
        EXPECT_EQ(singles.clear, 0);
    }
    EXPECT_NE(answer, BlockAnswer::Empty);
}

// A grid of centres on the rectangle origin + a * du + b * dv, a and b in
// 0..count-1: its corner centres and all its centres.
struct Block {
    std::vector<Vector3> corners;
    std::vector<Vector3> all;
};

Block GridBlock(Vector3 origin, Vector3 du, Vector3 dv, int count) {
    Block block;
    for (int a = 0; a < count; ++a) {
        for (int b = 0; b < count; ++b) {
            block.all.push_back(Add(Add(origin, Scale(du, static_cast<float>(a))), Scale(dv, static_cast<float>(b))));
        }
    }
    const int last = count - 1;
    for (int c = 0; c < (count > 1 ? 4 : 1); ++c) {
        block.corners.push_back(block.all[static_cast<size_t>((c & 1) * last * count + (c >> 1) * last)]);
    }
    return block;
}

BlockAnswer Bundle(const SightTree& sight, const BlockLimits& limits, const Block& sources, const Block& receivers) {
    BlockScratch scratch;
    PrepareBlockScratch(sight, scratch);
    std::vector<BlockPoint> s, r;
    for (const Vector3& p : sources.corners) s.push_back({p.x, p.y, p.z});
    for (const Vector3& p : receivers.corners) r.push_back({p.x, p.y, p.z});
    EXPECT_TRUE(BuildBundle(s.data(), static_cast<int>(s.size()), r.data(), static_cast<int>(r.size()), limits,
                            scratch));
    return BundleLineOfSight(sight, limits, scratch, sight.root);
}

std::unique_ptr<BspNode> Split(Plane plane, std::unique_ptr<BspNode> back, std::unique_ptr<BspNode> front) {
    auto node = std::make_unique<BspNode>();
    node->plane = plane;
    if (back) back->parent = node.get();
    if (front) front->parent = node.get();
    node->back = std::move(back);
    node->front = std::move(front);
    return node;
}

struct HandCase {
    const char* what;
    std::unique_ptr<BspNode> root;
    Block sources;
    Block receivers;
    BlockAnswer expected;
};

TEST(BundleLineOfSight, HandBuiltShapesAgreeWithTheSingleTests) {
    std::vector<HandCase> cases;
    // Segments lying inside the splitting plane x = 0 are tried on both
    // sides: clear through the open front although the back is solid, and
    // blocked when both sides are solid. The source lies in the receivers'
    // plane.
    const Block inPlaneSources = GridBlock({0, 1, 1}, {0, 0.1f, 0}, {0, 0, 0.1f}, 4);
    const Block inPlaneReceivers = GridBlock({0, 4, 1}, {0, 0.25f, 0}, {0, 0, 0.25f}, 16);
    cases.push_back({"in the plane, front open", SplitX(0, MakeLeaf(false), MakeLeaf(true)), inPlaneSources,
                     inPlaneReceivers, BlockAnswer::Clear});
    cases.push_back({"in the plane, both solid", SplitX(0, MakeLeaf(false), MakeLeaf(false)), inPlaneSources,
                     inPlaneReceivers, BlockAnswer::Blocked});
    // Every segment crosses x = 0 into a solid back: blocked, although the
    // sources' side is open.
    cases.push_back({"crossing into solid", SplitX(0, MakeLeaf(false), MakeLeaf(true)),
                     GridBlock({2, 1, 1}, {0, 0.5f, 0}, {0, 0, 0.5f}, 4),
                     GridBlock({-3, 0, 0}, {0, 0.25f, 0}, {0, 0, 0.25f}, 16), BlockAnswer::Blocked});
    // A receiving face seen edge-on: its plane (y = 2) holds the source.
    cases.push_back({"edge-on", SplitX(0, MakeLeaf(true), MakeLeaf(true)), GridBlock({-5, 2, 2}, {}, {}, 1),
                     GridBlock({1, 2, 0}, {0.125f, 0, 0}, {0, 0, 0.25f}, 16), BlockAnswer::Clear});
    // A solid slab 0 < x < 1 below y = 2: the segments from x = -5 to the
    // receivers at x = 3 pass it above or below depending on the receiver.
    {
        auto slab = Split(Plane(0, 1, 0, -2), MakeLeaf(false), MakeLeaf(true));
        auto inner = SplitX(1, std::move(slab), MakeLeaf(true));
        cases.push_back({"partly hidden", SplitX(0, MakeLeaf(true), std::move(inner)),
                         GridBlock({-5, 2.5f, 1}, {}, {}, 1),
                         GridBlock({3, 0, 0}, {0, 0.25f, 0}, {0, 0, 0.25f}, 16), BlockAnswer::Unknown});
    }

    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.what);
        const SightTree sight = BuildSightTree(c.root.get());
        const BlockLimits limits = ComputeBlockLimits(sight, 8.0, 0.0);
        ASSERT_TRUE(limits.usable);
        const SingleAnswers singles = Singles(sight, c.sources.all, c.receivers.all);
        const BlockAnswer answer = Bundle(sight, limits, c.sources, c.receivers);
        ExpectConsistent(answer, singles);
        EXPECT_EQ(answer, c.expected);
        if (c.expected == BlockAnswer::Unknown) {
            // The case is what it claims: some clear, some blocked.
            EXPECT_GT(singles.clear, 0);
            EXPECT_GT(singles.blocked, 0);
        }
    }
}

TEST(BundleLineOfSight, FacePairsOfAFixtureLevelAgreeWithTheSingleTests) {
    const std::string fixtures = std::string(VEXRA_SOURCE_DIR) + "/tests/radiosity/fixtures/";
    MapData map;
    ASSERT_TRUE(LoadMap(fixtures + "pillar_room_two_lights.map", map));
    std::unique_ptr<BspNode> root;
    std::unique_ptr<PortalArray> portals;
    CompileLog noLog({});
    ASSERT_TRUE(RunTreeStages(map, START_LOCATION, portals, root, noLog));
    FreePortals(portals);
    BuildLightMaps(root.get(), LightTable{});

    std::vector<const LightMap*> grids;
    WalkInOrder(root.get(), [&](BspNode& node) {
        for (const LightMap& lightMap : node.lightMaps) grids.push_back(&lightMap);
    });
    ASSERT_GT(grids.size(), 10u);
    const SightTree sight = BuildSightTree(root.get());
    const BlockLimits limits = LightMapBlockLimits(sight, grids);
    ASSERT_TRUE(limits.usable);

    // A block of a face's grid: columns u0.., rows v0.., size x size.
    auto block = [](const LightMap& grid, int u0, int v0, int size) {
        Block b;
        for (int u = u0; u < u0 + size; ++u) {
            for (int v = v0; v < v0 + size; ++v) b.all.push_back(grid.PatchAt(u, v)->position);
        }
        const int last = size - 1;
        for (int c = 0; c < (size > 1 ? 4 : 1); ++c) {
            b.corners.push_back(grid.PatchAt(u0 + (c & 1) * last, v0 + (c >> 1) * last)->position);
        }
        return b;
    };
    int answered[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < grids.size(); ++i) {
        for (size_t j = 0; j < grids.size(); ++j) {
            // Every other pair, for the time the sanitizer build takes.
            if (i == j || (i + j) % 2 != 0) continue;
            const LightMap* from = grids[i];
            const LightMap* to = grids[j];
            // One source patch to the whole face, and a source block to a
            // receiving block.
            const std::pair<Block, Block> bundles[] = {{block(*from, 7, 7, 1), block(*to, 0, 0, 16)},
                                                       {block(*from, 4, 4, 4), block(*to, 8, 4, 4)}};
            for (const auto& [sources, receivers] : bundles) {
                const BlockAnswer answer = Bundle(sight, limits, sources, receivers);
                ExpectConsistent(answer, Singles(sight, sources.all, receivers.all));
                ++answered[static_cast<int>(answer)];
            }
        }
    }
    // The level has open floor, a shadowing pillar and faces that cannot
    // see each other: every kind of answer occurs.
    EXPECT_GT(answered[static_cast<int>(BlockAnswer::Clear)], 0);
    EXPECT_GT(answered[static_cast<int>(BlockAnswer::Blocked)], 0);
    EXPECT_GT(answered[static_cast<int>(BlockAnswer::Unknown)], 0);
    FreeMapData(map);
    DestroyTree(root);
}

}  // namespace
}  // namespace vexra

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

#include "fixture_level.h"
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

// The largest distance by which a point lies outside a hull, measured from
// the planes of its faces (each oriented away from the mean of its corners).
double Outside(const BlockHull& hull, const BlockPoint& p) {
    BlockPoint centre;
    for (int i = 0; i < hull.pointCount; ++i) {
        centre = {centre.x + hull.points[i].x, centre.y + hull.points[i].y, centre.z + hull.points[i].z};
    }
    centre = {centre.x / hull.pointCount, centre.y / hull.pointCount, centre.z / hull.pointCount};
    double outside = 0.0;
    for (int f = 0; f < hull.faceCount; ++f) {
        const int begin = hull.faceStart[f], end = hull.faceStart[f + 1];
        // Newell's normal: sound for any planar ring, whatever its corners.
        double n[3] = {0.0, 0.0, 0.0};
        for (int k = begin; k < end; ++k) {
            const BlockPoint& a = hull.points[hull.ring[k]];
            const BlockPoint& b = hull.points[hull.ring[k + 1 == end ? begin : k + 1]];
            n[0] += (a.y - b.y) * (a.z + b.z);
            n[1] += (a.z - b.z) * (a.x + b.x);
            n[2] += (a.x - b.x) * (a.y + b.y);
        }
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (!(length > 1e-12)) continue;  // a sliver gives no direction
        const BlockPoint& o = hull.points[hull.ring[begin]];
        auto along = [&](const BlockPoint& q) {
            return ((q.x - o.x) * n[0] + (q.y - o.y) * n[1] + (q.z - o.z) * n[2]) / length;
        };
        const double sign = along(centre) > 0.0 ? -1.0 : 1.0;
        outside = std::max(outside, sign * along(p));
    }
    return outside;
}

// Every region of a bundle must hold the corners it is built from, also in
// the layouts where planes through three corners are ill-defined or
// repeated: flat sets, corners on a line, corners that coincide.
TEST(BuildBundle, RegionsHoldTheirCorners) {
    struct Layout {
        const char* what;
        std::vector<BlockPoint> sources;
        std::vector<BlockPoint> receivers;
    };
    // A square block of side s at origin o spanned by the unit directions u, v.
    auto square = [](BlockPoint o, BlockPoint u, BlockPoint v, double s) {
        std::vector<BlockPoint> corners;
        for (int c = 0; c < 4; ++c) {
            const double a = (c & 1) * s, b = (c >> 1) * s;
            corners.push_back({static_cast<float>(o.x + a * u.x + b * v.x), static_cast<float>(o.y + a * u.y + b * v.y),
                               static_cast<float>(o.z + a * u.z + b * v.z)});
        }
        return corners;
    };
    const BlockPoint x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    // A tilted frame: the plane 0.6 x + 0.8 z = const, far from the origin.
    const BlockPoint tu{0.8, 0, -0.6}, tv{0, 1, 0};
    std::vector<Layout> layouts = {
        {"facing squares, offset", square({0, 0, 0}, x, y, 8), square({3, 5, 20}, x, y, 8)},
        {"floor to wall", square({0, 0, 0}, x, y, 16), square({40, 2, 3}, y, z, 16)},
        {"one patch to a face", {{3.5, 7.25, 30}}, square({0, 0, 0}, x, y, 60)},
        {"flat, on one tilted plane", square({3001, 17, 2003}, tu, tv, 12), square({3031, 47, 1980.5}, tu, tv, 30)},
        {"flat, one patch in the face's plane", {{10, 10, 0}}, square({-5, 30, 0}, x, y, 4)},
        {"three corners on a line", square({0, 0, 0}, x, y, 8), square({8, 0, 0}, x, z, 8)},
        {"all corners on a line", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, {{4, 4, 4}, {5, 5, 5}, {6, 6, 6}, {9, 9, 9}}},
        {"corners that coincide", square({2, 2, 2}, x, z, 4), square({2, 2, 2}, x, z, 4)},
        {"one point", {{7, -3, 2}}, {{7, -3, 2}, {7, -3, 2}, {7, -3, 2}, {7, -3, 2}}},
        {"a sliver of a block", square({100, 100, 100}, x, y, 1e-3), square({130, 90, 140}, tu, tv, 9)},
    };
    const auto root = SplitX(0, MakeLeaf(true), MakeLeaf(true));
    const SightTree sight = BuildSightTree(root.get());
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        double bound = 0.0;
        for (const auto* corners : {&layout.sources, &layout.receivers}) {
            for (const BlockPoint& p : *corners) bound = std::max({bound, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
        }
        const BlockLimits limits = ComputeBlockLimits(sight, bound, 0.0);
        ASSERT_TRUE(limits.usable);
        BlockScratch scratch;
        PrepareBlockScratch(sight, scratch);
        ASSERT_TRUE(BuildBundle(layout.sources.data(), static_cast<int>(layout.sources.size()),
                                layout.receivers.data(), static_cast<int>(layout.receivers.size()), limits, scratch));
        // Far below any distance between corners, far above the rounding.
        const double tolerance = 1e-7 * limits.scale;
        auto expectHolds = [&](const BlockHull& hull, const std::vector<const BlockPoint*>& corners) {
            for (const BlockPoint* p : corners) {
                EXPECT_LE(Outside(hull, *p), tolerance) << p->x << " " << p->y << " " << p->z;
            }
        };
        std::vector<const BlockPoint*> all, sources, receivers;
        for (const BlockPoint& p : layout.sources) sources.push_back(&p);
        for (const BlockPoint& p : layout.receivers) receivers.push_back(&p);
        all = sources;
        all.insert(all.end(), receivers.begin(), receivers.end());
        expectHolds(scratch.hulls[0], all);
        expectHolds(scratch.hulls[1], sources);
        expectHolds(scratch.hulls[2], receivers);
        // And the hull of all corners is no larger than their own hull: no
        // corner of it lies beyond a plane through three corners that has
        // all corners on one side (a cut left out would leave a corner of
        // the starting box there).
        for (size_t i = 0; i < all.size(); ++i) {
            for (size_t j = i + 1; j < all.size(); ++j) {
                for (size_t k = j + 1; k < all.size(); ++k) {
                    const BlockPoint& a = *all[i];
                    const double e1[3] = {all[j]->x - a.x, all[j]->y - a.y, all[j]->z - a.z};
                    const double e2[3] = {all[k]->x - a.x, all[k]->y - a.y, all[k]->z - a.z};
                    double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                   e1[0] * e2[1] - e1[1] * e2[0]};
                    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                    if (!(length > 1e-6)) continue;
                    auto along = [&](const BlockPoint& q) {
                        return ((q.x - a.x) * n[0] + (q.y - a.y) * n[1] + (q.z - a.z) * n[2]) / length;
                    };
                    double low = 0.0, high = 0.0;
                    for (const BlockPoint* p : all) {
                        low = std::min(low, along(*p));
                        high = std::max(high, along(*p));
                    }
                    const BlockHull& hull = scratch.hulls[0];
                    for (int v = 0; v < hull.pointCount; ++v) {
                        if (high <= 1e-9 * limits.scale) {
                            EXPECT_LE(along(hull.points[v]), high + tolerance);
                        }
                        if (low >= -1e-9 * limits.scale) {
                            EXPECT_GE(along(hull.points[v]), low - tolerance);
                        }
                    }
                }
            }
        }
    }
}

TEST(BundleLineOfSight, FacePairsOfAFixtureLevelAgreeWithTheSingleTests) {
    const test::FixtureLevel level;
    const std::vector<const LightMap*>& grids = level.grids;
    ASSERT_GT(grids.size(), 10u);
    const SightTree& sight = level.sight;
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
}

}  // namespace
}  // namespace vexra

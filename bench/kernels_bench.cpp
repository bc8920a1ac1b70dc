// Google Benchmark kernels of the compile's hot loops: the line-of-sight
// descent (plain recursive over the tree, iterative over its compact copy,
// and in packets of 16: the argument is the lanes of the registers, 1 the
// tests one by one), a bundle of sight tests at once, and the polygon split
// and classification.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "app/compile_job.h"
#include "bench/level_generator.h"
#include "bsp/bsp_tree.h"
#include "bsp/leaf_visibility.h"
#include "bsp/portals.h"
#include "geometry/polygon.h"
#include "mapinput/map_data.h"
#include "radiosity/lighting.h"
#include "radiosity/block_sight.h"
#include "radiosity/light_table.h"
#include "radiosity/sight_tree.h"

namespace {

using namespace vexra;

// The generated 2 x 2-room level up to the flood, and segments between
// points of its faces (the kind of segment the lighting tests).
struct SightFixture {
    MapData map;
    std::unique_ptr<BspNode> root;
    std::vector<std::pair<Vector3, Vector3>> segments;

    SightFixture() {
        bench::LevelSettings settings;
        const bench::GeneratedLevel level = bench::GenerateLevel(settings);
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("vexra-kernels-" + std::to_string(::getpid()) + ".map");
        std::ofstream(path) << level.map;
        LoadMap(path.string(), map);
        std::filesystem::remove(path);
        std::unique_ptr<PortalArray> portals;
        CompileLog noLog({});
        RunTreeStages(map, START_LOCATION, portals, root, noLog);
        FreePortals(portals);

        // Face centres of reached leaves, paired at random.
        std::vector<Vector3> points;
        WalkInOrder(root.get(), [&](BspNode& node) {
            if (!node.IsLeaf() || !node.reached) return;
            for (const Polygon& face : node.faces) {
                Vector3 sum;
                for (const Vector3& v : face.vertices) sum = Add(sum, v);
                points.push_back(Scale(sum, 1.0f / static_cast<float>(face.vertices.size())));
            }
        });
        std::mt19937 random(1);
        std::uniform_int_distribution<size_t> pick(0, points.size() - 1);
        for (int i = 0; i < 4096; ++i) segments.emplace_back(points[pick(random)], points[pick(random)]);
    }
    ~SightFixture() {
        DestroyTree(root);
        FreeMapData(map);
    }
};

SightFixture& Sight() {
    static SightFixture fixture;
    return fixture;
}

void BM_LineOfSightPlain(benchmark::State& state) {
    SightFixture& fixture = Sight();
    size_t i = 0;
    for (auto _ : state) {
        const auto& [a, b] = fixture.segments[i++ % fixture.segments.size()];
        benchmark::DoNotOptimize(LineOfSight(fixture.root.get(), a, b));
    }
}
BENCHMARK(BM_LineOfSightPlain);

void BM_LineOfSightCompact(benchmark::State& state) {
    SightFixture& fixture = Sight();
    const SightTree tree = BuildSightTree(fixture.root.get());
    SightStack stack;
    PrepareSightStack(tree, stack);
    size_t i = 0;
    for (auto _ : state) {
        const auto& [a, b] = fixture.segments[i++ % fixture.segments.size()];
        benchmark::DoNotOptimize(LineOfSight(tree, a, b, stack));
    }
}
BENCHMARK(BM_LineOfSightCompact);

// Packets of 16 tests from one face centre to the far ends of 16 fixture
// segments (the lighting's packets share their source); time per packet.
void BM_LineOfSightPacket(benchmark::State& state) {
    SightFixture& fixture = Sight();
    const SightTree tree = BuildSightTree(fixture.root.get());
    SightStack stack;
    PrepareSightStack(tree, stack);
    const SightWidth width = state.range(0) == 16 ? SightWidth::Sixteen
                             : state.range(0) == 8 ? SightWidth::Eight
                                                   : SightWidth::One;
    if (!SightWidthAvailable(width)) {
        state.SkipWithError("this processor has not got the width");
        return;
    }
    const size_t packets = fixture.segments.size() / SIGHT_LANES;
    size_t i = 0;
    Vector3 from[SIGHT_LANES];
    Vector3 to[SIGHT_LANES];
    for (auto _ : state) {
        const size_t first = (i++ % packets) * SIGHT_LANES;
        for (int k = 0; k < SIGHT_LANES; ++k) {
            from[k] = fixture.segments[first].first;
            to[k] = fixture.segments[first + static_cast<size_t>(k)].second;
        }
        benchmark::DoNotOptimize(LineOfSightPacketAs(width, tree, tree.root, from, to, SIGHT_LANES, stack));
    }
}
BENCHMARK(BM_LineOfSightPacket)->Arg(16)->Arg(8)->Arg(1);

// Bundles between the light-map grids of the level's faces, in pairs of
// faces picked at random.
struct BundleFixture {
    std::vector<const LightMap*> grids;
    SightTree tree;
    BlockLimits limits;
    std::vector<std::pair<const LightMap*, const LightMap*>> pairs;

    BundleFixture() {
        SightFixture& fixture = Sight();
        BuildLightMaps(fixture.root.get(), LightTable{});
        WalkInOrder(fixture.root.get(), [&](BspNode& node) {
            for (const LightMap& lightMap : node.lightMaps) grids.push_back(&lightMap);
        });
        tree = BuildSightTree(fixture.root.get());
        limits = LightMapBlockLimits(tree, grids);
        std::mt19937 random(1);
        std::uniform_int_distribution<size_t> pick(0, grids.size() - 1);
        for (int i = 0; i < 256; ++i) pairs.emplace_back(grids[pick(random)], grids[pick(random)]);
    }
};

BundleFixture& Bundles() {
    static BundleFixture fixture;
    return fixture;
}

BlockPoint CornerPoint(const LightMap& grid, int u, int v) {
    const Vector3 p = grid.PatchAt(u, v)->position;
    return BlockPoint{p.x, p.y, p.z};
}

// The corners of the size x size block of patches at (u0, v0).
void BlockCorners(const LightMap& grid, int u0, int v0, int size, BlockPoint corners[4]) {
    const int last = size - 1;
    corners[0] = CornerPoint(grid, u0, v0);
    corners[1] = CornerPoint(grid, u0 + last, v0);
    corners[2] = CornerPoint(grid, u0, v0 + last);
    corners[3] = CornerPoint(grid, u0 + last, v0 + last);
}

// The k-th bundle of the fixture's face pairs: the 4 x 4 source block at
// (u0, 4) of the first face (or its patch (7, 7) alone when sourceCount is
// 1) and the 4 x 4 receiving block at (8, u0) of the second, u0 going
// through 0, 4, 8 and 12 once per round of the pairs.
void PickBlocks(const BundleFixture& fixture, size_t k, int sourceCount, BlockPoint sources[4],
                BlockPoint receivers[4]) {
    const auto& [from, to] = fixture.pairs[k % fixture.pairs.size()];
    const int u0 = static_cast<int>(k / fixture.pairs.size() % 4) * 4;
    if (sourceCount == 4) {
        BlockCorners(*from, u0, 4, 4, sources);
    } else {
        sources[0] = CornerPoint(*from, 7, 7);
    }
    BlockCorners(*to, 8, u0, 4, receivers);
}

// One source patch (7, 7) against a whole receiving face, as the bounce asks
// them: the regions and the descent.
void BM_BundleLineOfSight(benchmark::State& state) {
    BundleFixture& fixture = Bundles();
    BlockScratch scratch;
    PrepareBlockScratch(fixture.tree, scratch);
    size_t i = 0;
    for (auto _ : state) {
        const auto& [from, to] = fixture.pairs[i++ % fixture.pairs.size()];
        const BlockPoint source = CornerPoint(*from, 7, 7);
        BlockPoint receivers[4];
        BlockCorners(*to, 0, 0, LIGHTMAP_SIZE, receivers);
        BuildBundle(&source, 1, receivers, 4, fixture.limits, scratch);
        benchmark::DoNotOptimize(BundleLineOfSight(fixture.tree, fixture.limits, scratch, fixture.tree.root));
    }
}
BENCHMARK(BM_BundleLineOfSight);

// A block of 4 x 4 source patches against a block of 4 x 4 receiving
// patches, as the direct lighting asks them: the regions and the descent.
void BM_BundleLineOfSightBlocks(benchmark::State& state) {
    BundleFixture& fixture = Bundles();
    BlockScratch scratch;
    PrepareBlockScratch(fixture.tree, scratch);
    size_t i = 0;
    for (auto _ : state) {
        BlockPoint sources[4], receivers[4];
        PickBlocks(fixture, i++, 4, sources, receivers);
        BuildBundle(sources, 4, receivers, 4, fixture.limits, scratch);
        benchmark::DoNotOptimize(BundleLineOfSight(fixture.tree, fixture.limits, scratch, fixture.tree.root));
    }
}
BENCHMARK(BM_BundleLineOfSightBlocks);

// The regions of a bundle alone, without the descent: 4 source corners and
// 4 receiving corners (blocks of 4 x 4 patches, as the direct lighting asks
// them) for range(0) = 4, one source centre (the bounce's case) for 1.
void BM_BuildBundle(benchmark::State& state) {
    BundleFixture& fixture = Bundles();
    const int sourceCount = static_cast<int>(state.range(0));
    BlockScratch scratch;
    PrepareBlockScratch(fixture.tree, scratch);
    size_t i = 0;
    for (auto _ : state) {
        BlockPoint sources[4], receivers[4];
        PickBlocks(fixture, i++, sourceCount, sources, receivers);
        benchmark::DoNotOptimize(BuildBundle(sources, sourceCount, receivers, 4, fixture.limits, scratch));
    }
}
BENCHMARK(BM_BuildBundle)->Arg(4)->Arg(1);

Polygon Octagon() {
    Polygon polygon;
    for (int i = 0; i < 8; ++i) {
        const float angle = static_cast<float>(i) * 0.785398f;
        polygon.vertices.push_back({64.0f * std::cos(angle), 64.0f * std::sin(angle), 16.0f});
    }
    return polygon;
}

void BM_SplitPolygon(benchmark::State& state) {
    const Polygon polygon = Octagon();
    const Plane plane(0.6f, 0.8f, 0.0f, -5.0f);
    for (auto _ : state) {
        Polygon back, front;
        benchmark::DoNotOptimize(Split(plane, polygon, back, front));
        benchmark::DoNotOptimize(back.vertices.data());
    }
}
BENCHMARK(BM_SplitPolygon);

void BM_ClassifyPolygon(benchmark::State& state) {
    const Polygon polygon = Octagon();
    const Plane planes[] = {Plane(0.6f, 0.8f, 0.0f, -5.0f), Plane(0, 0, 1, -100.0f), Plane(0, 0, 1, -16.0f)};
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Classify(polygon, planes[i++ % 3]));
}
BENCHMARK(BM_ClassifyPolygon);

}  // namespace

BENCHMARK_MAIN();

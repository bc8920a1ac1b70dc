// Google Benchmark kernels of the compile's hot loops: the line-of-sight
// descent (plain recursive over the tree, and iterative over its compact
// copy), a bundle of sight tests at once, and the polygon split and
// classification.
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

// Bundles between the light-map grids of the level's faces: one source
// patch (7, 7) against a whole receiving face, as the bounce asks them.
void BM_BundleLineOfSight(benchmark::State& state) {
    SightFixture& fixture = Sight();
    BuildLightMaps(fixture.root.get(), LightTable{});
    std::vector<const LightMap*> grids;
    WalkInOrder(fixture.root.get(), [&](BspNode& node) {
        for (const LightMap& lightMap : node.lightMaps) grids.push_back(&lightMap);
    });
    const SightTree tree = BuildSightTree(fixture.root.get());
    const BlockLimits limits = LightMapBlockLimits(tree, grids);
    BlockScratch scratch;
    PrepareBlockScratch(tree, scratch);
    std::mt19937 random(1);
    std::uniform_int_distribution<size_t> pick(0, grids.size() - 1);
    std::vector<std::pair<const LightMap*, const LightMap*>> pairs;
    for (int i = 0; i < 256; ++i) pairs.emplace_back(grids[pick(random)], grids[pick(random)]);
    auto point = [](Vector3 p) { return BlockPoint{p.x, p.y, p.z}; };
    size_t i = 0;
    for (auto _ : state) {
        const auto& [from, to] = pairs[i++ % pairs.size()];
        const BlockPoint source = point(from->PatchAt(7, 7)->position);
        const BlockPoint receivers[4] = {point(to->PatchAt(0, 0)->position), point(to->PatchAt(15, 0)->position),
                                         point(to->PatchAt(0, 15)->position), point(to->PatchAt(15, 15)->position)};
        BuildBundle(&source, 1, receivers, 4, limits, scratch);
        benchmark::DoNotOptimize(BundleLineOfSight(tree, limits, scratch, tree.root));
    }
}
BENCHMARK(BM_BundleLineOfSight);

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

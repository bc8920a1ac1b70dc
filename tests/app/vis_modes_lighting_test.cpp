// Lighting with exact and with beam visible sets. The two kinds of set
// differ, and a patch only sends light into the leaves of its own leaf's
// set, so light maps may differ; everything else in the file must not. Every
// texel that differs is traced to the transfers behind it, and each such
// transfer must have a cause other than a sight line the beam sets lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "app/compile_job.h"
#include "base/worker_thread.h"
#include "bench/level_generator.h"
#include "radiosity/lighting.h"
#include "tests/support/compile_helpers.h"
#include "tests/support/files.h"

namespace vexra {
namespace {

namespace fs = std::filesystem;
using test::RecordingSink;

// One mode's compile of the shared tree: the sets and light maps of every
// written leaf (by position in `Compiled::leaves`) and the file read back.
struct ModeResult {
    std::vector<std::vector<bool>> sees;  // [source leaf][leaf]
    std::vector<std::vector<LightMap>> lightMaps;
    std::vector<uint8_t> bytes;
    CompiledMap compiled;
};

// Both modes run on one tree, so leaves, faces and patch positions are the
// same objects for both.
struct Compiled {
    std::unique_ptr<BspNode> root;
    std::vector<BspNode*> leaves;  // written leaves, in in-order
    std::unordered_map<const BspNode*, int> leafIndex;
    ModeResult exact;
    ModeResult beam;
};

// The stages of CompileJob after the load, with the tree kept so that
// differences can be traced back to patches.
void CompileBothModes(const std::string& mapPath, const std::string& radPath, const fs::path& folder,
                      Compiled& out) {
    RecordingSink sink;
    sink.input = mapPath;
    sink.rad = radPath;
    MapData map;
    ASSERT_TRUE(LoadMap(mapPath, map));
    std::unique_ptr<PortalArray> portals;
    CompileLog log({});
    ASSERT_TRUE(RunTreeStages(map, START_LOCATION, portals, out.root, log));
    WalkInOrder(out.root.get(), [&](BspNode& node) {
        if (!node.IsLeaf() || !node.reached) return;
        out.leafIndex[&node] = static_cast<int>(out.leaves.size());
        out.leaves.push_back(&node);
    });
    LightTable lights = LoadLightTable(map.textures, radPath);

    for (auto [mode, result] : {std::pair{VisMode::Exact, &out.exact}, std::pair{VisMode::Beam, &out.beam}}) {
        VisibilityOptions visibility;
        visibility.mode = mode;
        BuildVisibleSets(out.root.get(), visibility);
        result->sees.assign(out.leaves.size(), std::vector<bool>(out.leaves.size(), false));
        for (size_t l = 0; l < out.leaves.size(); ++l) {
            for (const BspNode* seen : out.leaves[l]->visibleLeaves) {
                const auto it = out.leafIndex.find(seen);
                if (it != out.leafIndex.end()) result->sees[l][static_cast<size_t>(it->second)] = true;
            }
        }
        BuildLightMaps(out.root.get(), lights);
        DirectLighting(out.root.get(), out.root.get(), LightingOptions{});
        ComputeFaceAverages(out.root.get());
        BounceLighting(out.root.get(), out.root.get(), LightingOptions{});
        sink.output = (folder / (mode == VisMode::Exact ? "exact.vxm" : "beam.vxm")).string();
        ASSERT_EQ(WriteCompiledMap(out.root.get(), map), WriteResult::Written);
        for (BspNode* leaf : out.leaves) result->lightMaps.push_back(leaf->lightMaps);
        const std::optional<FormatError> error =
            test::ReadCompiledMapFile(sink.output, result->bytes, result->compiled);
        ASSERT_FALSE(error.has_value()) << error->Describe();
    }
    FreeLightTable(lights);
    FreePortals(portals);
}

// Whether p lies in the closed region of leaf, within the tolerance the
// line-of-sight test gives a plane.
bool InsideLeaf(const BspNode* leaf, Vector3 p) {
    for (const BspNode* node = leaf; node->parent; node = node->parent) {
        const float d = Distance(node->parent->plane, p);
        if (node->parent->front.get() == node ? d <= -PLANE_EPSILON : d >= PLANE_EPSILON) return false;
    }
    return true;
}

// Why a texel differs: a transfer that one mode makes and the other does
// not, told by where its end points lie, or a bounce made in both modes
// from a face whose direct light (and so its average) differs.
enum Cause {
    SourceOutsideLeaf,    // the sending patch centre lies outside its face's leaf
    ReceiverOutsideLeaf,  // the receiving one does
    BothInside,           // a sight line from leaf to leaf that one set lacks
    ChangedBounce,
    CAUSE_COUNT
};
constexpr const char* CAUSE_NAMES[CAUSE_COUNT] = {"source outside its leaf", "receiver outside its leaf",
                                                  "both inside their leaves", "bounce of a changed face"};

struct Sender {
    Vector3 position;
    Vector3 normal;
    int leaf;
    const LightMap* ownMap;  // a bounce does not light its own face
    bool bounce;
    size_t face;             // bounce: index in its leaf's light maps
};

struct Tally {
    int64_t texels = 0, differing = 0, faces = 0;
    int64_t byCause[CAUSE_COUNT] = {};  // texels with at least one transfer of that cause
    int64_t beamOnly = 0;               // texels with a transfer only the beam set allows
    int64_t unexplained = 0;
    std::vector<std::string> faults;    // BothInside transfers the beam sets lack
};

Tally CompareModes(const Compiled& c) {
    Tally tally;
    const CompiledMap& exact = c.exact.compiled;
    const CompiledMap& beam = c.beam.compiled;
    // Every lump but the sets and light maps is the same byte for byte.
    for (int lump = 0; lump < LUMP_COUNT; ++lump) {
        if (lump == LUMP_VISIBILITY || lump == LUMP_LIGHTMAPS) continue;
        const LumpEntry a = exact.directory[static_cast<size_t>(lump)];
        const LumpEntry b = beam.directory[static_cast<size_t>(lump)];
        EXPECT_TRUE(a.length == b.length &&
                    std::equal(c.exact.bytes.begin() + a.offset, c.exact.bytes.begin() + a.offset + a.length,
                               c.beam.bytes.begin() + b.offset))
            << "lump " << lump;
    }
    EXPECT_EQ(exact.lightMaps.size(), beam.lightMaps.size());
    if (exact.lightMaps.size() != beam.lightMaps.size()) return tally;

    std::vector<Sender> senders;
    for (size_t l = 0; l < c.leaves.size(); ++l) {
        const std::vector<LightMap>& maps = c.exact.lightMaps[l];
        for (size_t f = 0; f < maps.size(); ++f) {
            const LightMap& map = maps[f];
            if (map.patches.empty()) continue;
            if (map.patches[0].light.intensity != 0) {
                for (const Patch& patch : map.patches)
                    senders.push_back({patch.position, map.normal, static_cast<int>(l), &map, false, f});
            } else {
                senders.push_back({map.PatchAt(BOUNCE_SAMPLE_U, BOUNCE_SAMPLE_V)->position, map.normal,
                                   static_cast<int>(l), &map, true, f});
            }
        }
    }
    auto averageChanged = [&](const Sender& s) {
        const LightValue& a = c.exact.lightMaps[static_cast<size_t>(s.leaf)][s.face].average;
        const LightValue& b = c.beam.lightMaps[static_cast<size_t>(s.leaf)][s.face].average;
        return a.red != b.red || a.green != b.green || a.blue != b.blue || a.intensity != b.intensity;
    };

    for (size_t l = 0; l < c.leaves.size(); ++l) {
        const BspNode* leaf = c.leaves[l];
        for (size_t f = 0; f < leaf->lightMaps.size(); ++f) {
            const int32_t face = leaf->firstFace + static_cast<int32_t>(f);
            const LightMap& target = c.exact.lightMaps[l][f];
            bool faceDiffers = false;
            for (int v = 0; v < LIGHTMAP_SIZE; ++v) {
                for (int u = 0; u < LIGHTMAP_SIZE; ++u) {
                    ++tally.texels;
                    if (std::equal(exact.Texel(face, u, v), exact.Texel(face, u, v) + 3, beam.Texel(face, u, v)))
                        continue;
                    ++tally.differing;
                    faceDiffers = true;
                    if (target.patches.empty()) {
                        ++tally.unexplained;
                        continue;
                    }
                    const Vector3 r = target.PatchAt(u, v)->position;
                    const Plane targetPlane = Plane::FromPointNormal(target.PatchAt(0, 0)->position, target.normal);
                    bool seen[CAUSE_COUNT] = {};
                    bool beamOnly = false;
                    for (const Sender& s : senders) {
                        const bool inExact = c.exact.sees[static_cast<size_t>(s.leaf)][l];
                        const bool inBeam = c.beam.sees[static_cast<size_t>(s.leaf)][l];
                        if (!inExact && !inBeam) continue;
                        if (inExact == inBeam && !(s.bounce && averageChanged(s))) continue;
                        if (s.bounce && s.ownMap == &target) continue;
                        // The facing tests and the sight test of a transfer.
                        if (Distance(targetPlane, s.position) < 0.0f) continue;
                        if (Distance(Plane::FromPointNormal(s.position, s.normal), r) < 0.0f) continue;
                        if (!LineOfSight(c.root.get(), s.position, r)) continue;
                        if (inExact == inBeam) {
                            seen[ChangedBounce] = true;
                            continue;
                        }
                        const bool sourceInside = InsideLeaf(c.leaves[static_cast<size_t>(s.leaf)], s.position);
                        const bool receiverInside = InsideLeaf(leaf, r);
                        if (inBeam) beamOnly = true;
                        if (!sourceInside) seen[SourceOutsideLeaf] = true;
                        else if (!receiverInside) seen[ReceiverOutsideLeaf] = true;
                        else {
                            seen[BothInside] = true;
                            if (inExact && tally.faults.size() < 5) {
                                std::ostringstream text;
                                text << (s.bounce ? "bounce" : "direct") << " from leaf "
                                     << c.leaves[static_cast<size_t>(s.leaf)]->number << " at (" << s.position.x
                                     << " " << s.position.y << " " << s.position.z << ") to leaf "
                                     << leaf->number << " face " << face << " texel (" << u << " " << v
                                     << ") at (" << r.x << " " << r.y << " " << r.z << ")";
                                tally.faults.push_back(text.str());
                            }
                        }
                    }
                    bool any = false;
                    for (int cause = 0; cause < CAUSE_COUNT; ++cause) {
                        if (seen[cause]) ++tally.byCause[cause];
                        any = any || seen[cause];
                    }
                    if (beamOnly) ++tally.beamOnly;
                    if (!any) ++tally.unexplained;
                }
            }
            if (faceDiffers) ++tally.faces;
        }
    }
    return tally;
}

void Report(const std::string& level, const Tally& t) {
    std::printf("%s: %lld texels, %lld differ on %lld faces; %lld with a beam-only transfer; unexplained %lld\n",
                level.c_str(), static_cast<long long>(t.texels), static_cast<long long>(t.differing),
                static_cast<long long>(t.faces), static_cast<long long>(t.beamOnly),
                static_cast<long long>(t.unexplained));
    for (int cause = 0; cause < CAUSE_COUNT; ++cause)
        std::printf("  %s: %lld\n", CAUSE_NAMES[cause], static_cast<long long>(t.byCause[cause]));
    for (const std::string& fault : t.faults) std::printf("  lost sight line: %s\n", fault.c_str());
    ::testing::Test::RecordProperty(level + "_texels_differing", static_cast<int>(t.differing));
}

class VisModesLighting : public ::testing::Test {
protected:
    Tally Run(const std::string& mapPath, const std::string& radPath) {
        Compiled compiled;
        Tally tally;
        RunOnWorkerThread([&] {
            CompileBothModes(mapPath, radPath, folder.Path(), compiled);
            if (!::testing::Test::HasFatalFailure()) tally = CompareModes(compiled);
        });
        return tally;
    }

    test::ScratchFolder folder;
};

// A differing texel must come from a transfer one set allows and the other
// does not, or from the bounce of a face so changed; a transfer the beam set
// lacks between two patches that lie inside their leaves is a lost sight line.
void ExpectExplained(const Tally& t) {
    EXPECT_EQ(t.unexplained, 0);
    EXPECT_TRUE(t.faults.empty()) << t.faults.front();
}

TEST_F(VisModesLighting, SampleLevel) {
    const Tally t = Run(VEXRA_SOURCE_DIR "/examples/three_rooms.map", VEXRA_SOURCE_DIR "/examples/three_rooms.rad");
    Report("three_rooms", t);
    ExpectExplained(t);
}

TEST_F(VisModesLighting, GeneratedTwoByTwo) {
    bench::LevelSettings settings;
    settings.seed = 1;
    const bench::GeneratedLevel level = bench::GenerateLevel(settings);
    std::ofstream(folder / "level.map") << level.map;
    std::ofstream(folder / "level.rad") << level.rad;
    const Tally t = Run((folder / "level.map").string(), (folder / "level.rad").string());
    Report("generated 2x2", t);
    ExpectExplained(t);
}

}  // namespace
}  // namespace vexra

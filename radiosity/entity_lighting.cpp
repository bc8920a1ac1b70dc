// The stage that shoots the map's light entities (entity_lights.h; the
// formulas are on the page at the top of entity_lights.cpp).
//
// Why the light maps are the same for every thread count
// -------------------------------------------------------
// Each point light is shot like an emitting patch: its receivers are the
// faces of the leaves in its own leaf's visible set, and every transfer is
// confirmed by the lighting's line-of-sight test. The stage first lists,
// for every receiving face, the lights that reach it, in light order; then
// each face, on whatever thread, sums its lights' contributions patch by
// patch in that order, in double, and adds each patch's sums to its light
// once at the end. A face touches only its own patches, and the order of
// every sum is fixed by the lists, so no thread count or schedule changes a
// byte. The sight tests are made sixteen at a time (LineOfSightPacket),
// with the same answers as one by one.
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/progress_sink.h"
#include "radiosity/entity_lights.h"
#include "radiosity/light_transfer.h"
#include "radiosity/sight_tree.h"

namespace vexra {

namespace {

constexpr double REFERENCE_DISTANCE = 128.0;
// Contributions smaller than this (texel units) count as none.
constexpr double GATE = 0.1;
// The nearest distance a falloff is worked out for.
constexpr double NEAREST = 1.0;
// How far before the sky face the sun's sight line ends, along the ray.
constexpr float SKY_STEP_BACK = 1.0f;
// Positions of lights outside the level named in the report.
constexpr size_t REPORTED_POSITIONS = 5;

double Falloff(const PointLight& light, double d);

// The falloff in texel units.
double Value(const PointLight& light, double d) { return light.gain * Falloff(light, d); }

double Falloff(const PointLight& light, double d) {
    const double b = light.brightness;
    const double scaled = d * light.scale;
    switch (light.falloff) {
        case LightFalloff::Linear: {
            const double magnitude = std::max(0.0, std::fabs(b) - scaled);
            return b < 0.0 ? -magnitude : magnitude;
        }
        case LightFalloff::LinearToDistance: return b * std::max(0.0, 1.0 - d / light.falloffDistance);
        case LightFalloff::Inverse: return b * REFERENCE_DISTANCE / scaled;
        case LightFalloff::InverseSquare: return b * (REFERENCE_DISTANCE * REFERENCE_DISTANCE) / (scaled * scaled);
        case LightFalloff::InverseSquareSoft: {
            const double far = REFERENCE_DISTANCE + scaled;
            return b * (REFERENCE_DISTANCE * REFERENCE_DISTANCE) / (far * far);
        }
        case LightFalloff::None:
        case LightFalloff::LocalMinimum: return b;
    }
    return 0.0;
}

// The distance beyond which the falloff stays below GATE (infinite for
// none); the angle and cone terms are at most 1, so nothing beyond it counts.
double Reach(const PointLight& light) {
    const double b = std::fabs(light.brightness) * light.gain;
    if (b < GATE) return 0.0;
    switch (light.falloff) {
        case LightFalloff::Linear: return std::fabs(light.brightness) / light.scale;
        case LightFalloff::LinearToDistance: return light.falloffDistance;
        case LightFalloff::Inverse: return b * REFERENCE_DISTANCE / (GATE * light.scale);
        case LightFalloff::InverseSquare: return REFERENCE_DISTANCE * std::sqrt(b / GATE) / light.scale;
        case LightFalloff::InverseSquareSoft: return REFERENCE_DISTANCE * std::sqrt(b / GATE) / light.scale;
        case LightFalloff::None:
        case LightFalloff::LocalMinimum: return std::numeric_limits<double>::infinity();
    }
    return 0.0;
}

struct Receiver {
    LightMap* map = nullptr;
    Plane plane;        // through patch (0, 0), the face's normal
    Vector3 low, high;  // box of its patch centres
};

// The node the flood's descent stops at for p: a leaf, or an interior node
// whose child on p's side is missing (solid).
const BspNode* NodeAt(const BspNode* root, Vector3 p) {
    const BspNode* node = root;
    while (node && !node->IsLeaf()) {
        const BspNode* next = Distance(node->plane, p) <= -PLANE_EPSILON ? node->back.get() : node->front.get();
        if (!next) return node;
        node = next;
    }
    return node;
}

double BoxDistance(const Vector3& low, const Vector3& high, const Vector3& p) {
    auto axis = [](double lo, double hi, double c) { return c < lo ? lo - c : (c > hi ? c - hi : 0.0); };
    const double dx = axis(low.x, high.x, p.x);
    const double dy = axis(low.y, high.y, p.y);
    const double dz = axis(low.z, high.z, p.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool IsSkyName(const std::string& name) {
    size_t at = !name.empty() && name.front() == '"' ? 1 : 0;
    const char* sky = "sky";
    for (int i = 0; i < 3; ++i, ++at) {
        if (at >= name.size() || std::tolower(static_cast<unsigned char>(name[at])) != sky[i]) return false;
    }
    return true;
}

// The sky faces seen along one sun direction: each face projected onto the
// plane across the direction, in a grid of cells, so that a patch's ray
// meets only the faces of its cell.
class SkyWindows {
public:
    SkyWindows(const std::vector<const Polygon*>& faces, Vector3 towardSun) : m_toward(towardSun) {
        // An axis across the direction, then the third of the frame.
        const Vector3 other = std::fabs(towardSun.x) < 0.9f ? Vector3(1, 0, 0) : Vector3(0, 1, 0);
        m_e1 = Normalized(Cross(towardSun, other));
        m_e2 = Cross(towardSun, m_e1);
        double lowU = std::numeric_limits<double>::infinity();
        double lowV = lowU;
        double highU = -lowU;
        double highV = -lowU;
        for (const Polygon* face : faces) {
            if (face->VertexCount() < 3) continue;
            Window window;
            window.plane = Plane::FromPoints(face->vertices[0], face->vertices[1], face->vertices[2]);
            // The ray toward the sun meets the face from its front only.
            window.facing = -Dot(window.plane.normal, towardSun);
            if (!(window.facing > 0.0f)) continue;
            window.low[0] = window.low[1] = std::numeric_limits<double>::infinity();
            window.high[0] = window.high[1] = -std::numeric_limits<double>::infinity();
            for (const Vector3& v : face->vertices) {
                const double u = Dot(v, m_e1);
                const double w = Dot(v, m_e2);
                window.corners.push_back({u, w});
                window.low[0] = std::min(window.low[0], u);
                window.low[1] = std::min(window.low[1], w);
                window.high[0] = std::max(window.high[0], u);
                window.high[1] = std::max(window.high[1], w);
            }
            lowU = std::min(lowU, window.low[0]);
            lowV = std::min(lowV, window.low[1]);
            highU = std::max(highU, window.high[0]);
            highV = std::max(highV, window.high[1]);
            m_windows.push_back(std::move(window));
        }
        if (m_windows.empty()) return;
        m_origin[0] = lowU;
        m_origin[1] = lowV;
        const double extent = std::max({highU - lowU, highV - lowV, 1.0});
        m_cells = 256;
        m_cellSize = extent / m_cells;
        m_grid.resize(static_cast<size_t>(m_cells) * m_cells);
        for (size_t i = 0; i < m_windows.size(); ++i) {
            const Window& window = m_windows[i];
            const int u0 = Cell(window.low[0], 0), u1 = Cell(window.high[0], 0);
            const int v0 = Cell(window.low[1], 1), v1 = Cell(window.high[1], 1);
            for (int v = v0; v <= v1; ++v)
                for (int u = u0; u <= u1; ++u)
                    m_grid[static_cast<size_t>(v) * m_cells + u].push_back(static_cast<uint32_t>(i));
        }
    }

    size_t Count() const { return m_windows.size(); }

    // The end of the sight line from p toward the sun: just before the
    // nearest sky face the ray meets; empty when it meets none.
    std::optional<Vector3> Target(Vector3 p) const {
        if (m_windows.empty()) return std::nullopt;
        const double u = Dot(p, m_e1);
        const double w = Dot(p, m_e2);
        const double cu = (u - m_origin[0]) / m_cellSize;
        const double cw = (w - m_origin[1]) / m_cellSize;
        if (!(cu >= 0.0 && cw >= 0.0 && cu <= m_cells && cw <= m_cells)) return std::nullopt;
        const int iu = std::min(static_cast<int>(cu), m_cells - 1);
        const int iw = std::min(static_cast<int>(cw), m_cells - 1);
        double nearest = std::numeric_limits<double>::infinity();
        for (const uint32_t i : m_grid[static_cast<size_t>(iw) * m_cells + iu]) {
            const Window& window = m_windows[i];
            if (u < window.low[0] || u > window.high[0] || w < window.low[1] || w > window.high[1]) continue;
            const double t = static_cast<double>(Distance(window.plane, p)) / window.facing;
            if (!(t > 0.0) || t >= nearest) continue;
            if (Inside(window, u, w)) nearest = t;
        }
        if (!std::isfinite(nearest)) return std::nullopt;
        const float t = static_cast<float>(nearest) - SKY_STEP_BACK;
        if (t <= 0.0f) return p;
        return Add(p, Scale(m_toward, t));
    }

private:
    struct Window {
        Plane plane;
        float facing = 0;  // cos between the ray and the face's normal, reversed
        std::vector<std::array<double, 2>> corners;
        double low[2], high[2];
    };

    int Cell(double value, int axis) const {
        const int cell = static_cast<int>((value - m_origin[axis]) / m_cellSize);
        return std::clamp(cell, 0, m_cells - 1);
    }

    // Inside the convex outline or on its edge, whichever way it winds.
    static bool Inside(const Window& window, double u, double w) {
        bool positive = false;
        bool negative = false;
        const size_t count = window.corners.size();
        for (size_t i = 0; i < count; ++i) {
            const auto& a = window.corners[i];
            const auto& b = window.corners[(i + 1) % count];
            const double cross = (b[0] - a[0]) * (w - a[1]) - (b[1] - a[1]) * (u - a[0]);
            if (cross > 0.0) positive = true;
            if (cross < 0.0) negative = true;
            if (positive && negative) return false;
        }
        return true;
    }

    Vector3 m_toward;
    Vector3 m_e1, m_e2;
    std::vector<Window> m_windows;
    double m_origin[2] = {0, 0};
    double m_cellSize = 1;
    int m_cells = 0;
    std::vector<std::vector<uint32_t>> m_grid;
};

// One sight test waiting in a packet and what a clear answer adds.
struct Waiting {
    int t;
    double value;
    const double* colour;
    bool floor;  // raises the patch to value * colour instead of adding
};

struct Scratch {
    SightStack stack;
};

}  // namespace

void ScaleLightTable(LightTable& table, double scale) {
    for (auto it = table.begin(); it != table.end();) {
        const double scaled = std::round(static_cast<double>(it->second.intensity) * scale);
        const double limited = std::clamp(scaled, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                          static_cast<double>(std::numeric_limits<int32_t>::max()));
        it->second.intensity = static_cast<int32_t>(limited);
        it = it->second.intensity == 0 ? table.erase(it) : std::next(it);
    }
}

EntityLightingReport EntityLighting(BspNode* root, const EntityLightSet& lights, const TextureTable& textures,
                                    int threads) {
    EntityLightingReport report;

    // The receiving faces, leaf by leaf, and the sky faces of every leaf.
    std::vector<bool> skyTexture;
    for (const TextureEntry& entry : textures.entries) {
        if (entry.index < 0) continue;
        const size_t index = static_cast<size_t>(entry.index);
        if (skyTexture.size() <= index) skyTexture.resize(index + 1);
        skyTexture[index] = IsSkyName(entry.name);
    }
    std::vector<Receiver> receivers;
    std::unordered_map<const BspNode*, std::pair<uint32_t, uint32_t>> leafReceivers;
    std::vector<const Polygon*> skyFaces;
    WalkInOrder(root, [&](BspNode& node) {
        if (!node.IsLeaf()) return;
        for (const Polygon& face : node.faces) {
            const int32_t texture = face.textureIndex;
            const size_t index = static_cast<size_t>(texture);
            if (texture >= 0 && index < skyTexture.size() && skyTexture[index]) skyFaces.push_back(&face);
        }
        if (!node.reached) return;
        const uint32_t first = static_cast<uint32_t>(receivers.size());
        for (LightMap& map : node.lightMaps) {
            if (!HasPatchGrid(map)) continue;
            Receiver receiver;
            receiver.map = &map;
            receiver.plane = Plane::FromPointNormal(map.patches[0].position, map.normal);
            const float inf = std::numeric_limits<float>::infinity();
            receiver.low = {inf, inf, inf};
            receiver.high = {-inf, -inf, -inf};
            for (const Patch& patch : map.patches) {
                const Vector3& p = patch.position;
                receiver.low = {std::min(receiver.low.x, p.x), std::min(receiver.low.y, p.y),
                                std::min(receiver.low.z, p.z)};
                receiver.high = {std::max(receiver.high.x, p.x), std::max(receiver.high.y, p.y),
                                 std::max(receiver.high.z, p.z)};
            }
            receivers.push_back(receiver);
        }
        leafReceivers.emplace(&node, std::make_pair(first, static_cast<uint32_t>(receivers.size())));
    });

    // The lights that reach each receiving face, in light order.
    std::vector<std::vector<uint32_t>> reaching(receivers.size());
    for (size_t i = 0; i < lights.points.size(); ++i) {
        const PointLight& light = lights.points[i];
        const BspNode* node = NodeAt(root, light.position);
        if (!node || !node->IsLeaf() || !node->reached) {
            ++report.outside;
            if (report.outsidePositions.size() < REPORTED_POSITIONS) report.outsidePositions.push_back(light.position);
            continue;
        }
        ++report.shot;
        const double reach = Reach(light);
        std::vector<const BspNode*> leaves(node->visibleLeaves.begin(), node->visibleLeaves.end());
        if (leaves.empty()) leaves.push_back(node);
        std::unordered_set<const BspNode*> seen;
        for (const BspNode* leaf : leaves) {
            if (!leaf || !seen.insert(leaf).second) continue;
            const auto found = leafReceivers.find(leaf);
            if (found == leafReceivers.end()) continue;
            for (uint32_t r = found->second.first; r < found->second.second; ++r) {
                const Receiver& receiver = receivers[r];
                // A light behind the face or on its plane lights none of it.
                if (!(Distance(receiver.plane, light.position) > 0.0f)) continue;
                if (BoxDistance(receiver.low, receiver.high, light.position) > reach) continue;
                reaching[r].push_back(static_cast<uint32_t>(i));
            }
        }
    }

    std::vector<SkyWindows> suns;
    if (!lights.suns.empty()) {
        report.skyFaces = static_cast<int32_t>(skyFaces.size());
        for (const SunLight& sun : lights.suns) suns.emplace_back(skyFaces, sun.towardSun);
    }

    const SightTree sight = BuildSightTree(root);
    tbb::enumerable_thread_specific<Scratch> scratches([&] {
        Scratch scratch;
        PrepareSightStack(sight, scratch.stack);
        return scratch;
    });
    std::atomic<uint64_t> sightTests{0};

    auto lightFace = [&](size_t r, Scratch& scratch) {
        const Receiver& receiver = receivers[r];
        LightMap& map = *receiver.map;
        const bool anySun = !suns.empty();
        if (reaching[r].empty() && !anySun) return;
        const Vector3 n = map.normal;
        double sums[LIGHTMAP_PATCHES][3] = {};
        double floors[LIGHTMAP_PATCHES][3] = {};
        bool anyFloor = false;
        Vector3 from[SIGHT_LANES];
        Vector3 to[SIGHT_LANES];
        Waiting waiting[SIGHT_LANES];
        int count = 0;
        uint64_t tests = 0;
        auto flush = [&] {
            if (count == 0) return;
            tests += static_cast<uint64_t>(count);
            const uint32_t clear = LineOfSightPacket(sight, sight.root, from, to, count, scratch.stack);
            for (int i = 0; i < count; ++i) {
                if ((clear >> i & 1u) == 0) continue;
                const Waiting& w = waiting[i];
                for (int k = 0; k < 3; ++k) {
                    const double add = w.value * w.colour[k];
                    if (w.floor) {
                        floors[w.t][k] = std::max(floors[w.t][k], add);
                        anyFloor = true;
                    } else {
                        sums[w.t][k] += add;
                    }
                }
            }
            count = 0;
        };
        auto wait = [&](Vector3 a, Vector3 b, const Waiting& w) {
            from[count] = a;
            to[count] = b;
            waiting[count] = w;
            if (++count == SIGHT_LANES) flush();
        };

        for (const uint32_t index : reaching[r]) {
            const PointLight& light = lights.points[index];
            const bool floor = light.falloff == LightFalloff::LocalMinimum;
            for (int t = 0; t < LIGHTMAP_PATCHES; ++t) {
                const Patch& patch = map.patches[static_cast<size_t>(t)];
                if (patch.light.intensity != 0) continue;
                const double lx = static_cast<double>(light.position.x) - patch.position.x;
                const double ly = static_cast<double>(light.position.y) - patch.position.y;
                const double lz = static_cast<double>(light.position.z) - patch.position.z;
                const double d = std::max(NEAREST, std::sqrt(lx * lx + ly * ly + lz * lz));
                const double cosine = (lx * n.x + ly * n.y + lz * n.z) / d;
                if (!(cosine > 0.0)) continue;
                double value = Value(light, d);
                if (!floor) value *= (1.0 - light.angleScale) + light.angleScale * cosine;
                if (light.spot) {
                    const double axis =
                        -(lx * light.direction.x + ly * light.direction.y + lz * light.direction.z) / d;
                    if (axis <= light.cosOuter) continue;
                    if (axis < light.cosInner) value *= (axis - light.cosOuter) / (light.cosInner - light.cosOuter);
                }
                if (!(std::fabs(value) >= GATE)) continue;
                wait(light.position, patch.position, {t, value, light.colour, floor});
            }
            flush();
        }
        for (size_t s = 0; s < suns.size(); ++s) {
            const SunLight& sun = lights.suns[s];
            const double cosine = static_cast<double>(n.x) * sun.towardSun.x +
                                  static_cast<double>(n.y) * sun.towardSun.y +
                                  static_cast<double>(n.z) * sun.towardSun.z;
            const double value = sun.brightness * cosine;
            if (!(cosine > 0.0) || !(std::fabs(value) >= GATE)) continue;
            for (int t = 0; t < LIGHTMAP_PATCHES; ++t) {
                const Patch& patch = map.patches[static_cast<size_t>(t)];
                if (patch.light.intensity != 0) continue;
                const std::optional<Vector3> target = suns[s].Target(patch.position);
                if (!target) continue;
                wait(patch.position, *target, {t, value, sun.colour, false});
            }
            flush();
        }

        for (int t = 0; t < LIGHTMAP_PATCHES; ++t) {
            LightValue& light = map.patches[static_cast<size_t>(t)].light;
            if (light.intensity != 0) continue;
            int32_t* channels[3] = {&light.red, &light.green, &light.blue};
            for (int k = 0; k < 3; ++k) {
                const double sum = std::trunc(sums[t][k]);
                const int32_t add = static_cast<int32_t>(std::clamp(sum, -2147483648.0, 2147483647.0));
                const int32_t before = *channels[k];
                int32_t after = CappedSum(before, add);
                // A negative light darkens down to black, not below.
                if (add < 0) after = std::max(after, std::min(before, 0));
                if (anyFloor && floors[t][k] > after) after = static_cast<int32_t>(std::min(255.0, floors[t][k]));
                *channels[k] = after;
            }
        }
        sightTests += tests;
    };

    std::unique_ptr<tbb::task_arena> arena;
    if (threads > 0) arena = std::make_unique<tbb::task_arena>(threads);
    // Rounds of receiving faces, for the progress bar: one step each.
    constexpr size_t ROUNDS = 50;
    const size_t perRound = std::max<size_t>(1, (receivers.size() + ROUNDS - 1) / ROUNDS);
    ProgressSink& sink = CurrentSink();
    sink.SetStep(static_cast<float>(100.0 / static_cast<double>(ROUNDS)));
    for (size_t begin = 0; begin < receivers.size(); begin += perRound) {
        const size_t end = std::min(receivers.size(), begin + perRound);
        auto round = [&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, 1), [&](const tbb::blocked_range<size_t>& range) {
                Scratch& scratch = scratches.local();
                for (size_t r = range.begin(); r != range.end(); ++r) lightFace(r, scratch);
            });
        };
        if (arena) {
            arena->execute(round);
        } else {
            round();
        }
        sink.Step();
        if (sink.StopRequested()) break;
    }
    report.sightTests = sightTests.load();
    return report;
}

void ApplyMinimumLight(BspNode* root, double level) {
    if (!(level > 0.0)) return;
    const int32_t floor = static_cast<int32_t>(std::min(255.0, std::trunc(level)));
    WalkInOrder(root, [&](BspNode& node) {
        if (!node.IsLeaf() || !node.reached) return;
        for (LightMap& map : node.lightMaps) {
            for (Patch& patch : map.patches) {
                if (patch.light.intensity != 0) continue;
                patch.light.red = std::max(patch.light.red, floor);
                patch.light.green = std::max(patch.light.green, floor);
                patch.light.blue = std::max(patch.light.blue, floor);
            }
        }
    });
}

}  // namespace vexra

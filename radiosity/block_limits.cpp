// The error allowances of the bundle descents (points 1 to 3 of the
// argument at the top of block_sight.cpp): how far a point a single test
// evaluates can lie from the region the descent holds for it, and how far
// its computed plane distance can be off. Start at ComputeBlockLimits.
#include "radiosity/block_sight.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace vexra {

namespace {

constexpr double UNIT_ROUNDOFF = 0x1p-24;
// Allowance for the rounding of one clip in double (about 2^-50 of the
// scale) with a wide reserve.
constexpr double CLIP_ERROR = 0x1p-30;

}  // namespace

BlockLimits ComputeBlockLimits(const SightTree& tree, double coordinateBound, double gridDeviation) {
    BlockLimits limits;
    if (!std::isfinite(coordinateBound) || !(coordinateBound >= 0.0) || !std::isfinite(gridDeviation) ||
        !(gridDeviation >= 0.0)) {
        return limits;
    }
    double planeD = 0.0, normalSum = 0.0, normalLength = 0.0;
    for (const SightNode& node : tree.nodes) {
        const double nx = node.plane.normal.x, ny = node.plane.normal.y, nz = node.plane.normal.z;
        const double d = node.plane.d;
        if (!std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(nz) || !std::isfinite(d)) return limits;
        planeD = std::max(planeD, std::fabs(d));
        normalSum = std::max(normalSum, std::fabs(nx) + std::fabs(ny) + std::fabs(nz));
        normalLength = std::max(normalLength, std::sqrt(nx * nx + ny * ny + nz * nz));
    }
    // Every coordinate a test sees is within the allowance (below 1) of the
    // patch centres' bound. The allowance of a node grows with the splits
    // that can have happened above it: only nodes where a crossing segment
    // can occur split.
    const double scale = coordinateBound + 1.0;
    const double levels = static_cast<double>(tree.depth) + 1.0;
    const double base = gridDeviation + 0x1p-40 * scale + CLIP_ERROR * scale * (levels + 1.0);
    const double step = 9.0 * UNIT_ROUNDOFF * scale;
    const double reach = normalSum * scale + planeD;
    const double distanceError = 4.01 * UNIT_ROUNDOFF * reach;
    const double length = normalLength + 1e-6;
    // A quarter more than each sum, for the rounding of the sums themselves.
    limits.scale = scale;
    limits.margin = 1.25 * (length * base + distanceError + 0x1p-40 * reach);
    limits.marginStep = 1.25 * length * step;
    // Split points lie within a few distance errors of their plane (point 3
    // in block_sight.cpp); they must stay well inside the band, where they are on.
    limits.splitBand = 1.25 * (5.0 * distanceError + 10.0 * UNIT_ROUNDOFF * scale + length * base);
    limits.maxSplits = -1;
    for (int splits = 0; splits <= tree.depth + 1; ++splits) {
        const double k = static_cast<double>(splits);
        const bool fits = base + k * step < 1.0 && limits.splitBand + k * limits.marginStep + distanceError < 0.15;
        if (!fits) break;
        limits.maxSplits = splits;
    }
    // A large margin only makes the descents give up more often.
    limits.usable = limits.maxSplits >= 0 && std::isfinite(limits.margin);

    struct Key {
        float d, x, y, z;
        bool operator<(const Key& other) const {
            return std::tie(d, x, y, z) < std::tie(other.d, other.x, other.y, other.z);
        }
    };
    std::map<Key, int32_t> numbers;
    auto keyOf = [](const Plane& plane, float sign) {
        // + 0.0f turns -0 into +0: the float operations treat them alike.
        return Key{sign * plane.d + 0.0f, sign * plane.normal.x + 0.0f, sign * plane.normal.y + 0.0f,
                   sign * plane.normal.z + 0.0f};
    };
    limits.planeNumber.resize(tree.nodes.size());
    limits.reverseNumber.resize(tree.nodes.size());
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const auto [entry, added] =
            numbers.emplace(keyOf(tree.nodes[i].plane, 1.0f), static_cast<int32_t>(numbers.size()));
        limits.planeNumber[i] = entry->second;
    }
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const auto found = numbers.find(keyOf(tree.nodes[i].plane, -1.0f));
        limits.reverseNumber[i] = found == numbers.end() ? -1 : found->second;
    }
    return limits;
}

BlockLimits LightMapBlockLimits(const SightTree& tree, const std::vector<const LightMap*>& grids) {
    double bound = 0.0;
    double deviation = 0.0;
    for (const LightMap* grid : grids) {
        for (const Patch& patch : grid->patches) {
            bound = std::max({bound, std::fabs(static_cast<double>(patch.position.x)),
                              std::fabs(static_cast<double>(patch.position.y)),
                              std::fabs(static_cast<double>(patch.position.z))});
        }
        deviation = std::max(deviation, GridDeviation([&](int u, int v) { return grid->PatchAt(u, v)->position; }));
    }
    return ComputeBlockLimits(tree, bound, deviation);
}

}  // namespace vexra

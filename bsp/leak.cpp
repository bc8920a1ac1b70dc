/*
 * Searches breadth first from the start leaf for a leaf with a portal vertex outside the box
 * around the tree's faces, then turns the route into a path, evenly spaced points and text.
 * FindLeak fills a report whose chain and path run in parallel: path[i] is where chain[i] is
 * entered, and DescribeLeak relies on that pairing. The chain holds plain pointers into the tree,
 * so the tree must outlive the report. DescribeLeak also needs the reached marks still set, while
 * LeakPoints and WritePointFile work on points alone.
 */
#include "bsp/leak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <unordered_map>

#include "bsp/leaf_visibility.h"
#include "bsp/portals.h"

namespace vexra {

namespace {

float Component(Vector3 v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

void SetComponent(Vector3& v, int axis, float value) {
    if (axis == 0) {
        v.x = value;
    } else if (axis == 1) {
        v.y = value;
    } else {
        v.z = value;
    }
}

// The mean of a convex polygon's vertices lies within it, so a path point placed here is on the
// portal itself. The polygon must have at least one vertex.
Vector3 Centre(const Polygon& polygon) {
    Vector3 sum;
    for (const Vector3& vertex : polygon.vertices) sum = sum + vertex;
    return sum * (1.0f / static_cast<float>(polygon.VertexCount()));
}

// A vertex of one of the leaf's portals beyond the box, if any: the first in
// portal order, then vertex order.
const Vector3* OutsideVertex(const BspNode& leaf, const WorldBox& box) {
    for (const Portal* portal : leaf.portals) {
        if (!portal) continue;
        for (const Vector3& vertex : portal->polygon.vertices)
            if (box.IsOutside(vertex, LEAK_BOX_MARGIN)) return &vertex;
    }
    return nullptr;
}

// Where the segment from `from` (inside the leaf) to `to` (a vertex of the
// leaf, beyond the box) first gets LEAK_OUTSIDE_DISTANCE beyond the box on
// some axis; `to` when it never does. Before that parameter every axis is
// nearer than the distance, after it one axis is at least that far out.
Vector3 EndPoint(Vector3 from, Vector3 to, const WorldBox& box) {
    // Fraction of the way from `from` to `to`; 1 keeps `to`, and the smallest crossing over the
    // three axes wins.
    double first = 1.0;
    for (int axis = 0; axis < 3; ++axis) {
        const double a = Component(from, axis);
        const double b = Component(to, axis);
        const double high = static_cast<double>(Component(box.maxs, axis)) + LEAK_OUTSIDE_DISTANCE;
        const double low = static_cast<double>(Component(box.mins, axis)) - LEAK_OUTSIDE_DISTANCE;
        // With maxs.x 136 the limit is 200, so going from x 0 to x 1000 gives 0.2 and ends at x
        // 200. The two tests also guarantee that b - a is not zero.
        if (b > high && a < high) first = std::min(first, (high - a) / (b - a));
        if (b < low && a > low) first = std::min(first, (low - a) / (b - a));
        // Already past the limit and heading further out: the end collapses onto `from`, and no
        // later axis can raise it from 0.
        if ((b > high && a >= high) || (b < low && a <= low)) first = 0.0;
    }
    Vector3 end;
    for (int axis = 0; axis < 3; ++axis) {
        const double a = Component(from, axis);
        const double b = Component(to, axis);
        SetComponent(end, axis, static_cast<float>(a + (b - a) * first));
    }
    return end;
}

// %g keeps six significant digits: 1234.567 becomes 1234.57, and 1234567 becomes 1.23457e+06.
std::string Number(float value) {
    char text[32];
    // A coordinate of -0 prints as 0.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value) + 0.0);
    return text;
}

}  // namespace

bool WorldBox::IsOutside(Vector3 point, float margin) const {
    // An empty box has no meaningful corners, so a tree without faces has no outside and yields no
    // leak.
    if (empty) return false;
    for (int axis = 0; axis < 3; ++axis) {
        const float value = Component(point, axis);
        if (value > Component(maxs, axis) + margin || value < Component(mins, axis) - margin) return true;
    }
    return false;
}

WorldBox ComputeWorldBox(BspNode* root) {
    WorldBox box;
    WalkInOrder(root, [&box](BspNode& node) {
        for (const Polygon& face : node.faces) {
            for (const Vector3& vertex : face.vertices) {
                // The first vertex sets both corners; otherwise the box of a level far from the
                // origin would stretch to the default corner values.
                if (box.empty) {
                    box.mins = vertex;
                    box.maxs = vertex;
                    box.empty = false;
                    continue;
                }
                box.mins = Vector3(std::min(box.mins.x, vertex.x), std::min(box.mins.y, vertex.y),
                                   std::min(box.mins.z, vertex.z));
                box.maxs = Vector3(std::max(box.maxs.x, vertex.x), std::max(box.maxs.y, vertex.y),
                                   std::max(box.maxs.z, vertex.z));
            }
        }
    });
    return box;
}

LeakReport FindLeak(BspNode* root, Vector3 start) {
    LeakReport report;
    BspNode* first = FindStartLeaf(root, start);
    // FindStartLeaf may stop at an interior node whose side is empty; that counts as no leak.
    if (!first || !first->IsLeaf()) return report;
    const WorldBox box = ComputeWorldBox(root);

    // Breadth first over the leaves the flood reached: `came` holds, for each
    // leaf seen, the leaf and the portal it was entered from.
    struct Entry {
        BspNode* from;
        const Portal* portal;
    };
    // Serves as both the visited set and the way back: the start's null `from` ends the walk back.
    std::unordered_map<BspNode*, Entry> came;
    std::deque<BspNode*> queue{first};
    came.emplace(first, Entry{nullptr, nullptr});
    BspNode* outside = nullptr;
    const Vector3* outsideVertex = nullptr;
    while (!queue.empty() && !outside) {
        BspNode* leaf = queue.front();
        queue.pop_front();
        // Tested as leaves come off the queue, in order of distance, so the first hit has a
        // shortest chain.
        if ((outsideVertex = OutsideVertex(*leaf, box))) {
            outside = leaf;
            break;
        }
        for (const Portal* portal : leaf->portals) {
            if (!portal || portal->blocked) continue;
            // One of the two leaves is normally the current one, which `came` already holds and so
            // skips. Recording a leaf when it is queued, not when it is taken off, keeps it from
            // being queued twice.
            for (BspNode* next : portal->leaves) {
                if (!next || came.count(next)) continue;
                came.emplace(next, Entry{leaf, portal});
                queue.push_back(next);
            }
        }
    }
    if (!outside) return report;

    report.leaks = true;
    std::vector<const Portal*> crossed;
    // Walks from the outside leaf back to the start, hence the reversals below. The start has no
    // portal, so `crossed` is one shorter than the chain.
    for (BspNode* leaf = outside; leaf; leaf = came.at(leaf).from) {
        report.chain.push_back(leaf);
        if (const Portal* portal = came.at(leaf).portal) crossed.push_back(portal);
    }
    std::reverse(report.chain.begin(), report.chain.end());
    std::reverse(crossed.begin(), crossed.end());

    report.path.push_back(start);
    // The start plus one centre per crossing gives one point per leaf: three leaves give two
    // centres, and four points once the end is added.
    for (const Portal* portal : crossed) report.path.push_back(Centre(portal->polygon));
    // A start already far outside is its own end point.
    const Vector3 end = EndPoint(report.path.back(), *outsideVertex, box);
    if (Differs(end, report.path.back())) report.path.push_back(end);
    return report;
}

std::vector<Vector3> LeakPoints(const std::vector<Vector3>& path) {
    std::vector<Vector3> points;
    if (path.empty()) return points;
    // Each segment gives its first point but not its last, which the next segment supplies, so
    // corners are not doubled.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const Vector3 a = path[i];
        const Vector3 b = path[i + 1];
        const double length = static_cast<double>(Length(b - a));
        // A length of 20 gives ceil(20 / 8) = 3 steps of about 6.67. At least one step keeps the
        // division below valid for a zero-length segment.
        const int steps = std::max(1, static_cast<int>(std::ceil(length / LEAK_POINT_SPACING)));
        for (int k = 0; k < steps; ++k) {
            const double t = static_cast<double>(k) / steps;
            points.emplace_back(static_cast<float>(a.x + (b.x - a.x) * t), static_cast<float>(a.y + (b.y - a.y) * t),
                                static_cast<float>(a.z + (b.z - a.z) * t));
        }
    }
    points.push_back(path.back());
    return points;
}

std::string FormatMapPoint(Vector3 point) {
    return Number(point.x) + " " + Number(point.z) + " " + Number(point.y);
}

std::vector<std::string> DescribeLeak(const LeakReport& leak, BspNode* root) {
    std::vector<std::string> lines;
    if (!leak.leaks) return lines;
    std::unordered_map<const BspNode*, int32_t> numbers;
    int32_t counter = 0;
    WalkInOrder(root, [&](BspNode& node) {
        if (node.IsLeaf() && node.reached) numbers.emplace(&node, ++counter);
    });

    const size_t count = leak.chain.size();
    // The start leaf itself has a vertex outside, so there is no route to describe.
    if (count == 1) {
        lines.push_back("Leak: the start point (" + FormatMapPoint(leak.path.front()) +
                        ") lies outside the level, in leaf " + std::to_string(numbers[leak.chain.front()]) + ".");
        return lines;
    }
    lines.push_back("Leak: the level is open: the flood goes from the start to the outside through " +
                    std::to_string(count) + " leaves.");
    std::string chain = "Leak: ";
    for (size_t i = 0; i < count; ++i)
        chain += "leaf " + std::to_string(numbers[leak.chain[i]]) + " at (" + FormatMapPoint(leak.path[i]) + ") -> ";
    // If FindLeak added no separate end point, this repeats the last leaf's entry point.
    chain += "outside at (" + FormatMapPoint(leak.path.back()) + ")";
    lines.push_back(chain);
    return lines;
}

bool WritePointFile(const std::filesystem::path& path, const std::vector<Vector3>& points) {
    // Binary mode keeps each line ending a single newline byte on every platform.
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file) return false;
    for (const Vector3& point : points) file << FormatMapPoint(point) << '\n';
    // Closing flushes the buffer first, so a write that fails only then still shows in the state
    // returned.
    file.close();
    return static_cast<bool>(file);
}

}  // namespace vexra

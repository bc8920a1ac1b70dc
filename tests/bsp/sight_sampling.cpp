#include "tests/bsp/sight_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "bench/split_mix.h"
#include "bsp/leak.h"

namespace vexra::test {

std::string FormatMapPoint(Vector3d point) {
    char text[96];
    std::snprintf(text, sizeof text, "%.3f %.3f %.3f", point.x, point.z, point.y);
    return text;
}

// The sampler's own geometry. A named namespace, not an anonymous one: the
// Impl of SightSampler, a class with linkage, holds these types, and the
// test binaries build as one translation unit.
namespace sampling {

Vector3d At(Vector3d a, Vector3d b, double t) { return a + (b - a) * t; }

struct Plane3d {
    Vector3d normal;
    double d = 0.0;
};

double Distance(const Plane3d& plane, Vector3d p) { return Dot(plane.normal, p) + plane.d; }
Plane3d PlaneOf(const Plane& plane) { return {ToDouble(plane.normal), plane.d}; }
Plane3d Reversed(const Plane3d& plane) { return {plane.normal * -1.0, -plane.d}; }

// How clearly a point must lie inside a leaf, inside a portal's or face's
// edges, and on a portal's or face's plane, in map units.
constexpr double CELL_CLEARANCE = 0.05;
constexpr double EDGE_CLEARANCE = 0.01;
constexpr double PLANE_CLEARANCE = 0.05;
// A cell entered for less than this share of the segment is a graze of an
// edge or corner, too close to call.
constexpr double TINY_SPAN = 1e-9;
// On-plane band of the cell clipping (exact arithmetic would need none).
constexpr double CLIP_EPSILON = 1e-7;

// Sampling choices, the same sequence on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : m_mix(seed) {}
    uint64_t Next() { return m_mix.Next(); }
    // In [0, 1).
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    size_t Below(size_t count) { return static_cast<size_t>(Next() % count); }
    // Log-uniform in [low, high].
    double Spread(double low, double high) { return low * std::exp(std::log(high / low) * Unit()); }
    Vector3d Direction() {
        while (true) {
            const Vector3d v{2 * Unit() - 1, 2 * Unit() - 1, 2 * Unit() - 1};
            const double length = Length(v);
            if (length > 0.1 && length <= 1.0) return v * (1.0 / length);
        }
    }
    // A random convex combination of a few of the points, drawn toward their
    // centre by `pull` (1 keeps it).
    Vector3d Among(const std::vector<Vector3d>& points, Vector3d centre, double pull) {
        Vector3d sum;
        double total = 0.0;
        for (int k = 0; k < 4; ++k) {
            const double weight = -std::log(1.0 - Unit());
            sum = sum + points[Below(points.size())] * weight;
            total += weight;
        }
        if (total <= 0.0) return centre;
        return centre + (sum * (1.0 / total) - centre) * pull;
    }

private:
    bench::SplitMix64 m_mix;
};

Vector3d Centre(const std::vector<Vector3d>& points) {
    Vector3d sum;
    for (const Vector3d& p : points) sum = sum + p;
    return sum * (1.0 / static_cast<double>(points.size()));
}

// A convex polygon (a portal or a face) with the planes of its edges, which
// face out of it within its own plane.
struct Outline {
    Plane3d plane;
    std::vector<Plane3d> edges;
    std::vector<Vector3d> vertices;
    Vector3d centre;
    bool usable = false;

    explicit Outline(const Polygon& polygon) {
        for (const Vector3& v : polygon.vertices) vertices.push_back(ToDouble(v));
        if (vertices.size() < 3) return;
        centre = Centre(vertices);
        Vector3d normal;  // Newell's normal, whatever the winding
        for (size_t i = 0; i < vertices.size(); ++i) {
            normal = normal + Cross(vertices[i], vertices[(i + 1) % vertices.size()]);
        }
        const double length = Length(normal);
        if (length < 1e-9) return;
        plane.normal = normal * (1.0 / length);
        plane.d = -Dot(plane.normal, centre);
        for (size_t i = 0; i < vertices.size(); ++i) {
            const Vector3d edge = vertices[(i + 1) % vertices.size()] - vertices[i];
            Vector3d out = Cross(edge, plane.normal);
            const double outLength = Length(out);
            if (outLength < 1e-9) continue;
            out = out * (1.0 / outLength);
            if (Dot(out, centre - vertices[i]) > 0.0) out = out * -1.0;
            edges.push_back({out, -Dot(out, vertices[i])});
        }
        usable = true;
    }

    // Inside with clearance, outside with clearance, or too close to call.
    Crossing Holds(Vector3d p) const {
        if (!usable || std::abs(Distance(plane, p)) > PLANE_CLEARANCE) return Crossing::Closed;
        double outmost = -1e300;
        for (const Plane3d& edge : edges) outmost = std::max(outmost, Distance(edge, p));
        if (outmost <= -EDGE_CLEARANCE) return Crossing::Open;
        if (outmost > EDGE_CLEARANCE) return Crossing::Closed;
        return Crossing::Unsure;
    }
};

// A convex polyhedron as its faces, each with the plane that made it (the
// outside of the polyhedron in front of it).
struct Polyhedron {
    struct Side {
        std::vector<Vector3d> vertices;  // in boundary order
        Plane3d plane;
    };
    std::vector<Side> sides;
};

Polyhedron BoxPolyhedron(Vector3d lo, Vector3d hi) {
    Polyhedron box;
    auto corner = [&](int bits) {
        return Vector3d{(bits & 1) ? hi.x : lo.x, (bits & 2) ? hi.y : lo.y, (bits & 4) ? hi.z : lo.z};
    };
    // Each side as four corners in boundary order and its outward plane.
    const int quads[6][4] = {{0, 2, 6, 4}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 5, 7, 6}};
    const Plane3d planes[6] = {{{-1, 0, 0}, lo.x}, {{1, 0, 0}, -hi.x}, {{0, -1, 0}, lo.y},
                               {{0, 1, 0}, -hi.y}, {{0, 0, -1}, lo.z}, {{0, 0, 1}, -hi.z}};
    for (int s = 0; s < 6; ++s) {
        Polyhedron::Side side;
        for (int k = 0; k < 4; ++k) side.vertices.push_back(corner(quads[s][k]));
        side.plane = planes[s];
        box.sides.push_back(std::move(side));
    }
    return box;
}

void AddDistinct(std::vector<Vector3d>& points, Vector3d p) {
    for (const Vector3d& q : points) {
        if (Length(q - p) < 1e-6) return;
    }
    points.push_back(p);
}

// The part behind `cut` (Distance <= 0), closed by a new side in its plane.
Polyhedron Clip(const Polyhedron& in, const Plane3d& cut) {
    Polyhedron out;
    std::vector<Vector3d> cap;
    for (const Polyhedron::Side& side : in.sides) {
        Polyhedron::Side kept;
        kept.plane = side.plane;
        const size_t count = side.vertices.size();
        for (size_t i = 0; i < count; ++i) {
            const Vector3d a = side.vertices[i];
            const Vector3d b = side.vertices[(i + 1) % count];
            const double da = Distance(cut, a);
            const double db = Distance(cut, b);
            if (da <= CLIP_EPSILON) kept.vertices.push_back(a);
            if ((da < -CLIP_EPSILON && db > CLIP_EPSILON) || (da > CLIP_EPSILON && db < -CLIP_EPSILON)) {
                kept.vertices.push_back(At(a, b, da / (da - db)));
            }
        }
        for (const Vector3d& v : kept.vertices) {
            if (std::abs(Distance(cut, v)) <= CLIP_EPSILON) AddDistinct(cap, v);
        }
        if (kept.vertices.size() >= 3) out.sides.push_back(std::move(kept));
    }
    if (cap.size() >= 3 && !out.sides.empty()) {
        // The cap's corners in angular order about their centre.
        const Vector3d centre = Centre(cap);
        const Vector3d n = cut.normal;
        const Vector3d axis = std::abs(n.x) < 0.5 ? Vector3d{1, 0, 0} : Vector3d{0, 1, 0};
        Vector3d u = Cross(n, axis);
        u = u * (1.0 / Length(u));
        const Vector3d w = Cross(n, u);
        std::vector<std::pair<double, Vector3d>> around;
        for (const Vector3d& p : cap) around.emplace_back(std::atan2(Dot(p - centre, w), Dot(p - centre, u)), p);
        std::sort(around.begin(), around.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        Polyhedron::Side side;
        side.plane = cut;
        for (const auto& entry : around) side.vertices.push_back(entry.second);
        out.sides.push_back(std::move(side));
    }
    return out;
}

}  // namespace sampling

using namespace sampling;

struct SightSampler::Impl {
    struct Link {
        BspNode* other;
        Outline outline;
    };
    struct Cell {
        BspNode* leaf = nullptr;
        std::vector<Plane3d> planes;  // of the sides, outside in front
        std::vector<Vector3d> vertices;
        Vector3d centre;
        bool sampleable = false;
        std::vector<Link> links;  // unblocked portals to other leaves
        std::vector<Outline> faces;
    };

    BspNode* root = nullptr;
    std::vector<Cell> cells;  // the reached leaves in tree order
    std::unordered_map<const BspNode*, size_t> index;
    std::vector<size_t> sampleable;
    double diagonal = 1.0;

    explicit Impl(BspNode* root_) : root(root_) {
        WalkInOrder(root, [&](BspNode& node) {
            if (!node.IsLeaf() || !node.reached) return;
            index.emplace(&node, cells.size());
            Cell cell;
            cell.leaf = &node;
            for (const Polygon& face : node.faces) {
                Outline outline(face);
                if (outline.usable) cell.faces.push_back(std::move(outline));
            }
            for (const Portal* portal : node.portals) {
                if (!portal || portal->blocked || portal->leafCount != 2) continue;
                BspNode* other = portal->leaves[0] == &node ? portal->leaves[1] : portal->leaves[0];
                Outline outline(portal->polygon);
                if (outline.usable) cell.links.push_back(Link{other, std::move(outline)});
            }
            cells.push_back(std::move(cell));
        });
        const WorldBox world = ComputeWorldBox(root);
        if (world.empty) return;
        const Vector3d lo = ToDouble(world.mins) - Vector3d{64, 64, 64};
        const Vector3d hi = ToDouble(world.maxs) + Vector3d{64, 64, 64};
        diagonal = Length(hi - lo);
        BuildCells(BoxPolyhedron(lo, hi));
        for (size_t i = 0; i < cells.size(); ++i) {
            if (cells[i].sampleable) sampleable.push_back(i);
        }
    }

    // Every leaf's cell: the box cut by the planes of the nodes above it, the
    // front child keeping Distance >= 0 and the back child <= 0. Depth first
    // on a heap stack: trees can be thousands deep.
    void BuildCells(Polyhedron box) {
        std::vector<std::pair<BspNode*, Polyhedron>> stack;
        stack.emplace_back(root, std::move(box));
        while (!stack.empty()) {
            auto [node, cell] = std::move(stack.back());
            stack.pop_back();
            if (cell.sides.empty()) continue;
            if (node->IsLeaf()) {
                const auto found = index.find(node);
                if (found != index.end()) Fill(cells[found->second], cell);
                continue;
            }
            const Plane3d plane = PlaneOf(node->plane);
            if (node->back) stack.emplace_back(node->back.get(), Clip(cell, plane));
            if (node->front) stack.emplace_back(node->front.get(), Clip(cell, Reversed(plane)));
        }
    }

    static void Fill(Cell& cell, const Polyhedron& shape) {
        for (const Polyhedron::Side& side : shape.sides) {
            cell.planes.push_back(side.plane);
            for (const Vector3d& v : side.vertices) AddDistinct(cell.vertices, v);
        }
        if (cell.vertices.size() < 4) return;
        cell.centre = Centre(cell.vertices);
        cell.sampleable = Clear(cell, cell.centre);
    }

    static bool Clear(const Cell& cell, Vector3d p) {
        for (const Plane3d& plane : cell.planes) {
            if (Distance(plane, p) > -CELL_CLEARANCE) return false;
        }
        return true;
    }

    std::optional<Vector3d> PointIn(size_t c, Random& random) const {
        const Cell& cell = cells[c];
        if (!cell.sampleable) return std::nullopt;
        for (int attempt = 0; attempt < 24; ++attempt) {
            const Vector3d p = random.Among(cell.vertices, cell.centre, 0.98);
            if (Clear(cell, p)) return p;
        }
        return cell.centre;
    }

    const Cell* CellOf(const BspNode* leaf) const {
        const auto found = index.find(leaf);
        return found == index.end() ? nullptr : &cells[found->second];
    }

    std::vector<CellSpan> Walk(Vector3d a, Vector3d b) const {
        std::vector<CellSpan> spans;
        struct Frame {
            BspNode* node;
            double t0, t1;
        };
        std::vector<Frame> stack{{root, 0.0, 1.0}};
        while (!stack.empty()) {
            const Frame frame = stack.back();
            stack.pop_back();
            if (!frame.node || frame.node->IsLeaf()) {
                spans.push_back(CellSpan{frame.node, frame.t0, frame.t1});
                continue;
            }
            const Plane3d plane = PlaneOf(frame.node->plane);
            const double da = Distance(plane, a);
            const double db = Distance(plane, b);
            const double d0 = da + (db - da) * frame.t0;
            const double d1 = da + (db - da) * frame.t1;
            BspNode* front = frame.node->front.get();
            BspNode* back = frame.node->back.get();
            if (d0 >= 0.0 && d1 >= 0.0) {
                stack.push_back({front, frame.t0, frame.t1});
            } else if (d0 <= 0.0 && d1 <= 0.0) {
                stack.push_back({back, frame.t0, frame.t1});
            } else {
                const double t = std::clamp(da / (da - db), frame.t0, frame.t1);
                // The far side first, so the near side comes off the stack next.
                stack.push_back({d0 > 0.0 ? back : front, t, frame.t1});
                stack.push_back({d0 > 0.0 ? front : back, frame.t0, t});
            }
        }
        return spans;
    }

    bool IsReachedLeaf(const BspNode* node) const { return node && index.count(node) != 0; }

    std::vector<Crossing> Crossings(Vector3d a, Vector3d b, const std::vector<CellSpan>& spans) const {
        std::vector<Crossing> crossings;
        for (size_t i = 0; i + 1 < spans.size(); ++i) {
            const CellSpan& x = spans[i];
            const CellSpan& y = spans[i + 1];
            if (x.t1 - x.t0 < TINY_SPAN || y.t1 - y.t0 < TINY_SPAN) {
                crossings.push_back(Crossing::Unsure);
                continue;
            }
            const Cell* from = x.leaf ? CellOf(x.leaf) : nullptr;
            const Cell* to = y.leaf ? CellOf(y.leaf) : nullptr;
            if (!from || !to) {
                crossings.push_back(Crossing::Closed);
                continue;
            }
            const Vector3d p = At(a, b, x.t1);
            Crossing through = Crossing::Closed;
            for (const Link& link : from->links) {
                if (link.other != y.leaf) continue;
                const Crossing held = link.outline.Holds(p);
                if (held == Crossing::Open) {
                    through = Crossing::Open;
                    break;
                }
                if (held == Crossing::Unsure) through = Crossing::Unsure;
            }
            if (through != Crossing::Closed) {
                for (const Cell* cell : {from, to}) {
                    for (const Outline& face : cell->faces) {
                        const Crossing held = face.Holds(p);
                        if (held == Crossing::Open) through = Crossing::Closed;
                        if (held == Crossing::Unsure && through == Crossing::Open) through = Crossing::Unsure;
                    }
                }
            }
            crossings.push_back(through);
        }
        return crossings;
    }

    // A point of a random unblocked portal of the cell; false when it has none.
    bool PointOnPortal(const Cell& cell, Random& random, Vector3d& point) const {
        if (cell.links.empty()) return false;
        const Outline& outline = cell.links[random.Below(cell.links.size())].outline;
        point = random.Among(outline.vertices, outline.centre, 0.95);
        return true;
    }

    // A line through a point of one of the cell's openings and a point of
    // an opening one to three leaves further on, both near an edge of their
    // portal, run on past both ends. False when no such chain was found.
    bool ChainLine(size_t c, Random& random, Vector3d& a, Vector3d& b) const {
        if (cells[c].links.empty()) return false;
        const Link* first = &cells[c].links[random.Below(cells[c].links.size())];
        const Link* last = first;
        const BspNode* behind = cells[c].leaf;
        for (size_t steps = 1 + random.Below(3); steps > 0; --steps) {
            const Cell* next = CellOf(last->other);
            if (!next || next->links.empty()) break;
            const Link& onward = next->links[random.Below(next->links.size())];
            if (onward.other == behind) continue;
            behind = next->leaf;
            last = &onward;
        }
        if (last == first) return false;
        const Vector3d p = NearEdge(first->outline, random);
        const Vector3d q = NearEdge(last->outline, random);
        const Vector3d direction = q - p;
        if (Length(direction) < 1e-3) return false;
        a = p - direction * random.Spread(0.01, 4.0);
        b = q + direction * random.Spread(0.01, 4.0);
        return true;
    }

    static Vector3d NearEdge(const Outline& outline, Random& random) {
        const size_t count = outline.vertices.size();
        const size_t i = random.Below(count);
        const Vector3d edge = At(outline.vertices[i], outline.vertices[(i + 1) % count], random.Unit());
        return At(edge, outline.centre, random.Spread(0.001, 0.5));
    }

    static Vector3d Middle(Vector3d a, Vector3d b, const CellSpan& span) {
        return At(a, b, 0.5 * (span.t0 + span.t1));
    }
};

SightSampler::SightSampler(BspNode* root) : m_impl(std::make_unique<Impl>(root)) {}
SightSampler::~SightSampler() = default;

std::vector<CellSpan> SightSampler::Walk(Vector3d a, Vector3d b) const { return m_impl->Walk(a, b); }

std::vector<Crossing> SightSampler::Crossings(Vector3d a, Vector3d b, const std::vector<CellSpan>& cells) const {
    return m_impl->Crossings(a, b, cells);
}

bool SightSampler::IsSightLine(Vector3d a, Vector3d b) const {
    const std::vector<CellSpan> cells = Walk(a, b);
    if (cells.empty() || !m_impl->IsReachedLeaf(cells.front().leaf)) return false;
    for (const Crossing crossing : Crossings(a, b, cells)) {
        if (crossing != Crossing::Open) return false;
    }
    return true;
}

int SightSampler::SampleableLeaves() const { return static_cast<int>(m_impl->sampleable.size()); }

std::optional<Vector3d> SightSampler::PointIn(const BspNode* leaf, uint64_t seed) const {
    const auto found = m_impl->index.find(leaf);
    if (found == m_impl->index.end()) return std::nullopt;
    Random random(seed);
    return m_impl->PointIn(found->second, random);
}

int SightSampler::LeafNumber(const BspNode* leaf) const {
    const auto found = m_impl->index.find(leaf);
    return found == m_impl->index.end() ? 0 : static_cast<int>(found->second) + 1;
}

std::string SightSampler::Describe(const SightSample& sample) const {
    return "leaf " + std::to_string(LeafNumber(sample.from)) + " at (" + FormatMapPoint(sample.a) + ") sees leaf " +
           std::to_string(LeafNumber(sample.to)) + " at (" + FormatMapPoint(sample.b) + ")";
}

SamplingReport SightSampler::CheckSightLines(int segments, uint64_t seed) const {
    const Impl& impl = *m_impl;
    SamplingReport report;
    if (impl.sampleable.empty()) return report;
    const size_t count = impl.cells.size();
    // Each set as sorted cell positions; leaves outside the reached ones
    // cannot be the end of a sight line and are left out.
    std::vector<std::vector<size_t>> sets(count);
    for (size_t i = 0; i < count; ++i) {
        for (const BspNode* leaf : impl.cells[i].leaf->visibleLeaves) {
            const auto found = impl.index.find(leaf);
            if (found != impl.index.end()) sets[i].push_back(found->second);
        }
        std::sort(sets[i].begin(), sets[i].end());
    }
    auto holds = [&](size_t i, size_t j) { return std::binary_search(sets[i].begin(), sets[i].end(), j); };
    std::unordered_set<uint64_t> covered;
    std::unordered_set<uint64_t> missedPairs;
    auto check = [&](size_t i, size_t j, Vector3d a, Vector3d b) {
        ++report.pairsChecked;
        const uint64_t key = static_cast<uint64_t>(i) * count + j;
        covered.insert(key);
        if (holds(i, j)) return;
        ++report.misses;
        if (missedPairs.insert(key).second) {
            report.missed.push_back(SightSample{impl.cells[i].leaf, impl.cells[j].leaf, a, b});
        }
    };

    Random random(seed);
    for (int s = 0; s < segments; ++s) {
        ++report.tried;
        const size_t start = impl.sampleable[random.Below(impl.sampleable.size())];
        const std::optional<Vector3d> inStart = impl.PointIn(start, random);
        if (!inStart) continue;
        Vector3d a = *inStart;
        Vector3d b;
        // Five kinds of segment: to anywhere; to a leaf the start's set
        // lacks (what a faulty set misses); short, in any direction, so most
        // stay in the open; through one of the start's openings; along a
        // chain of openings, close to their edges, where sight lines graze.
        const size_t kind = random.Below(5);
        if (kind == 2) {
            b = a + random.Direction() * random.Spread(impl.diagonal / 256.0, impl.diagonal);
        } else if (kind == 3) {
            Vector3d through;
            if (!impl.PointOnPortal(impl.cells[start], random, through)) through = impl.cells[start].centre;
            b = At(a, through, 1.0 + random.Spread(0.01, 20.0));
        } else if (kind != 4 || !impl.ChainLine(start, random, a, b)) {
            size_t end = impl.sampleable[random.Below(impl.sampleable.size())];
            for (int attempt = 0; kind == 1 && attempt < 16 && (end == start || holds(start, end)); ++attempt) {
                end = impl.sampleable[random.Below(impl.sampleable.size())];
            }
            b = impl.PointIn(end, random).value_or(a);
        }
        const std::vector<CellSpan> spans = impl.Walk(a, b);
        const std::vector<Crossing> crossings = impl.Crossings(a, b, spans);
        const bool closed = std::count(crossings.begin(), crossings.end(), Crossing::Closed) > 0 ||
                            !impl.IsReachedLeaf(spans.back().leaf);
        const bool unsure = std::count(crossings.begin(), crossings.end(), Crossing::Unsure) > 0;
        if (!closed && !unsure) {
            ++report.valid;
        } else if (!closed) {
            ++report.discarded;
        }
        // Every stretch of open crossings is a sight line between any two of
        // its leaves, ended at the middles of their spans.
        for (size_t first = 0; first < spans.size();) {
            size_t last = first;
            while (last < crossings.size() && crossings[last] == Crossing::Open) ++last;
            if (last > first) {
                for (size_t i = first; i <= last; ++i) {
                    for (size_t j = i + 1; j <= last; ++j) {
                        const size_t ci = impl.index.at(spans[i].leaf);
                        const size_t cj = impl.index.at(spans[j].leaf);
                        const Vector3d pi = Impl::Middle(a, b, spans[i]);
                        const Vector3d pj = Impl::Middle(a, b, spans[j]);
                        check(ci, cj, pi, pj);
                        check(cj, ci, pj, pi);
                    }
                }
            }
            first = last + 1;
        }
    }
    report.distinctPairs = static_cast<int64_t>(covered.size());
    return report;
}

bool SightSampler::FindSightLine(BspNode* a, BspNode* b, int tries, uint64_t seed, SightSample* found) const {
    const Impl& impl = *m_impl;
    const auto from = impl.index.find(a);
    const auto to = impl.index.find(b);
    if (from == impl.index.end() || to == impl.index.end()) return false;
    const Impl::Cell& target = impl.cells[to->second];
    Random random(seed);
    for (int attempt = 0; attempt < tries; ++attempt) {
        const std::optional<Vector3d> p = impl.PointIn(from->second, random);
        if (!p) return false;
        Vector3d q;
        Vector3d through;
        // Half the lines end inside b, half aim at one of b's openings and
        // run on a little past it.
        if (attempt % 2 == 0 || !impl.PointOnPortal(target, random, through)) {
            const std::optional<Vector3d> end = impl.PointIn(to->second, random);
            if (!end) return false;
            q = *end;
        } else {
            q = At(*p, through, 1.0 + random.Spread(0.001, 1.0));
        }
        const std::vector<CellSpan> spans = impl.Walk(*p, q);
        const std::vector<Crossing> crossings = impl.Crossings(*p, q, spans);
        for (size_t i = 0; i < spans.size(); ++i) {
            if (spans[i].leaf == b && i > 0) {
                if (found) *found = SightSample{a, b, *p, Impl::Middle(*p, q, spans[i])};
                return true;
            }
            if (i >= crossings.size() || crossings[i] != Crossing::Open) break;
        }
    }
    return false;
}

SamplingReport CheckSightLines(BspNode* root, int segments, uint64_t seed) {
    return SightSampler(root).CheckSightLines(segments, seed);
}

bool FindSightLine(BspNode* root, BspNode* a, BspNode* b, int tries, uint64_t seed, SightSample* found) {
    return SightSampler(root).FindSightLine(a, b, tries, seed, found);
}

}  // namespace vexra::test

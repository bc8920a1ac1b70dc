#include "bsp/solid_leaves.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "bsp/portals.h"

namespace vexra {

// Why one point decides whether a whole leaf is solid.
//
// The core of a leaf is the set of points that lie more than
// SOLID_CLEARANCE on the leaf's side of every splitting plane above it.
//
// 1. Every face fragment of the tree lies on the plane of a splitter above
//    the leaf that holds it (a leaf is made only once every plane of its
//    faces has split), and for every other splitter above that leaf it lies
//    on the leaf's side or within the band: a cut gives each piece the
//    vertices within the band and the crossing points, and a face within
//    the band goes whole to one side.
// 2. So no face meets the core of a leaf L. A face of L lies on one of the
//    planes that bound the core. A face of another leaf lies within the band
//    on its own side of the splitter where the paths down to the two leaves
//    part, and L's core lies beyond the clearance on the other side.
// 3. A cut loses no part of a face: a piece left out for having two or fewer
//    vertices lies within the band, and the other piece then holds every
//    vertex. So when every face of a brush ends at other sides of the brush
//    (not at the edge of the square it was cut from: a "closed" brush), the
//    brush's whole boundary is made of face fragments in the tree.
// 4. The core is convex. If it held a point inside a closed brush and a
//    point outside it, the segment between them would cross the brush's
//    boundary inside the core, that is on a face, which 2 rules out. So
//    when one point of the core lies inside a closed brush the whole core
//    does, and what is left of the leaf lies within the clearance of its
//    planes: a skin too thin to walk or see through. The leaf is solid.
// 5. The point tried is the centre of the leaf's face and portal vertices
//    (then of the portals', then of the faces' alone); these lie on the
//    leaf's boundary, so their centre lies inside the leaf.
//
// A leaf for which no centre lies in its core is thin: within the clearance
// of its planes around every centre. The tree makes such leaves where two
// planes lie close together, and the faces that cross them are not cut into
// them (a face within the band of a splitter goes whole to one side), so a
// thin leaf can run through the middle of a brush and out of it. Two rules
// close a thin leaf; neither can close a passage wider than one unit (twice
// the clearance), and a thin leaf that meets neither stays open:
// 6. Inside a brush: every vertex of its faces and portals, which bound it,
//    lies behind every plane of one closed brush or within the band of it.
//    The leaf then lies within the brush grown by the band; what open space
//    it holds is a skin along the brush's surface, thinner than the band,
//    which the tree cannot tell from the surface itself.
// 7. Between two copies of one plane: two splitters above the leaf are the
//    same plane as the portals' duplicate test sees planes (normals equal
//    within VECTOR_EPSILON, constants within the band), the leaf lies in
//    front of one and behind the other, and all its vertices lie within
//    twice the clearance of them. Such a leaf exists only because a plane was
//    written twice with rounding differences (the sides of two brushes that
//    meet in it). Where the copies lie within the band of each other, a
//    portal cut on either lies on both, so its assignment meets the leaf
//    and the leaves on its two sides and keeps the first two it meets: it
//    joins the leaf to one side only, or the two sides directly, never one
//    side to the other through the leaf. So what closing the leaf takes
//    away is the way along the inside of a slab a unit thin (twice the
//    clearance), and that way runs through every brush that crosses the
//    plane there. (Measured on the real maps that seal: closing these
//    leaves cuts off no other leaf the flood reaches.)
// The clearance is far wider than the rounding of the face vertices and of
// the double sums here, so every comparison above holds with margin.

namespace {

struct Box {
    double mins[3] = {0, 0, 0};
    double maxs[3] = {0, 0, 0};
};

struct Point {
    double v[3] = {0, 0, 0};
};

double DistanceTo(const Plane& plane, const Point& p) {
    return static_cast<double>(plane.normal.x) * p.v[0] + static_cast<double>(plane.normal.y) * p.v[1] +
           static_cast<double>(plane.normal.z) * p.v[2] + static_cast<double>(plane.d);
}

bool SamePlane(const Plane& a, const Plane& b) {
    return a.normal.x == b.normal.x && a.normal.y == b.normal.y && a.normal.z == b.normal.z && a.d == b.d;
}

// A brush the test can use, with the box of its faces.
struct ClosedBrush {
    const Brush* brush;
    Box box;
};

// Whether the faces of one brush (side s's face is faces[s]) enclose it:
// every vertex of every face lies on at least two other sides' planes. A
// vertex on the edge of the square a face was cut from lies on at most one.
bool EnclosedByFaces(const Brush& brush, const std::vector<const Face*>& faces, Box& box) {
    const std::vector<Plane>& planes = brush.planes;
    int32_t faced = 0;
    bool first = true;
    for (size_t s = 0; s < planes.size(); ++s) {
        const Polygon& polygon = faces[s]->polygon;
        if (polygon.Empty()) continue;
        ++faced;
        for (const Vector3& vertex : polygon.vertices) {
            const Point p{{vertex.x, vertex.y, vertex.z}};
            int32_t on = 0;
            for (size_t t = 0; t < planes.size() && on < 2; ++t) {
                // A second side in the same plane ends nothing.
                if (t == s || SamePlane(planes[t], planes[s])) continue;
                if (std::fabs(DistanceTo(planes[t], p)) <= SOLID_CLEARANCE) ++on;
            }
            if (on < 2) return false;
            for (int axis = 0; axis < 3; ++axis) {
                box.mins[axis] = first ? p.v[axis] : std::min(box.mins[axis], p.v[axis]);
                box.maxs[axis] = first ? p.v[axis] : std::max(box.maxs[axis], p.v[axis]);
            }
            first = false;
        }
    }
    return faced >= 4;
}

// The closed brushes, bucketed by columns over the horizontal axes (x and
// z of the loader's frame) so that a point meets only the brushes whose
// boxes reach its column.
class BrushGrid {
public:
    explicit BrushGrid(std::vector<ClosedBrush> brushes) : m_brushes(std::move(brushes)) {
        if (m_brushes.empty()) return;
        Box all = m_brushes.front().box;
        for (const ClosedBrush& b : m_brushes) {
            for (int axis = 0; axis < 3; ++axis) {
                all.mins[axis] = std::min(all.mins[axis], b.box.mins[axis]);
                all.maxs[axis] = std::max(all.maxs[axis], b.box.maxs[axis]);
            }
        }
        m_min[0] = all.mins[0];
        m_min[1] = all.mins[2];
        // About one brush per column on average, at most 256 a side.
        m_count = std::clamp(static_cast<int>(std::ceil(std::sqrt(static_cast<double>(m_brushes.size())))), 1, 256);
        m_size[0] = std::max((all.maxs[0] - all.mins[0]) / m_count, 1.0);
        m_size[1] = std::max((all.maxs[2] - all.mins[2]) / m_count, 1.0);
        m_columns.resize(static_cast<size_t>(m_count) * static_cast<size_t>(m_count));
        for (size_t i = 0; i < m_brushes.size(); ++i) {
            const Box& box = m_brushes[i].box;
            const int x0 = Column(box.mins[0], 0), x1 = Column(box.maxs[0], 0);
            const int z0 = Column(box.mins[2], 1), z1 = Column(box.maxs[2], 1);
            for (int x = x0; x <= x1; ++x)
                for (int z = z0; z <= z1; ++z) m_columns[Index(x, z)].push_back(static_cast<int32_t>(i));
        }
    }

    // Whether the point lies more than the clearance behind every plane of
    // some closed brush.
    bool InsideABrush(const Point& p) const {
        if (m_brushes.empty()) return false;
        const double x = (p.v[0] - m_min[0]) / m_size[0];
        const double z = (p.v[2] - m_min[1]) / m_size[1];
        if (!(x >= 0.0 && z >= 0.0 && x < m_count && z < m_count)) return false;
        for (const int32_t i : m_columns[Index(static_cast<int>(x), static_cast<int>(z))]) {
            const ClosedBrush& b = m_brushes[static_cast<size_t>(i)];
            bool inBox = true;
            for (int axis = 0; axis < 3 && inBox; ++axis)
                inBox = p.v[axis] > b.box.mins[axis] + SOLID_CLEARANCE && p.v[axis] < b.box.maxs[axis] - SOLID_CLEARANCE;
            if (!inBox) continue;
            bool inside = true;
            for (const Plane& plane : b.brush->planes) {
                if (DistanceTo(plane, p) >= -SOLID_CLEARANCE) {
                    inside = false;
                    break;
                }
            }
            if (inside) return true;
        }
        return false;
    }

    // Whether every point lies behind or within the band of every plane of
    // one closed brush. `box` is the points' box.
    bool HoldsWithinBand(const std::vector<Point>& points, const Box& box) const {
        if (m_brushes.empty() || points.empty()) return false;
        const Point centre{{(box.mins[0] + box.maxs[0]) / 2, (box.mins[1] + box.maxs[1]) / 2,
                            (box.mins[2] + box.maxs[2]) / 2}};
        const double x = (centre.v[0] - m_min[0]) / m_size[0];
        const double z = (centre.v[2] - m_min[1]) / m_size[1];
        if (!(x >= 0.0 && z >= 0.0 && x < m_count && z < m_count)) return false;
        for (const int32_t i : m_columns[Index(static_cast<int>(x), static_cast<int>(z))]) {
            const ClosedBrush& b = m_brushes[static_cast<size_t>(i)];
            // The grown brush reaches beyond its box by the band along its
            // normals, further at sharp edges: a box check that refuses a
            // brush only leaves the leaf open.
            bool inBox = true;
            for (int axis = 0; axis < 3 && inBox; ++axis)
                inBox = box.mins[axis] >= b.box.mins[axis] - 1.0 && box.maxs[axis] <= b.box.maxs[axis] + 1.0;
            if (!inBox) continue;
            bool inside = true;
            for (const Plane& plane : b.brush->planes) {
                for (const Point& p : points) {
                    if (DistanceTo(plane, p) > PLANE_EPSILON) {
                        inside = false;
                        break;
                    }
                }
                if (!inside) break;
            }
            if (inside) return true;
        }
        return false;
    }

private:
    int Column(double value, int axis) const {
        const double at = (value - m_min[axis]) / m_size[axis];
        return std::clamp(static_cast<int>(std::floor(at)), 0, m_count - 1);
    }
    size_t Index(int x, int z) const { return static_cast<size_t>(x) * static_cast<size_t>(m_count) + static_cast<size_t>(z); }

    std::vector<ClosedBrush> m_brushes;
    std::vector<std::vector<int32_t>> m_columns;
    double m_min[2] = {0, 0};
    double m_size[2] = {1, 1};
    int m_count = 1;
};

enum class LeafKind : uint8_t { Open, InsideBrush, BetweenPlaneCopies };

// Whether p lies in the leaf's core: beyond the clearance on the leaf's side
// of every splitting plane above it.
bool InCore(const BspNode& leaf, const Point& p) {
    for (const BspNode* node = &leaf; node->parent; node = node->parent) {
        const BspNode& parent = *node->parent;
        const double d = DistanceTo(parent.plane, p);
        if ((parent.front.get() == node ? d : -d) <= SOLID_CLEARANCE) return false;
    }
    return true;
}

void AddVertices(const Polygon& polygon, Point& sum, int64_t& count) {
    for (const Vector3& v : polygon.vertices) {
        sum.v[0] += v.x;
        sum.v[1] += v.y;
        sum.v[2] += v.z;
        ++count;
    }
}

Point Centre(const Point& sum, int64_t count) {
    const double scale = 1.0 / static_cast<double>(count);
    return Point{{sum.v[0] * scale, sum.v[1] * scale, sum.v[2] * scale}};
}

// A splitter above a leaf and the side of it the leaf lies on.
struct SplitterSide {
    const Plane* plane;
    bool front;
};

// Rule 7: whether the leaf lies in front of one and behind another of two
// splitters that are copies of one plane, within twice the clearance of
// them.
bool BetweenPlaneCopies(const BspNode& leaf, const std::vector<Point>& points, std::vector<SplitterSide>& sides) {
    sides.clear();
    for (const BspNode* node = &leaf; node->parent; node = node->parent)
        sides.push_back(SplitterSide{&node->parent->plane, node->parent->front.get() == node});
    // Copies have normals within VECTOR_EPSILON on every axis: sorted by x,
    // only neighbours that close in x need a look.
    std::sort(sides.begin(), sides.end(),
              [](const SplitterSide& a, const SplitterSide& b) { return a.plane->normal.x < b.plane->normal.x; });
    for (size_t i = 0; i < sides.size(); ++i) {
        for (size_t j = i + 1; j < sides.size(); ++j) {
            const Plane& a = *sides[i].plane;
            const Plane& b = *sides[j].plane;
            if (static_cast<double>(b.normal.x) - static_cast<double>(a.normal.x) > VECTOR_EPSILON) break;
            if (sides[i].front == sides[j].front || !Equals(a.normal, b.normal) ||
                !NearlyEqual(a.d, b.d, PLANE_EPSILON))
                continue;
            bool near = true;
            for (const Point& p : points) {
                if (std::fabs(DistanceTo(a, p)) > 2.0 * SOLID_CLEARANCE) {
                    near = false;
                    break;
                }
            }
            if (near) return true;
        }
    }
    return false;
}

// Scratch of one thread's leaves.
struct LeafScratch {
    std::vector<Point> points;
    std::vector<SplitterSide> sides;
};

LeafKind JudgeLeaf(const BspNode& leaf, const BrushGrid& grid, LeafScratch& scratch) {
    Point faces, portals;
    int64_t faceCount = 0, portalCount = 0;
    for (const Polygon& face : leaf.faces) AddVertices(face, faces, faceCount);
    for (const Portal* portal : leaf.portals)
        if (portal) AddVertices(portal->polygon, portals, portalCount);
    Point candidates[3];
    int tried = 0;
    if (faceCount + portalCount > 0) {
        const Point all{{faces.v[0] + portals.v[0], faces.v[1] + portals.v[1], faces.v[2] + portals.v[2]}};
        candidates[tried++] = Centre(all, faceCount + portalCount);
    }
    if (portalCount > 0) candidates[tried++] = Centre(portals, portalCount);
    if (faceCount > 0) candidates[tried++] = Centre(faces, faceCount);
    // The first centre in the core decides (point 4: every point of the core
    // gives the same answer).
    for (int i = 0; i < tried; ++i) {
        if (InCore(leaf, candidates[i])) return grid.InsideABrush(candidates[i]) ? LeafKind::InsideBrush : LeafKind::Open;
    }
    // A thin leaf (rules 6 and 7).
    std::vector<Point>& points = scratch.points;
    points.clear();
    Box box;
    auto add = [&](const Polygon& polygon) {
        for (const Vector3& v : polygon.vertices) {
            const Point p{{v.x, v.y, v.z}};
            for (int axis = 0; axis < 3; ++axis) {
                box.mins[axis] = points.empty() ? p.v[axis] : std::min(box.mins[axis], p.v[axis]);
                box.maxs[axis] = points.empty() ? p.v[axis] : std::max(box.maxs[axis], p.v[axis]);
            }
            points.push_back(p);
        }
    };
    for (const Polygon& face : leaf.faces) add(face);
    for (const Portal* portal : leaf.portals)
        if (portal) add(portal->polygon);
    if (grid.HoldsWithinBand(points, box)) return LeafKind::InsideBrush;
    if (BetweenPlaneCopies(leaf, points, scratch.sides)) return LeafKind::BetweenPlaneCopies;
    return LeafKind::Open;
}

}  // namespace

bool SolidLeaves::Holds(const BspNode* leaf) const {
    return std::find(leaves.begin(), leaves.end(), leaf) != leaves.end();
}

SolidLeaves FindSolidLeaves(BspNode* root, const MapData& map, int threads) {
    SolidLeaves solid;
    // The loader puts each brush's faces at the head of the list, one per
    // side in side order: brush b's side s is the face that many places
    // from the tail. Each face is checked to lie in its side's plane.
    size_t sides = 0;
    for (const Brush& brush : map.brushes) sides += brush.planes.size();
    std::vector<ClosedBrush> closed;
    if (sides == map.faces.size()) {
        size_t fromTail = 0;
        std::vector<const Face*> faces;
        for (const Brush& brush : map.brushes) {
            faces.clear();
            bool matches = true;
            for (size_t s = 0; s < brush.planes.size(); ++s, ++fromTail) {
                const Face& face = map.faces[map.faces.size() - 1 - fromTail];
                faces.push_back(&face);
                matches = matches && face.plane >= 0 &&
                          static_cast<size_t>(face.plane) < map.planes.entries.size() &&
                          SamePlane(map.planes.entries[static_cast<size_t>(face.plane)].plane, brush.planes[s]);
            }
            Box box;
            if (matches && EnclosedByFaces(brush, faces, box)) {
                closed.push_back(ClosedBrush{&brush, box});
            }
        }
    }
    solid.closedBrushes = static_cast<int32_t>(closed.size());
    solid.openBrushes = static_cast<int32_t>(map.brushes.size() - closed.size());
    const BrushGrid grid(std::move(closed));

    std::vector<BspNode*> leaves;
    WalkInOrder(root, [&leaves](BspNode& node) {
        if (node.IsLeaf()) leaves.push_back(&node);
    });
    // Each leaf's answer depends on the leaf, its splitters and the brushes
    // alone, so it is the same on every thread.
    std::vector<LeafKind> kinds(leaves.size(), LeafKind::Open);
    RunWithThreads(threads, [&] {
        tbb::enumerable_thread_specific<LeafScratch> scratches;
        tbb::parallel_for(tbb::blocked_range<size_t>(0, leaves.size()), [&](const tbb::blocked_range<size_t>& range) {
            LeafScratch& scratch = scratches.local();
            for (size_t i = range.begin(); i != range.end(); ++i) kinds[i] = JudgeLeaf(*leaves[i], grid, scratch);
        });
    });
    for (size_t i = 0; i < leaves.size(); ++i) {
        if (kinds[i] == LeafKind::Open) continue;
        solid.leaves.push_back(leaves[i]);
        ++(kinds[i] == LeafKind::InsideBrush ? solid.insideBrushes : solid.betweenPlaneCopies);
    }
    return solid;
}

int32_t CloseSolidLeaves(const SolidLeaves& solid) {
    int32_t closed = 0;
    for (BspNode* leaf : solid.leaves) {
        for (Portal* portal : leaf->portals) {
            if (!portal || portal->blocked) continue;
            portal->blocked = true;
            ++closed;
        }
    }
    return closed;
}

}  // namespace vexra

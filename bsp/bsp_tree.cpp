#include "bsp/bsp_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "bsp/portals.h"

namespace vexra {

BspNode::~BspNode() {
    // Detach the children and free them from an explicit list: each node
    // freed here has no children left, so destructors never nest more than
    // one level, whatever the depth of the tree.
    std::vector<std::unique_ptr<BspNode>> pending;
    if (back) pending.push_back(std::move(back));
    if (front) pending.push_back(std::move(front));
    while (!pending.empty()) {
        std::unique_ptr<BspNode> node = std::move(pending.back());
        pending.pop_back();
        if (node->back) pending.push_back(std::move(node->back));
        if (node->front) pending.push_back(std::move(node->front));
    }
}

int32_t ChooseSplitter(const MapData& set, const PlaneTable& planes, BspNode& node) {
    for (const Face& face : set.faces) {
        if (face.plane == NO_ENTRY) continue;
        node.plane = planes.entries[static_cast<size_t>(face.plane)].plane;
        return face.plane;
    }
    return NO_ENTRY;
}

TreeRule TreeRuleNamed(std::string_view name) { return name == "scored" ? TreeRule::Scored : TreeRule::First; }

// How the scored rule chooses a splitter, and why its trees have few leaves.
//
// A splitter cuts the whole region of its node. Where that region holds open
// space the cut divides it, and each side becomes at least one leaf: the
// portals, the flood, the visible sets and the lighting all grow with the
// leaves, and every face the cut crosses becomes two fragments with a light
// map each. Every plane of a set's faces must serve somewhere below the set
// (a set is a leaf only when all are used), so the rule decides the order.
//
// 1. Planes of open faces first. A face is open when the space just in front
//    of it is not inside another brush; the other faces are buried (sides
//    flush against a neighbour, or inside one). Once no open face of a set
//    has its plane left, every open face in the set lies in the boundary of
//    the set's region, so none divides the region: it is open space or solid
//    throughout, and the buried faces' planes cut solid only, where the
//    flood never goes. Taken earlier, they would cut open space for nothing.
//    Real levels bury a third of their faces or more (lodagond-4.map 3 128 of
//    8 315, catacombs.map 15 404 of 26 479). A face counts as open when any
//    of its probes (in front of its centre and of each corner) lies outside
//    every brush, so a face partly open counts as open.
// 2. Among those planes the lowest score wins:
//      faces cut + BALANCE_WEIGHT x |faces with planes in front - behind|
//                - COPLANAR_WEIGHT x faces in the plane.
//    A cut face is a fragment more, and a plane that cuts a room's walls cuts
//    the room; a balanced tree is shallow and its sets shrink quickly; the
//    faces in the plane are used up at once. Weights and the sampling of
//    candidates in large sets (SCORE_BUDGET) as measured in bench/RESULTS.md.
// 3. Equal scores go to a plane along an axis, then to the plane met first
//    in the set's list. Nothing depends on timing or threads: the same tree
//    on every run.
//
// The brushes come from the map's list itself: the loader lists each brush's
// sides one after the other, each clipped to lie behind the others, so a run
// of faces whose corners lie behind each other's planes and that close up
// around a bounded solid is a brush. A face set made otherwise may
// group into fewer brushes, or none; its faces then count as open and the
// score alone decides. Either way the splitter is one of the set's unused
// planes, so the tree is as valid as the first-face tree.

namespace {

// Weights of the score (see above).
constexpr float BALANCE_WEIGHT = 0.01f;
constexpr float COPLANAR_WEIGHT = 0.5f;
// Where a set's candidates times its faces exceed this, an even sample of
// the candidates is scored (in list order, every k-th), so that the build
// stays a small part of the compile on levels of tens of thousands of faces.
constexpr int64_t SCORE_BUDGET = 4'000'000;
// Candidates scored at least, however large the set.
constexpr int64_t MIN_SAMPLED = 16;

// Probes of the open-face test: how far in front of the face they lie, how
// far its corner probes are drawn towards its centre, and how deep behind
// every side of a brush a probe must lie to count as inside it.
constexpr float PROBE_DISTANCE = 1.0f;
constexpr float PROBE_CORNER_SHARE = 0.9f;
constexpr float INSIDE_DEPTH = 0.05f;
// Corners of one brush lie within the band of its other sides; this much
// more is allowed when grouping.
constexpr float GROUPING_SLACK = PLANE_EPSILON + 0.1f;
// A run this long is cut off (grouping costs the square of the run): real
// brushes have far fewer sides, and a longer run is no brush the loader made.
constexpr size_t MAX_BRUSH_SIDES = 512;

struct BrushHull {
    std::vector<Plane> sides;
    Vector3 low;
    Vector3 high;
};

Vector3 Min(Vector3 a, Vector3 b) { return {std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z)}; }
Vector3 Max(Vector3 a, Vector3 b) { return {std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z)}; }

// Twice the polygon's area along its normal (Newell's sum): robust for any
// corner order of a planar polygon.
Vector3 AreaVector(const std::vector<Vector3>& v) {
    Vector3 n(0.0f, 0.0f, 0.0f);
    for (size_t i = 0; i < v.size(); ++i) {
        const Vector3& a = v[i];
        const Vector3& b = v[i + 1 == v.size() ? 0 : i + 1];
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
    }
    return n;
}

// True when the faces close up around a bounded solid: their area vectors
// cancel (to a thousandth, for the float error of large brushes), and no
// direction leads away from all their planes (an open tube has no ends).
bool ClosesUp(const std::vector<const Face*>& faces, const PlaneTable& planes) {
    Vector3 sum(0.0f, 0.0f, 0.0f);
    float total = 0.0f;
    for (const Face* face : faces) {
        const Vector3 area = AreaVector(face->polygon.vertices);
        sum = sum + area;
        total += Length(area);
    }
    if (!(Length(sum) <= 1e-3f * total)) return false;
    for (int x = -1; x <= 1; ++x) {
        for (int y = -1; y <= 1; ++y) {
            for (int z = -1; z <= 1; ++z) {
                const Vector3 away(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
                if (x == 0 && y == 0 && z == 0) continue;
                const bool bounded = std::any_of(faces.begin(), faces.end(), [&](const Face* face) {
                    return Dot(planes.entries[static_cast<size_t>(face->plane)].plane.normal, away) > 0.0f;
                });
                if (!bounded) return false;
            }
        }
    }
    return true;
}

// The brushes of a face list, as the loader lists them (see above).
std::vector<BrushHull> GroupBrushes(const MapData& set, const PlaneTable& planes) {
    std::vector<BrushHull> brushes;
    std::vector<const Face*> run;
    std::vector<Vector3> corners;
    auto close = [&] {
        if (run.size() >= 4 && ClosesUp(run, planes)) {
            BrushHull brush;
            brush.low = brush.high = corners.front();
            for (const Vector3& p : corners) {
                brush.low = Min(brush.low, p);
                brush.high = Max(brush.high, p);
            }
            for (const Face* face : run) brush.sides.push_back(planes.entries[static_cast<size_t>(face->plane)].plane);
            brushes.push_back(std::move(brush));
        }
        run.clear();
        corners.clear();
    };
    auto behind = [](const Plane& side, const std::vector<Vector3>& points) {
        return std::all_of(points.begin(), points.end(),
                           [&](Vector3 p) { return Distance(side, p) <= GROUPING_SLACK; });
    };
    for (const Face& face : set.faces) {
        if (face.polygon.VertexCount() < 3 || face.plane == NO_ENTRY) continue;
        const Plane& side = planes.entries[static_cast<size_t>(face.plane)].plane;
        const std::vector<Vector3>& v = face.polygon.vertices;
        const bool fits = behind(side, corners) && std::all_of(run.begin(), run.end(), [&](const Face* other) {
                              return behind(planes.entries[static_cast<size_t>(other->plane)].plane, v);
                          });
        if (!fits || run.size() == MAX_BRUSH_SIDES) close();
        run.push_back(&face);
        corners.insert(corners.end(), v.begin(), v.end());
    }
    close();
    return brushes;
}

// The brushes' solid, looked up through a grid of their boxes.
class SolidSpace {
public:
    explicit SolidSpace(std::vector<BrushHull> brushes) : m_brushes(std::move(brushes)) {
        for (size_t i = 0; i < m_brushes.size(); ++i) {
            const BrushHull& brush = m_brushes[i];
            const int x0 = Cell(brush.low.x), x1 = Cell(brush.high.x);
            const int y0 = Cell(brush.low.y), y1 = Cell(brush.high.y);
            const int z0 = Cell(brush.low.z), z1 = Cell(brush.high.z);
            const int64_t cells = int64_t{x1 - x0 + 1} * (y1 - y0 + 1) * (z1 - z0 + 1);
            if (cells > MAX_CELLS_PER_BRUSH) {
                m_everywhere.push_back(static_cast<int32_t>(i));
                continue;
            }
            for (int x = x0; x <= x1; ++x)
                for (int y = y0; y <= y1; ++y)
                    for (int z = z0; z <= z1; ++z) m_cells[Key(x, y, z)].push_back(static_cast<int32_t>(i));
        }
    }

    bool Empty() const { return m_brushes.empty(); }

    bool Contains(Vector3 p) const {
        for (const int32_t i : m_everywhere)
            if (Inside(m_brushes[static_cast<size_t>(i)], p)) return true;
        const auto cell = m_cells.find(Key(Cell(p.x), Cell(p.y), Cell(p.z)));
        if (cell == m_cells.end()) return false;
        for (const int32_t i : cell->second)
            if (Inside(m_brushes[static_cast<size_t>(i)], p)) return true;
        return false;
    }

private:
    static constexpr float CELL_SIZE = 256.0f;
    static constexpr int64_t MAX_CELLS_PER_BRUSH = 64;

    // Far-out and NaN coordinates (faces of broken brushes) share the
    // outermost cells.
    static int Cell(float v) {
        const float cell = std::floor(v / CELL_SIZE);
        if (!(cell > -1.0e6f)) return -1000000;
        if (!(cell < 1.0e6f)) return 1000000;
        return static_cast<int>(cell);
    }
    static uint64_t Key(int x, int y, int z) {
        auto part = [](int v) { return static_cast<uint64_t>(static_cast<uint32_t>(v + (1 << 20))) & 0x1fffff; };
        return (part(x) << 42) | (part(y) << 21) | part(z);
    }
    static bool Inside(const BrushHull& brush, Vector3 p) {
        return std::all_of(brush.sides.begin(), brush.sides.end(),
                           [&](const Plane& side) { return Distance(side, p) < -INSIDE_DEPTH; });
    }

    std::vector<BrushHull> m_brushes;
    std::unordered_map<uint64_t, std::vector<int32_t>> m_cells;
    std::vector<int32_t> m_everywhere;  // brushes too large for the grid
};

// True when some probe just in front of the polygon lies outside every
// brush: at its centre and towards each corner.
bool IsOpenFace(const SolidSpace& solid, const std::vector<Vector3>& v) {
    const Vector3 area = AreaVector(v);
    const float length = Length(area);
    if (!(length > 0.0f)) return true;
    const Vector3 ahead = area * (PROBE_DISTANCE / length);
    Vector3 centre(0.0f, 0.0f, 0.0f);
    for (const Vector3& p : v) centre = centre + p;
    centre = centre * (1.0f / static_cast<float>(v.size()));
    if (!solid.Contains(centre + ahead)) return true;
    return std::any_of(v.begin(), v.end(), [&](Vector3 corner) {
        return !solid.Contains(centre + (corner - centre) * PROBE_CORNER_SHARE + ahead);
    });
}

// Normal along an axis: such planes keep later cuts and portals simple.
bool IsAxial(const Plane& plane) {
    const Vector3 n = plane.normal;
    return (n.x == 0.0f) + (n.y == 0.0f) + (n.z == 0.0f) == 2;
}

struct SideCounts {
    int32_t cut = 0;        // faces with corners beyond the band on both sides
    int32_t coplanar = 0;   // faces within the band
    int32_t liveFront = 0;  // faces with a plane entry that reach the front (cut ones too)
    int32_t liveBack = 0;
};

// The scored rule over one build: what it learns of the map once, and
// buffers reused by every node.
struct ScoredRule {
    ScoredRule(const MapData& root, const PlaneTable& table)
        : planes(table), solid(GroupBrushes(root, table)), listedAt(table.entries.size(), -1),
          openAt(table.entries.size(), -1), openSomewhere(table.entries.size(), solid.Empty() ? 1 : 0) {
        if (solid.Empty()) return;
        for (const Face& face : root.faces) {
            if (face.plane == NO_ENTRY || face.polygon.VertexCount() < 3) continue;
            char& open = openSomewhere[static_cast<size_t>(face.plane)];
            if (!open && IsOpenFace(solid, face.polygon.vertices)) open = 1;
        }
    }

    int32_t Choose(const MapData& set, BspNode& node);
    SideCounts Count(const Plane& plane, int32_t entry);

    const PlaneTable& planes;
    const SolidSpace solid;
    std::vector<int32_t> listedAt;   // per plane entry: the node that listed it last
    std::vector<int32_t> openAt;     // per plane entry: the node that found an open face on it
    std::vector<char> openSomewhere; // per plane entry: an open face on it anywhere in the map
    int32_t node = 0;

    // The faces of the node's set with corners, as balls: centre and radius
    // plus the band.
    std::vector<float> cx, cy, cz, reach;
    std::vector<char> live;
    std::vector<const Face*> faces;
    std::vector<int32_t> near;        // faces the balls leave to the exact test
    std::vector<int32_t> candidates;  // the set's plane entries, in list order
    std::vector<int32_t> open;        // those with an open face in the set
    std::vector<int32_t> buried;      // the others
};

SideCounts ScoredRule::Count(const Plane& plane, int32_t entry) {
    // Pass 1: the balls clear of the band on one side settle most faces with
    // a few operations and no branch; the rest are classified corner by
    // corner, as PartitionFaces will.
    SideCounts counts;
    const size_t n = faces.size();
    int32_t front = 0, back = 0;
    near.clear();
    for (size_t i = 0; i < n; ++i) {
        const float d = ((cx[i] * plane.normal.x + cy[i] * plane.normal.y) + cz[i] * plane.normal.z) + plane.d;
        const bool inFront = d > reach[i];
        const bool behind = d < -reach[i];
        front += inFront & (live[i] != 0);
        back += behind & (live[i] != 0);
        if (!inFront && !behind) near.push_back(static_cast<int32_t>(i));
    }
    counts.liveFront = front;
    counts.liveBack = back;
    for (const int32_t i : near) {
        const Face& face = *faces[static_cast<size_t>(i)];
        const bool isLive = live[static_cast<size_t>(i)] != 0;
        // SIDE_ON is IsOnPlane: every corner within the band.
        switch (face.plane == entry ? SIDE_ON : Classify(face.polygon, plane)) {
            case SIDE_ON: ++counts.coplanar; break;
            case SIDE_FRONT: counts.liveFront += isLive; break;
            case SIDE_BACK: counts.liveBack += isLive; break;
            default:
                ++counts.cut;
                counts.liveFront += isLive;
                counts.liveBack += isLive;
                break;
        }
    }
    return counts;
}

int32_t ScoredRule::Choose(const MapData& set, BspNode& splitNode) {
    const int32_t call = node++;
    cx.clear(), cy.clear(), cz.clear(), reach.clear(), live.clear(), faces.clear();
    candidates.clear(), open.clear(), buried.clear();
    int32_t firstEntry = NO_ENTRY;
    for (const Face& face : set.faces) {
        if (face.plane != NO_ENTRY && firstEntry == NO_ENTRY) firstEntry = face.plane;
        // Faces without corners are dropped by the partition: they count
        // for nothing, and their planes (they head the map's list at most)
        // are no candidates of their own.
        if (face.polygon.VertexCount() < 3) continue;
        const std::vector<Vector3>& v = face.polygon.vertices;
        Vector3 low = v[0], high = v[0];
        for (const Vector3& p : v) {
            low = Min(low, p);
            high = Max(high, p);
        }
        const Vector3 centre = (low + high) * 0.5f;
        cx.push_back(centre.x);
        cy.push_back(centre.y);
        cz.push_back(centre.z);
        // A little over the radius and the band: float error in the ball
        // test only sends a face to the exact test.
        reach.push_back(Length(high - low) * 0.5f * 1.0001f + PLANE_EPSILON + 0.01f);
        live.push_back(face.plane != NO_ENTRY);
        faces.push_back(&face);
        if (face.plane == NO_ENTRY) continue;
        const size_t entry = static_cast<size_t>(face.plane);
        if (listedAt[entry] != call) {
            listedAt[entry] = call;
            candidates.push_back(face.plane);
        }
        if (openAt[entry] != call && openSomewhere[entry] && (solid.Empty() || IsOpenFace(solid, v)))
            openAt[entry] = call;
    }
    if (candidates.empty()) {
        // Only faces without corners still have planes: the first one, as
        // the first-face rule takes it.
        if (firstEntry != NO_ENTRY) splitNode.plane = planes.entries[static_cast<size_t>(firstEntry)].plane;
        return firstEntry;
    }
    for (const int32_t entry : candidates) {
        (openAt[static_cast<size_t>(entry)] == call ? open : buried).push_back(entry);
    }
    const std::vector<int32_t>& pool = open.empty() ? buried : open;

    const int64_t work = static_cast<int64_t>(pool.size()) * static_cast<int64_t>(faces.size());
    size_t stride = 1;
    if (work > SCORE_BUDGET) {
        const int64_t affordable =
            std::max<int64_t>(MIN_SAMPLED, SCORE_BUDGET / static_cast<int64_t>(faces.size()));
        stride = static_cast<size_t>((static_cast<int64_t>(pool.size()) + affordable - 1) / affordable);
    }
    int32_t best = NO_ENTRY;
    float bestScore = 0.0f;
    bool bestAxial = false;
    for (size_t i = 0; i < pool.size(); i += stride) {
        const int32_t entry = pool[i];
        const Plane& plane = planes.entries[static_cast<size_t>(entry)].plane;
        const SideCounts counts = Count(plane, entry);
        const float score = static_cast<float>(counts.cut) +
                            BALANCE_WEIGHT * static_cast<float>(std::abs(counts.liveFront - counts.liveBack)) -
                            COPLANAR_WEIGHT * static_cast<float>(counts.coplanar);
        const bool axial = IsAxial(plane);
        if (best == NO_ENTRY || score < bestScore || (score == bestScore && axial && !bestAxial)) {
            best = entry;
            bestScore = score;
            bestAxial = axial;
        }
    }
    splitNode.plane = planes.entries[static_cast<size_t>(best)].plane;
    return best;
}

}  // namespace

int32_t ChooseScoredSplitter(const MapData& set, const PlaneTable& planes, BspNode& node) {
    ScoredRule rule(set, planes);
    return rule.Choose(set, node);
}

namespace {

// Puts a piece of `face` at the head of a child set. The piece keeps the
// face's plane entry unless that entry just served as the splitter, so every
// level uses up at least one plane and the build ends.
void AddPiece(MapData& childSet, const Face& face, int32_t splitter, Polygon&& piece) {
    Face added;
    added.polygon = std::move(piece);
    added.texInfo = face.texInfo;
    added.texture = face.texture;
    added.plane = (face.plane == NO_ENTRY || face.plane == splitter) ? NO_ENTRY : face.plane;
    if (added.plane != NO_ENTRY) childSet.isLeafSet = false;
    childSet.faces.push_front(std::move(added));
}

void ReleaseSet(MapData& set) { set = MapData{}; }

}  // namespace

bool PartitionFaces(BspNode& node, int32_t splitter, const MapData& set, MapData& frontSet,
                    MapData& backSet) {
    if (splitter == NO_ENTRY) return false;
    frontSet.isLeafSet = true;
    backSet.isLeafSet = true;
    for (const Face& face : set.faces) {
        Polygon front;
        Polygon back;
        if (IsOnPlane(node.plane, face.polygon)) {
            // Coplanar faces are never cut. Only the plane constants are
            // compared, so the face's facing decides nothing unless its d
            // differs; a face without three vertices has no plane of its own
            // and compares unequal, like one with collinear vertices.
            bool sameConstant = false;
            if (face.polygon.VertexCount() >= 3) {
                const std::vector<Vector3>& v = face.polygon.vertices;
                const Plane own = Plane::FromPoints(v[0], v[1], v[2]);
                sameConstant = NearlyEqual(node.plane.d, own.d, PLANE_EPSILON);
            }
            (sameConstant ? front : back).CopyFrom(face.polygon);
        } else {
            Split(node.plane, face.polygon, back, front);
        }
        if (back.VertexCount() > 2) AddPiece(backSet, face, splitter, std::move(back));
        if (front.VertexCount() > 2) AddPiece(frontSet, face, splitter, std::move(front));
    }
    return true;
}

namespace {

// One node of the build whose children are still to come. The child sets
// live here until the child's subtree is complete.
struct BuildFrame {
    std::unique_ptr<BspNode> node;
    MapData frontSet;
    MapData backSet;
    bool frontDone = false;
};

// Steps 1 to 7 of building one set: returns a finished subtree (null, a leaf,
// or a node whose partition failed) or, through `frame`, a node that waits
// for its children. `ownedSet` says the set is a child set that is released
// right after, so a leaf may take its polygons instead of copying them.
std::unique_ptr<BspNode> StartNode(MapData& set, bool ownedSet, const PlaneTable& planes, ScoredRule* scored,
                                   BuildFrame& frame, bool& needsChildren) {
    needsChildren = false;
    if (set.faces.empty()) return nullptr;
    auto node = std::make_unique<BspNode>();
    if (set.isLeafSet) {
        node->faces.resize(set.faces.size());
        size_t i = 0;
        for (Face& face : set.faces) {
            if (ownedSet) {
                node->faces[i++] = std::move(face.polygon);
            } else {
                node->faces[i++].CopyFrom(face.polygon);
            }
        }
        return node;
    }
    const int32_t splitter = scored ? scored->Choose(set, *node) : ChooseSplitter(set, planes, *node);
    frame.frontSet = MapData{};
    frame.backSet = MapData{};
    if (!PartitionFaces(*node, splitter, set, frame.frontSet, frame.backSet)) return node;
    frame.node = std::move(node);
    frame.frontDone = false;
    needsChildren = true;
    return nullptr;
}

}  // namespace

std::unique_ptr<BspNode> BuildTree(MapData& set, TreeRule rule) { return BuildTree(set, set.planes, rule); }

std::unique_ptr<BspNode> BuildTree(MapData& set, const PlaneTable& planes, TreeRule rule) {
    std::unique_ptr<ScoredRule> scored;
    if (rule == TreeRule::Scored && !set.faces.empty()) scored = std::make_unique<ScoredRule>(set, planes);
    // The recursion of the build, unrolled onto a heap stack of frames. The
    // order is that of the recursive build: a node is partitioned when it is
    // made, its front subtree is built completely (and the front set
    // released) before the back set is touched.
    std::vector<BuildFrame> stack;
    BuildFrame first;
    bool needsChildren = false;
    std::unique_ptr<BspNode> done = StartNode(set, false, planes, scored.get(), first, needsChildren);
    if (!needsChildren) return done;
    stack.push_back(std::move(first));

    while (!stack.empty()) {
        BuildFrame& top = stack.back();
        MapData& childSet = top.frontDone ? top.backSet : top.frontSet;
        BuildFrame child;
        done = StartNode(childSet, true, planes, scored.get(), child, needsChildren);
        if (needsChildren) {
            stack.push_back(std::move(child));
            continue;
        }
        // `done` is the finished subtree of the side in progress; hang it and
        // climb while frames complete.
        while (true) {
            BuildFrame& frame = stack.back();
            if (!frame.frontDone) {
                frame.node->front = std::move(done);
                ReleaseSet(frame.frontSet);
                frame.frontDone = true;
                break;
            }
            frame.node->back = std::move(done);
            ReleaseSet(frame.backSet);
            if (frame.node->front) frame.node->front->parent = frame.node.get();
            if (frame.node->back) frame.node->back->parent = frame.node.get();
            done = std::move(frame.node);
            stack.pop_back();
            if (stack.empty()) return done;
        }
    }
    return done;
}

void WalkInOrder(BspNode* node, const NodeVisit& visit) {
    if (!visit) return;
    // Back subtree, node, front subtree: descend along back children, then
    // visit and turn to the front subtree.
    std::vector<BspNode*> stack;
    BspNode* current = node;
    while (current || !stack.empty()) {
        while (current) {
            stack.push_back(current);
            current = current->back.get();
        }
        current = stack.back();
        stack.pop_back();
        visit(*current);
        current = current->front.get();
    }
}

void WalkPreOrder(BspNode* node, const NodeVisit& visit) {
    if (!visit || !node) return;
    std::vector<BspNode*> stack{node};
    while (!stack.empty()) {
        BspNode* current = stack.back();
        stack.pop_back();
        visit(*current);
        // Front pushed first so that the whole back subtree comes before it.
        if (current->front) stack.push_back(current->front.get());
        if (current->back) stack.push_back(current->back.get());
    }
}

void DestroyTree(std::unique_ptr<BspNode>& root) { root.reset(); }

}  // namespace vexra

#include "bsp/portals.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/parallel.h"
#include "base/progress_sink.h"

namespace vexra {

std::vector<Portal> PortalsOnPlane(const Plane& plane, BspNode* root, float halfSize) {
    Plane passPlane = plane;
    Polygon base;
    MakeBasePolygon(halfSize, passPlane, base);
    std::vector<Polygon> start;
    start.push_back(std::move(base));
    std::vector<Polygon> fragments = ClipPolygonsThroughTree(std::move(start), root);

    std::vector<Portal> batch(fragments.size());
    for (size_t i = 0; i < fragments.size(); ++i) {
        batch[i].plane = passPlane;
        batch[i].polygon = std::move(fragments[i]);
    }
    return batch;
}

namespace {

// One pending call of the clip. `step` says where the call resumes when the
// call it made returns.
struct ClipFrame {
    enum Step { Start, AfterOnBack, AfterOnFront, AfterFront, AfterBack };
    BspNode* node = nullptr;
    Step step = Start;
    std::vector<Polygon> list;       // the input, then the back list of a split
    std::vector<Polygon> frontList;  // the clipped front list of a split
};

}  // namespace

std::vector<Polygon> ClipPolygonsThroughTree(std::vector<Polygon> list, BspNode* node) {
    // The recursive clip, run on a heap stack so that the depth of the tree
    // costs no machine stack. Each frame is one call; `result` carries the
    // list returned by the call that just ended.
    std::vector<ClipFrame> stack;
    std::vector<Polygon> result;
    auto call = [&stack](BspNode* child, std::vector<Polygon> input) {
        ClipFrame frame;
        frame.node = child;
        frame.list = std::move(input);
        stack.push_back(std::move(frame));
    };
    call(node, std::move(list));

    while (!stack.empty()) {
        ClipFrame& frame = stack.back();
        switch (frame.step) {
            case ClipFrame::Start: {
                if (!frame.node || frame.list.empty()) {
                    result = std::move(frame.list);
                    stack.pop_back();
                    break;
                }
                BspNode* current = frame.node;
                if (IsOnPlane(current->plane, frame.list.front())) {
                    // In the node's plane (every list in a leaf, whose plane
                    // is all zero): through the back child, then the front.
                    frame.step = ClipFrame::AfterOnBack;
                    std::vector<Polygon> input = std::move(frame.list);
                    call(current->back.get(), std::move(input));
                    break;
                }
                std::vector<Polygon> frontList;
                std::vector<Polygon> backList;
                for (Polygon& polygon : frame.list) {
                    Polygon back;
                    Polygon front;
                    Split(current->plane, polygon, back, front);
                    if (front.VertexCount() > 2) frontList.push_back(std::move(front));
                    if (back.VertexCount() > 2) backList.push_back(std::move(back));
                    polygon.Clear();
                }
                frame.list = std::move(backList);
                frame.step = ClipFrame::AfterFront;
                call(current->front.get(), std::move(frontList));
                break;
            }
            case ClipFrame::AfterOnBack: {
                frame.step = ClipFrame::AfterOnFront;
                BspNode* front = frame.node->front.get();
                call(front, std::move(result));
                break;
            }
            case ClipFrame::AfterOnFront:
                stack.pop_back();  // `result` is already this call's list
                break;
            case ClipFrame::AfterFront: {
                frame.frontList = std::move(result);
                frame.step = ClipFrame::AfterBack;
                BspNode* back = frame.node->back.get();
                std::vector<Polygon> backList = std::move(frame.list);
                call(back, std::move(backList));
                break;
            }
            case ClipFrame::AfterBack: {
                // Front fragments first, then back fragments.
                std::vector<Polygon> joined = std::move(frame.frontList);
                joined.reserve(joined.size() + result.size());
                for (Polygon& polygon : result) joined.push_back(std::move(polygon));
                result = std::move(joined);
                stack.pop_back();
                break;
            }
        }
    }
    return result;
}

namespace {

// The plane of a face's first three corners; false when the face has fewer
// than three or two of them coincide (such a face covers nothing).
bool CoveringPlane(const Polygon& face, Plane& plane) {
    if (face.VertexCount() <= 2) return false;
    const std::vector<Vector3>& v = face.vertices;
    if (Equals(v[0], v[1]) || Equals(v[0], v[2]) || Equals(v[1], v[2])) return false;
    plane = Plane::FromPoints(v[0], v[1], v[2]);
    return true;
}

bool PortalInsideFaceOnPlane(const Portal& portal, const Polygon& face, const Plane& facePlane) {
    if (!IsOnPlane(facePlane, portal.polygon)) return false;
    const int32_t count = face.VertexCount();
    const std::vector<Vector3>& v = face.vertices;
    for (int32_t i = 0; i < count; ++i) {
        const Vector3 a = v[static_cast<size_t>(i)];
        const Vector3 b = v[static_cast<size_t>((i + 1) % count)];
        // Edge plane through a and b, perpendicular to the face; its normal
        // points out of the face for the face's own winding.
        const Plane edge = Plane::FromPoints(a, Subtract(a, facePlane.normal), b);
        for (const Vector3& p : portal.polygon.vertices) {
            if (Distance(edge, p) > PLANE_EPSILON) return false;
        }
    }
    return true;
}

// AssignPortalToListedLeaves with the test whether a face of the listed
// leaf `k` covers the portal.
template <typename Covered>
void AssignToListedLeaves(const std::vector<BspNode*>& leaves, Portal& portal, Covered covered) {
    for (size_t k = 0; k < leaves.size(); ++k) {
        BspNode* leaf = leaves[k];
        if (portal.leafCount > 0 && portal.leaves[0] == leaf) continue;
        if (portal.leafCount > 1 && portal.leaves[1] == leaf) continue;
        if (covered(k)) {
            portal.blocked = true;  // a wall over the opening
            continue;
        }
        if (portal.leafCount < 2) portal.leaves[portal.leafCount++] = leaf;
    }
}

}  // namespace

bool PortalInsideFace(const Portal& portal, const Polygon& face) {
    Plane facePlane;
    return CoveringPlane(face, facePlane) && PortalInsideFaceOnPlane(portal, face, facePlane);
}

void LeavesUnder(BspNode* node, const Polygon& polygon, std::vector<BspNode*>& leaves,
                 std::vector<BspNode*>& stack) {
    // Depth first, back before front where the polygon lies in a node's
    // plane; the stack keeps that order (front pushed first) without
    // recursion. Subtrees are disjoint, so no leaf comes twice.
    leaves.clear();
    stack.assign(1, node);
    while (!stack.empty()) {
        BspNode* current = stack.back();
        stack.pop_back();
        if (!current) continue;
        if (current->IsLeaf()) {
            leaves.push_back(current);
            continue;
        }
        switch (Classify(polygon, current->plane)) {
            case SIDE_BACK: stack.push_back(current->back.get()); break;
            case SIDE_ON:
                stack.push_back(current->front.get());
                stack.push_back(current->back.get());
                break;
            case SIDE_FRONT: stack.push_back(current->front.get()); break;
            default: break;  // spanning: no leaf below this node
        }
    }
}

void AssignPortalToListedLeaves(const std::vector<BspNode*>& leaves, Portal& portal) {
    AssignToListedLeaves(leaves, portal, [&](size_t k) {
        for (const Polygon& face : leaves[k]->faces) {
            if (PortalInsideFace(portal, face)) return true;
        }
        return false;
    });
}

void AssignPortalToLeaves(BspNode* node, Portal& portal) {
    std::vector<BspNode*> leaves;
    std::vector<BspNode*> stack;
    LeavesUnder(node, portal.polygon, leaves, stack);
    AssignPortalToListedLeaves(leaves, portal);
}

namespace {

// The tree as the plane passes read it: each interior node's plane and
// children in one small record, in one array (front subtree right after
// its node), so that the nodes a plane crosses stay in cache. A child is
// the position of an interior node, EMPTY for an empty side, or a leaf
// given by LeafChild.
constexpr int32_t EMPTY = -1;
inline int32_t LeafChild(int32_t leaf) { return -2 - leaf; }
inline bool IsLeafChild(int32_t child) { return child <= -2; }
inline size_t LeafOf(int32_t child) { return static_cast<size_t>(-2 - child); }

struct CutNode {
    Plane plane;
    int32_t front = EMPTY;
    int32_t back = EMPTY;
};

// A leaf face's covering plane, worked out once for every pass.
struct CutFace {
    const Polygon* face = nullptr;
    Plane plane;
    bool covers = false;  // CoveringPlane gave a plane
};

struct CutTree {
    int32_t root = EMPTY;
    std::vector<CutNode> nodes;
    int32_t depth = 0;  // interior nodes on the longest way down
    std::vector<BspNode*> leaves;
    std::vector<CutFace> faces;
    std::vector<uint32_t> firstFace;  // per leaf, and one more: a leaf's faces run to the next one's first
};

CutTree FlattenTree(BspNode* root) {
    CutTree tree;
    if (!root) return tree;
    struct Pending {
        BspNode* node;
        int32_t parent;  // -1 for the root
        bool front;
        int32_t depth;
    };
    std::vector<Pending> stack{{root, -1, false, 0}};
    while (!stack.empty()) {
        const Pending pending = stack.back();
        stack.pop_back();
        const bool leaf = pending.node->IsLeaf();
        const int32_t position = leaf ? LeafChild(static_cast<int32_t>(tree.leaves.size()))
                                      : static_cast<int32_t>(tree.nodes.size());
        if (pending.parent >= 0) {
            CutNode& parent = tree.nodes[static_cast<size_t>(pending.parent)];
            (pending.front ? parent.front : parent.back) = position;
        } else {
            tree.root = position;
        }
        if (leaf) {
            tree.leaves.push_back(pending.node);
            tree.firstFace.push_back(static_cast<uint32_t>(tree.faces.size()));
            for (const Polygon& face : pending.node->faces) {
                CutFace entry;
                entry.face = &face;
                entry.covers = CoveringPlane(face, entry.plane);
                tree.faces.push_back(entry);
            }
            continue;
        }
        CutNode node;
        node.plane = pending.node->plane;
        tree.nodes.push_back(node);
        tree.depth = std::max(tree.depth, pending.depth + 1);
        if (pending.node->back) stack.push_back({pending.node->back.get(), position, false, pending.depth + 1});
        if (pending.node->front) stack.push_back({pending.node->front.get(), position, true, pending.depth + 1});
    }
    tree.firstFace.push_back(static_cast<uint32_t>(tree.faces.size()));
    return tree;
}

// A polygon of a pass: its vertices are a run of the pass's vertex store.
// `single` marks a fragment known to lie under one leaf at most (see
// TakesItsWay), so that it needs no walk.
struct Piece {
    uint32_t first = 0;
    uint32_t count = 0;
    bool single = false;
};
using PieceList = std::vector<Piece>;

// One pending call of the list clip, as in ClipPolygonsThroughTree.
struct CutFrame {
    enum Step { Start, AfterOnBack, AfterOnFront, AfterFront, AfterBack };
    int32_t node = -1;
    Step step = Start;
    PieceList list;
    PieceList frontList;
};

// One node on a piece's way down, as CutPlane went: its plane, the side
// taken, the least distance of that side's corners from the plane counted
// towards that side (a crossing point counts as 0), and whether the split
// made crossing points. `check` is the nearest step at or above this one
// that a fragment's walk may have to ask (see TakesItsWay), `above` the
// nearest such step above it.
struct WayStep {
    Plane plane;
    int32_t parent = -1;
    int32_t check = -1;
    int32_t above = -1;
    bool front = false;
    bool crossed = false;
    float lowest = 0.0f;
};

// A piece waiting to be cut by a node's subtree, with its way so far (the
// index of its last kept step, -1 for none).
struct CutTask {
    int32_t node = -1;
    Piece piece;
    int32_t way = -1;
};

// What one thread's passes reuse: no pass allocates once these have grown.
struct PlaneCut {
    std::vector<Vector3> vertices;  // every piece of the current pass
    std::vector<Vector3> input;     // the back side of a split, until it is stored
    std::vector<float> distances;   // its vertices' distances to the splitter
    std::vector<CutTask> tasks;
    std::vector<WayStep> ways;
    PieceList fragments;
    std::vector<CutFrame> frames;
    std::vector<PieceList> spareLists;
    std::vector<int32_t> walk;
    std::vector<BspNode*> leaves;
    std::vector<int32_t> leafNodes;  // the leaves as children (LeafChild)

    PieceList TakeList() {
        if (spareLists.empty()) return {};
        PieceList list = std::move(spareLists.back());
        spareLists.pop_back();
        return list;
    }
    void GiveList(PieceList& list) {
        list.clear();
        if (list.capacity() > 0) spareLists.push_back(std::move(list));
        list = PieceList();
    }
};

// The distances of a piece's vertices to a plane, as Distance gives them.
void DistancesOf(const Plane& plane, const Vector3* v, uint32_t count, std::vector<float>& out) {
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) out[i] = Distance(plane, v[i]);
}

// Split of one piece, vertex for vertex the same as Split, with the
// distances already known. Appends the sides of more than two vertices.
void SplitPiece(const Plane& plane, const Piece& piece, PlaneCut& cut, PieceList& frontList,
                PieceList& backList) {
    const uint32_t count = piece.count;
    // The front side has at most one crossing per edge, so 2 count corners:
    // with that room the store does not move while the piece is read from
    // it (the back side is written after the reading is done).
    const size_t room = cut.vertices.size() + 2 * static_cast<size_t>(count);
    if (cut.vertices.capacity() < room) cut.vertices.reserve(std::max(room, 2 * cut.vertices.capacity()));
    const Vector3* in = cut.vertices.data() + piece.first;
    // The front side is written to the store first; the back side is
    // gathered in `input` meanwhile and written after it.
    const uint32_t frontFirst = static_cast<uint32_t>(cut.vertices.size());
    cut.input.clear();
    SplitCorners(
        plane, in, count, [&](size_t i) { return cut.distances[i]; },
        [&](const Vector3& p) { cut.vertices.push_back(p); }, [&](const Vector3& p) { cut.input.push_back(p); });
    const uint32_t frontCount = static_cast<uint32_t>(cut.vertices.size()) - frontFirst;
    if (frontCount > 2) {
        frontList.push_back({frontFirst, frontCount, false});
    } else {
        cut.vertices.resize(frontFirst);
    }
    const uint32_t backCount = static_cast<uint32_t>(cut.input.size());
    if (backCount > 2) {
        const uint32_t backFirst = static_cast<uint32_t>(cut.vertices.size());
        cut.vertices.insert(cut.vertices.end(), cut.input.begin(), cut.input.end());
        backList.push_back({backFirst, backCount, false});
    }
}

// ClipPolygonsThroughTree of a list below a node, on the flat tree: the
// same fragments in the same order, vertex for vertex; appended to `out`.
void ClipListThroughTree(const std::vector<CutNode>& nodes, int32_t node, PlaneCut& cut, PieceList start,
                         PieceList& out) {
    std::vector<CutFrame>& stack = cut.frames;
    stack.clear();
    PieceList result;
    auto call = [&stack](int32_t child, PieceList input) {
        CutFrame frame;
        frame.node = child;
        frame.list = std::move(input);
        stack.push_back(std::move(frame));
    };
    call(node, std::move(start));

    while (!stack.empty()) {
        CutFrame& frame = stack.back();
        switch (frame.step) {
            case CutFrame::Start: {
                if (frame.node < 0 || frame.list.empty()) {
                    // A leaf's plane is all zero: every list lies in it and
                    // comes back through its two empty sides unchanged.
                    result = std::move(frame.list);
                    stack.pop_back();
                    break;
                }
                const CutNode& current = nodes[static_cast<size_t>(frame.node)];
                const Piece first = frame.list.front();
                DistancesOf(current.plane, cut.vertices.data() + first.first, first.count, cut.distances);
                // As IsOnPlane compares: a distance that is not a number
                // counts as in the plane.
                bool on = true;
                for (const float d : cut.distances) on = on && !(d > PLANE_EPSILON) && !(d < -PLANE_EPSILON);
                if (on) {
                    frame.step = CutFrame::AfterOnBack;
                    PieceList input = std::move(frame.list);
                    call(current.back, std::move(input));
                    break;
                }
                PieceList frontList = cut.TakeList();
                PieceList backList = cut.TakeList();
                for (size_t k = 0; k < frame.list.size(); ++k) {
                    const Piece piece = frame.list[k];
                    if (k > 0) {
                        DistancesOf(current.plane, cut.vertices.data() + piece.first, piece.count, cut.distances);
                    }
                    SplitPiece(current.plane, piece, cut, frontList, backList);
                }
                cut.GiveList(frame.list);
                frame.list = std::move(backList);
                frame.step = CutFrame::AfterFront;
                const int32_t front = current.front;
                call(front, std::move(frontList));
                break;
            }
            case CutFrame::AfterOnBack: {
                frame.step = CutFrame::AfterOnFront;
                const int32_t front = nodes[static_cast<size_t>(frame.node)].front;
                call(front, std::move(result));
                break;
            }
            case CutFrame::AfterOnFront:
                stack.pop_back();
                break;
            case CutFrame::AfterFront: {
                frame.frontList = std::move(result);
                frame.step = CutFrame::AfterBack;
                const int32_t back = nodes[static_cast<size_t>(frame.node)].back;
                PieceList backList = std::move(frame.list);
                call(back, std::move(backList));
                break;
            }
            case CutFrame::AfterBack: {
                PieceList joined = std::move(frame.frontList);
                joined.insert(joined.end(), result.begin(), result.end());
                cut.GiveList(result);
                result = std::move(joined);
                stack.pop_back();
                break;
            }
        }
    }
    out.insert(out.end(), result.begin(), result.end());
    cut.GiveList(result);
}

// Whether the walk (LeavesUnder) of a fragment that came down `way` takes
// that way at every node, and so finds its one leaf at most.
//
// At a node whose piece had every corner beyond the band on the way's
// side, so has the fragment. Where no corner was beyond the band on the
// other side, neither is any of the fragment's, and one corner beyond the
// band on the way's side decides: the centre of the corners, beyond the
// band by more than its rounding, shows that one is. Elsewhere every
// corner is asked.
//
// The margins cover rounding, in units of 2^-24 times the pass's largest
// coordinate (`unit`: the base polygon's, which no later corner exceeds but
// by rounding). A computed distance lies within 9 units of the exact one.
// A crossing point is computed as p + (q - p) t with t in (0, 1) from two
// computed distances: its exact distance from its own splitter is within
// 35 units of 0 (where the step counts it as 0), and each coordinate lies
// within 5 units of the segment pq, so each later split with crossings
// moves a fragment's corners at most 9 units (in distance) outside the
// hull of the step's piece. Hence a fragment's computed distances come
// within 9 per such split + 35 + 9 of the step's least one: `slack` allows
// 9 per split + 48. The centre of n corners, summed and scaled, lies within
// 1.8 (n + 1) units (in distance) of the exact centre, whose distance is at
// most the largest corner's; with two computed distances, 4 n + 48 units
// covers it.
bool TakesItsWay(const std::vector<WayStep>& ways, int32_t way,
                 const Vector3* v, uint32_t count, float unit) {
    if (way < 0) return true;
    Vector3 centre(0.0f, 0.0f, 0.0f);
    for (uint32_t i = 0; i < count; ++i) centre = Add(centre, v[i]);
    centre = Scale(centre, 1.0f / static_cast<float>(count));
    const float centreSlack = PLANE_EPSILON + (4.0f * static_cast<float>(count) + 48.0f) * unit;
    float splits = 0.0f;
    way = ways[static_cast<size_t>(way)].check;
    while (way >= 0) {
        const WayStep& step = ways[static_cast<size_t>(way)];
        way = step.above;
        if (step.crossed) splits += 1.0f;
        const float slack = (9.0f * splits + 48.0f) * unit;
        if (step.lowest > PLANE_EPSILON + slack) continue;
        const Plane& plane = step.plane;
        if (step.lowest > -PLANE_EPSILON + slack) {
            const float sign = step.front ? 1.0f : -1.0f;
            if (sign * Distance(plane, centre) > centreSlack) continue;
            bool beyond = false;
            for (uint32_t i = 0; i < count && !beyond; ++i) beyond = sign * Distance(plane, v[i]) > PLANE_EPSILON;
            if (!beyond) return false;
        } else if (ClassifyCorners(v, count, plane) != (step.front ? SIDE_FRONT : SIDE_BACK)) {
            return false;
        }
    }
    return true;
}

// ClipPolygonsThroughTree of the base polygon from the root: the same
// fragments in the same order, vertex for vertex, into `cut.fragments`.
// Until a node's plane holds the piece, the list has one piece; such a
// piece is cut here, depth first and front first as the clip goes, and
// its way is kept so that the walk of most fragments is settled on the
// spot. Below a node whose plane holds the piece the list clip takes over.
void CutFromRoot(const CutTree& tree, PlaneCut& cut, Piece base, float unit) {
    const std::vector<CutNode>& nodes = tree.nodes;
    // A step this far beyond the band holds for every fragment below it:
    // no way has more splits than the tree is deep.
    const float surely = PLANE_EPSILON + (9.0f * static_cast<float>(tree.depth) + 48.0f) * unit;
    auto addStep = [&cut, surely](WayStep step) {
        const int32_t index = static_cast<int32_t>(cut.ways.size());
        step.above = step.parent >= 0 ? cut.ways[static_cast<size_t>(step.parent)].check : -1;
        step.check = step.lowest > surely ? step.above : index;
        cut.ways.push_back(step);
        return index;
    };
    cut.fragments.clear();
    cut.ways.clear();
    cut.tasks.clear();
    cut.tasks.push_back({tree.root, base, -1});
    PieceList frontList;
    PieceList backList;
    while (!cut.tasks.empty()) {
        CutTask task = cut.tasks.back();
        cut.tasks.pop_back();
        // The piece goes down in place while it lies wholly on one side;
        // a split sends the front side on in place and leaves the back
        // side waiting.
        for (;;) {
            const Vector3* v = cut.vertices.data() + task.piece.first;
            if (task.node < 0) {
                // An empty side or a leaf gives the piece back as it is.
                Piece fragment = task.piece;
                fragment.single = TakesItsWay(cut.ways, task.way, v, fragment.count, unit);
                cut.fragments.push_back(fragment);
                break;
            }
            const CutNode& current = nodes[static_cast<size_t>(task.node)];
            // The children are read next: ask for them while the corners
            // are measured (the tree is far larger than the cache).
            if (current.front >= 0) __builtin_prefetch(&nodes[static_cast<size_t>(current.front)]);
            if (current.back >= 0) __builtin_prefetch(&nodes[static_cast<size_t>(current.back)]);
            // As Split and IsOnPlane compare, so that a distance that is
            // not a number (a plane from three points on a line) goes the
            // same way.
            cut.distances.resize(task.piece.count);
            bool on = true;
            bool allFront = true;
            bool allBack = true;
            bool numbers = true;
            float nearest = INFINITY;
            float farthest = -INFINITY;
            for (uint32_t i = 0; i < task.piece.count; ++i) {
                const float d = Distance(current.plane, v[i]);
                cut.distances[i] = d;
                on = on && !(d > PLANE_EPSILON) && !(d < -PLANE_EPSILON);
                allFront = allFront && d >= PLANE_EPSILON;
                allBack = allBack && d <= -PLANE_EPSILON;
                numbers = numbers && d == d;
                nearest = std::min(nearest, d);
                farthest = std::max(farthest, d);
            }
            if (on) {
                PieceList start = cut.TakeList();
                start.push_back(task.piece);
                ClipListThroughTree(nodes, task.node, cut, std::move(start), cut.fragments);
                break;
            }
            WayStep step;
            step.plane = current.plane;
            step.parent = task.way;
            if (allFront || allBack) {
                // Wholly on one side: Split would copy it to that side and
                // leave the other empty. A step every fragment surely takes
                // is not kept.
                step.front = allFront;
                step.lowest = step.front ? nearest : -farthest;
                if (!(step.lowest > surely)) task.way = addStep(step);
                task.node = step.front ? current.front : current.back;
                continue;
            }
            float lowestFront = 0.0f;
            float lowestBack = 0.0f;
            for (const float d : cut.distances) {
                if (d > -PLANE_EPSILON) lowestFront = std::min(lowestFront, d);
                if (d < PLANE_EPSILON) lowestBack = std::min(lowestBack, -d);
            }
            if (!numbers) {
                // Nothing is known of the fragments' sides: every corner is
                // asked.
                lowestFront = -INFINITY;
                lowestBack = -INFINITY;
            }
            step.crossed = nearest < -PLANE_EPSILON && farthest > PLANE_EPSILON;
            frontList.clear();
            backList.clear();
            SplitPiece(current.plane, task.piece, cut, frontList, backList);
            if (!backList.empty()) {
                step.front = false;
                step.lowest = lowestBack;
                cut.tasks.push_back({current.back, backList.front(), addStep(step)});
            }
            if (frontList.empty()) break;
            step.front = true;
            step.lowest = lowestFront;
            task = {current.front, frontList.front(), addStep(step)};
        }
    }
}

// LeavesUnder of one piece, on the flat tree: the same leaves in the same
// order.
void LeavesUnderPiece(const CutTree& tree, const Vector3* v, uint32_t count, PlaneCut& cut) {
    cut.leaves.clear();
    cut.leafNodes.clear();
    cut.walk.assign(1, tree.root);
    while (!cut.walk.empty()) {
        const int32_t index = cut.walk.back();
        cut.walk.pop_back();
        if (index == EMPTY) continue;
        if (IsLeafChild(index)) {
            cut.leaves.push_back(tree.leaves[LeafOf(index)]);
            cut.leafNodes.push_back(index);
            continue;
        }
        const CutNode& node = tree.nodes[static_cast<size_t>(index)];
        switch (ClassifyCorners(v, count, node.plane)) {
            case SIDE_BACK: cut.walk.push_back(node.back); break;
            case SIDE_ON:
                cut.walk.push_back(node.front);
                cut.walk.push_back(node.back);
                break;
            case SIDE_FRONT: cut.walk.push_back(node.front); break;
            default: break;  // spanning: no leaf below this node
        }
    }
}

// One pass: the plane's base polygon cut through the tree, and the pieces
// that lie between two leaves with no wall over them, in the clip's order.
void CutPlane(const Plane& plane, float halfSize, const CutTree& tree, PlaneCut& cut,
              std::vector<Portal>& survivors) {
    Plane passPlane = plane;
    Polygon base;
    MakeBasePolygon(halfSize, passPlane, base);
    float largest = 0.0f;
    for (const Vector3& v : base.vertices) {
        largest = std::max({largest, std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    }
    const float unit = largest * (1.0f / 16777216.0f);

    cut.vertices.assign(base.vertices.begin(), base.vertices.end());
    CutFromRoot(tree, cut, {0, static_cast<uint32_t>(base.vertices.size()), false}, unit);
    for (const Piece& piece : cut.fragments) {
        // Walls only ever take leaves away: a piece under fewer than two
        // leaves is dropped whatever its faces say.
        if (piece.single) continue;
        const Vector3* v = cut.vertices.data() + piece.first;
        LeavesUnderPiece(tree, v, piece.count, cut);
        if (cut.leaves.size() < 2) continue;
        Portal portal;
        portal.plane = passPlane;
        portal.polygon.vertices.assign(v, v + piece.count);
        AssignToListedLeaves(cut.leaves, portal, [&](size_t k) {
            const size_t leaf = LeafOf(cut.leafNodes[k]);
            for (uint32_t f = tree.firstFace[leaf]; f < tree.firstFace[leaf + 1]; ++f) {
                const CutFace& face = tree.faces[f];
                if (face.covers && PortalInsideFaceOnPlane(portal, *face.face, face.plane)) return true;
            }
            return false;
        });
        if (portal.leafCount == 2) survivors.push_back(std::move(portal));
    }
}

}  // namespace

std::unique_ptr<PortalArray> CreatePortals(const std::vector<Plane>& planes, BspNode* root, int threads,
                                           float halfSize) {
    ProgressSink& sink = CurrentSink();
    sink.AddStage("     Creating Portals");
    const int64_t n = static_cast<int64_t>(planes.size());
    if (n == 0) return nullptr;

    // Every plane twice, reversed first: pass i cuts one orientation through
    // the tree and keeps the pieces that lie between two leaves. Passes
    // read the tree and write only their own portals, so they run side by
    // side; each keeps its survivors apart and the array joins them in pass
    // order at the end, as one pass after the other would. Each pass gives
    // what PortalsOnPlane and AssignPortalToLeaves give for its plane.
    const CutTree tree = FlattenTree(root);
    std::vector<std::vector<Portal>> kept(static_cast<size_t>(2 * n));
    // Once a stop is asked for, the passes left are skipped: the compile
    // throws the portals away.
    auto pass = [&](int64_t i, PlaneCut& cut) {
        if (sink.StopRequested()) return;
        const Plane& stored = planes[static_cast<size_t>(i / 2)];
        const Plane plane = (i % 2 == 0) ? Reversed(stored) : stored;
        CutPlane(plane, halfSize, tree, cut, kept[static_cast<size_t>(i)]);
    };

    // The bar shows the start of each pass, from the calling thread (the
    // sink's), as the passes before it finish.
    auto showStart = [&sink, n](int64_t i) {
        sink.SetPosition(static_cast<int32_t>(static_cast<double>(i) / static_cast<double>(n) * 50.0));
    };
    showStart(0);
    FinishedItems finished([&](int64_t i) {
        if (i + 1 < 2 * n) showStart(i + 1);
    });
    RunWithThreads(threads, [&] {
        tbb::enumerable_thread_specific<PlaneCut> cuts;
        tbb::parallel_for(tbb::blocked_range<int64_t>(0, 2 * n, 1),
                          [&](const tbb::blocked_range<int64_t>& range) {
                              PlaneCut& cut = cuts.local();
                              for (int64_t i = range.begin(); i != range.end(); ++i) {
                                  pass(i, cut);
                                  finished.Finish();
                              }
                          });
    });
    finished.CatchUp();

    size_t total = 0;
    for (const std::vector<Portal>& survivors : kept) total += survivors.size();
    auto portals = std::make_unique<PortalArray>();
    portals->reserve(total);
    for (auto survivors = kept.rbegin(); survivors != kept.rend(); ++survivors) {
        for (Portal& portal : *survivors) portals->push_back(std::move(portal));
    }
    return portals;
}

namespace {

BspNode* OtherLeaf(const Portal& portal, const BspNode* leaf) {
    return portal.leaves[0] == leaf ? portal.leaves[1] : portal.leaves[0];
}

}  // namespace

int32_t LinkPortals(const std::vector<Plane>& planes, BspNode* root,
                    std::unique_ptr<PortalArray>& portals, int threads, float halfSize) {
    portals = CreatePortals(planes, root, threads, halfSize);
    ProgressSink& sink = CurrentSink();
    sink.AddStage("     Linking Portals");
    if (!portals) return 0;

    const int64_t count = static_cast<int64_t>(portals->size());
    for (int64_t s = 0; s < 2 * count && !sink.StopRequested(); ++s) {
        sink.SetPosition(static_cast<int32_t>(static_cast<double>(s) / static_cast<double>(2 * count) * 100.0));
        Portal& portal = (*portals)[static_cast<size_t>(s / 2)];
        BspNode* leaf = portal.leaves[s % 2];
        BspNode* other = portal.leaves[1 - s % 2];
        if (!leaf) continue;
        portal.blocked = true;
        // A portal already linked to this leaf with the same oriented plane
        // (within the tolerances) towards the same neighbour is the same
        // opening cut from a near-identical map plane: shut the copy off.
        bool duplicate = false;
        for (const Portal* existing : leaf->portals) {
            if (!existing) continue;
            if (Equals(existing->plane.normal, portal.plane.normal) &&
                NearlyEqual(existing->plane.d, portal.plane.d, PLANE_EPSILON) &&
                OtherLeaf(*existing, leaf) == other) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        leaf->portals.push_back(&portal);
        portal.blocked = false;
    }
    return static_cast<int32_t>(count);
}

void FreePortals(std::unique_ptr<PortalArray>& portals) {
    if (!portals) return;
    // Every entry of every leaf's list points into this array, and every leaf
    // with entries is one of the two leaves of some portal here, so nulling
    // the whole list of each portal's leaves is the same as nulling each
    // portal's own entries, in one pass.
    for (Portal& portal : *portals) {
        portal.polygon.Clear();
        for (BspNode* leaf : portal.leaves) {
            if (leaf) std::fill(leaf->portals.begin(), leaf->portals.end(), nullptr);
        }
    }
    portals.reset();
}

}  // namespace vexra

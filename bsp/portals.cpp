#include "bsp/portals.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <utility>

#include "base/parallel.h"
#include "base/progress_sink.h"

namespace vexra {

std::vector<Portal> PortalsOnPlane(const Plane& plane, BspNode* root) {
    Plane passPlane = plane;
    Polygon base;
    MakeBasePolygon(BASE_POLYGON_HALF_SIZE, passPlane, base);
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

bool PortalInsideFace(const Portal& portal, const Polygon& face) {
    const int32_t count = face.VertexCount();
    if (count <= 2) return false;
    const std::vector<Vector3>& v = face.vertices;
    if (Equals(v[0], v[1]) || Equals(v[0], v[2]) || Equals(v[1], v[2])) return false;
    const Plane facePlane = Plane::FromPoints(v[0], v[1], v[2]);
    if (!IsOnPlane(facePlane, portal.polygon)) return false;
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
    for (BspNode* leaf : leaves) {
        if (portal.leafCount > 0 && portal.leaves[0] == leaf) continue;
        if (portal.leafCount > 1 && portal.leaves[1] == leaf) continue;
        bool covered = false;
        for (const Polygon& face : leaf->faces) {
            if (PortalInsideFace(portal, face)) {
                covered = true;
                break;
            }
        }
        if (covered) {
            portal.blocked = true;  // a wall over the opening
            continue;
        }
        if (portal.leafCount < 2) portal.leaves[portal.leafCount++] = leaf;
    }
}

void AssignPortalToLeaves(BspNode* node, Portal& portal) {
    std::vector<BspNode*> leaves;
    std::vector<BspNode*> stack;
    LeavesUnder(node, portal.polygon, leaves, stack);
    AssignPortalToListedLeaves(leaves, portal);
}

std::unique_ptr<PortalArray> CreatePortals(const std::vector<Plane>& planes, BspNode* root, int threads) {
    ProgressSink& sink = CurrentSink();
    sink.AddStage("     Creating Portals");
    const int64_t n = static_cast<int64_t>(planes.size());
    if (n == 0) return nullptr;

    // Every plane twice, reversed first: pass i cuts one orientation through
    // the tree and keeps the pieces that lie between two leaves. Passes
    // read the tree and write only their own portals, so they run side by
    // side; each keeps its survivors apart and the array joins them in pass
    // order at the end, as one pass after the other would.
    std::vector<std::vector<Portal>> kept(static_cast<size_t>(2 * n));
    struct Walk {
        std::vector<BspNode*> leaves;
        std::vector<BspNode*> stack;
    };
    auto pass = [&](int64_t i, Walk& walk) {
        const Plane& stored = planes[static_cast<size_t>(i / 2)];
        const Plane plane = (i % 2 == 0) ? Reversed(stored) : stored;
        std::vector<Portal> batch = PortalsOnPlane(plane, root);
        std::vector<Portal>& survivors = kept[static_cast<size_t>(i)];
        for (Portal& portal : batch) {
            // Walls only ever take leaves away: a piece under fewer than
            // two leaves is dropped whatever its faces say.
            LeavesUnder(root, portal.polygon, walk.leaves, walk.stack);
            if (walk.leaves.size() < 2) continue;
            AssignPortalToListedLeaves(walk.leaves, portal);
            if (portal.leafCount == 2) survivors.push_back(std::move(portal));
        }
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
        tbb::enumerable_thread_specific<Walk> walks;
        tbb::parallel_for(tbb::blocked_range<int64_t>(0, 2 * n, 1),
                          [&](const tbb::blocked_range<int64_t>& range) {
                              Walk& walk = walks.local();
                              for (int64_t i = range.begin(); i != range.end(); ++i) {
                                  pass(i, walk);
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
                    std::unique_ptr<PortalArray>& portals, int threads) {
    portals = CreatePortals(planes, root, threads);
    ProgressSink& sink = CurrentSink();
    sink.AddStage("     Linking Portals");
    if (!portals) return 0;

    const int64_t count = static_cast<int64_t>(portals->size());
    for (int64_t s = 0; s < 2 * count; ++s) {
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

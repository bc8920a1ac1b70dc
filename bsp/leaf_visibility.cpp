#include "bsp/leaf_visibility.h"

#include <vector>

#include "base/progress_sink.h"
#include "bsp/portals.h"

namespace vexra {

void SetVisibility(BspNode* root, Vector3 start) {
    CurrentSink().AddStage("     Setting Visibility");
    BspNode* node = FindStartLeaf(root, start);
    if (!node) throw CError("Start location is not in the tree.");
    FloodReached(node);
}

void SetVisibility(BspNode* root, Vector3 start, const SolidLeaves& solid) {
    CurrentSink().AddStage("     Setting Visibility");
    BspNode* node = FindStartLeaf(root, start);
    if (!node) throw CError("Start location is not in the tree.");
    CloseSolidLeaves(solid);
    // Every portal of a solid leaf is blocked now, so the flood can only
    // begin in one.
    if (solid.Holds(node)) return;
    FloodReached(node);
}

BspNode* FindStartLeaf(BspNode* node, Vector3 point) {
    if (!node) return nullptr;
    while (true) {
        // Points inside the band count as in front, as everywhere else.
        BspNode* child = (Distance(node->plane, point) <= -PLANE_EPSILON) ? node->back.get()
                                                                         : node->front.get();
        if (!child) return node;
        node = child;
    }
}

namespace {

// A node being flooded: `next` is the entry of its portal list to look at,
// `side` which of that portal's two leaves comes next.
struct FloodFrame {
    BspNode* node;
    size_t next;
    int side;
};

}  // namespace

void FloodReached(BspNode* node) {
    // Depth first exactly as the recursive flood (portal by portal, leaf 0
    // then leaf 1 of each), on a heap stack: a level's leaves can chain far
    // deeper than a machine stack allows.
    ProgressSink& sink = CurrentSink();
    std::vector<FloodFrame> stack;
    auto enter = [&](BspNode* target) {
        if (!target || target->reached) return;
        sink.Step();
        target->reached = true;
        stack.push_back(FloodFrame{target, 0, 0});
    };
    enter(node);
    while (!stack.empty()) {
        FloodFrame& frame = stack.back();
        const std::vector<Portal*>& portals = frame.node->portals;
        if (frame.next >= portals.size()) {
            stack.pop_back();
            continue;
        }
        const Portal* portal = portals[frame.next];
        if (!portal || portal->blocked) {
            ++frame.next;
            continue;
        }
        BspNode* target = portal->leaves[frame.side];
        if (frame.side == 0) {
            frame.side = 1;
        } else {
            frame.side = 0;
            ++frame.next;
        }
        enter(target);  // may grow the stack: `frame` is not used after this
    }
}

}  // namespace vexra

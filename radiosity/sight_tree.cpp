#include "radiosity/sight_tree.h"


#include "geometry/polygon.h"

namespace vexra {

namespace {

int32_t LeafAnswer(const BspNode* node) {
    // A missing child is not visible space.
    if (!node) return SIGHT_BLOCKED;
    return node->reached ? SIGHT_OPEN : SIGHT_BLOCKED;
}

// Every answer of a test is a child's answer, or the and or the or of both
// children's answers (see LineOfSight). So a node whose children both give
// the same answer for every segment gives that answer too, and by induction
// from the leaves up, a subtree with only open leaves is always clear and one
// with only blocked leaves always blocked. Such subtrees become that answer.
SightTree Collapsed(const SightTree& full) {
    const size_t count = full.nodes.size();
    // Children come after their parent in the array (pre-order), so one
    // backward pass settles every child before its parent.
    std::vector<int32_t> answer(count, 0);
    auto resolve = [&](int32_t reference) {
        return reference >= 0 ? answer[static_cast<size_t>(reference)] : reference;
    };
    for (size_t i = count; i-- > 0;) {
        const int32_t front = resolve(full.nodes[i].front);
        const int32_t back = resolve(full.nodes[i].back);
        answer[i] = front < 0 && front == back ? front : static_cast<int32_t>(i);
    }

    SightTree sight;
    std::vector<int32_t> renumbered(count, SIGHT_BLOCKED);
    for (size_t i = 0; i < count; ++i) {
        if (answer[i] != static_cast<int32_t>(i)) continue;
        renumbered[i] = static_cast<int32_t>(sight.nodes.size());
        sight.nodes.push_back(full.nodes[i]);
    }
    auto remap = [&](int32_t reference) {
        const int32_t resolved = resolve(reference);
        return resolved >= 0 ? renumbered[static_cast<size_t>(resolved)] : resolved;
    };
    for (SightNode& node : sight.nodes) {
        node.front = remap(node.front);
        node.back = remap(node.back);
    }
    sight.root = full.root >= 0 ? remap(full.root) : full.root;
    // Collapsing only shortens paths.
    sight.depth = full.depth;
    return sight;
}

}  // namespace

SightTree BuildSightTree(const BspNode* tree) {
    SightTree sight;
    if (!tree || tree->IsLeaf()) {
        sight.root = LeafAnswer(tree);
        return sight;
    }

    // Indexes, not pointers, into nodes: the array grows during the walk.
    struct Visit {
        const BspNode* node;
        int32_t parent;  // -1 for the root
        bool front;
        int32_t depth;
    };
    std::vector<Visit> pending;
    pending.push_back({tree, -1, false, 1});
    while (!pending.empty()) {
        const Visit visit = pending.back();
        pending.pop_back();
        const BspNode* node = visit.node;
        const int32_t depth = visit.depth;

        int32_t reference = LeafAnswer(node);
        if (node && !node->IsLeaf()) {
            reference = static_cast<int32_t>(sight.nodes.size());
            SightNode compact;
            compact.plane = node->plane;
            sight.nodes.push_back(compact);
            if (depth > sight.depth) sight.depth = depth;
            pending.push_back({node->back.get(), reference, false, depth + 1});
            pending.push_back({node->front.get(), reference, true, depth + 1});
        }
        if (visit.parent < 0) {
            sight.root = reference;
        } else if (visit.front) {
            sight.nodes[static_cast<size_t>(visit.parent)].front = reference;
        } else {
            sight.nodes[static_cast<size_t>(visit.parent)].back = reference;
        }
    }
    return Collapsed(sight);
}

void PrepareSightStack(const SightTree& tree, SightStack& stack) {
    stack.pending.resize(static_cast<size_t>(tree.depth) + 1);
    stack.frames.resize(static_cast<size_t>(tree.depth) + 1);
}

// The test is a nested and/or of leaf answers: a segment inside a plane's
// band is clear when either child is clear (back tried first), a segment
// crossing the plane when both halves are (back half first). The descent
// follows the first operand of every connective and leaves the second on the
// stack; an answer then either settles the connective on top (blocked for
// "both", clear for "either") and travels further down, or makes the stack
// evaluate the second operand. Every entry on the stack belongs to a distinct
// interior node on the current path, so depth + 1 entries always suffice.
//
// The float operations are those of Distance and IntersectSegment in the same
// order, so every split point, and with it every answer, is the same as in the
// recursive descent over the original tree.
bool LineOfSight(const SightTree& tree, Vector3 a, Vector3 b, SightStack& stack) {
    return LineOfSightFrom(tree, tree.root, a, b, stack);
}

bool LineOfSightFrom(const SightTree& tree, int32_t start, Vector3 a, Vector3 b, SightStack& stack) {
    SightPending* const pending = stack.pending.data();
    size_t top = 0;
    int32_t reference = start;
    const SightNode* nodes = tree.nodes.data();
    for (;;) {
        while (reference >= 0) {
            const SightNode& node = nodes[reference];
            const Vector3 n = node.plane.normal;
            const float d = node.plane.d;
            const float dotA = a.x * n.x + a.y * n.y + a.z * n.z;
            const float dotB = b.x * n.x + b.y * n.y + b.z * n.z;
            const float da = dotA + d;
            const float db = dotB + d;
            const bool aFront = da >= PLANE_EPSILON;
            const bool aBehind = da <= -PLANE_EPSILON;
            const bool bFront = db >= PLANE_EPSILON;
            const bool bBehind = db <= -PLANE_EPSILON;
            const bool anyFront = aFront | bFront;
            const bool anyBehind = aBehind | bBehind;

            // Most nodes send the segment whole to one child: some endpoint
            // is off the band and none is on the other side. That child is
            // picked without a branch, since which side it is follows the
            // level, not a pattern the processor could learn. (An endpoint
            // cannot be both front and behind, so anyFront and anyBehind
            // together mean one endpoint front and the other behind.)
            if (anyFront != anyBehind) [[likely]] {
                reference = anyBehind ? node.back : node.front;
                continue;
            }
            if (!anyFront) {
                // Both endpoints on the plane.
                pending[top++] = {a, b, node.front, false};
                reference = node.back;
                continue;
            }
            // Opposite sides: split once at the plane.
            const float t = (-d - dotA) / (dotB - dotA);
            const Vector3 m{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
            if (aFront) {
                pending[top++] = {m, a, node.front, true};
                a = b;
                b = m;
            } else {
                pending[top++] = {m, b, node.front, true};
                b = m;
            }
            reference = node.back;
        }

        bool clear = reference == SIGHT_OPEN;
        for (;;) {
            if (top == 0) return clear;
            const SightPending& next = pending[--top];
            if (next.needsClear == clear) {
                a = next.a;
                b = next.b;
                reference = next.node;
                break;
            }
        }
    }
}

}  // namespace vexra

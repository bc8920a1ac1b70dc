#include "bsp/bsp_tree.h"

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
std::unique_ptr<BspNode> StartNode(MapData& set, bool ownedSet, const PlaneTable& planes,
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
    const int32_t splitter = ChooseSplitter(set, planes, *node);
    frame.frontSet = MapData{};
    frame.backSet = MapData{};
    if (!PartitionFaces(*node, splitter, set, frame.frontSet, frame.backSet)) return node;
    frame.node = std::move(node);
    frame.frontDone = false;
    needsChildren = true;
    return nullptr;
}

}  // namespace

std::unique_ptr<BspNode> BuildTree(MapData& set) { return BuildTree(set, set.planes); }

std::unique_ptr<BspNode> BuildTree(MapData& set, const PlaneTable& planes) {
    // The recursion of the build, unrolled onto a heap stack of frames. The
    // order is that of the recursive build: a node is partitioned when it is
    // made, its front subtree is built completely (and the front set
    // released) before the back set is touched.
    std::vector<BuildFrame> stack;
    BuildFrame first;
    bool needsChildren = false;
    std::unique_ptr<BspNode> done = StartNode(set, false, planes, first, needsChildren);
    if (!needsChildren) return done;
    stack.push_back(std::move(first));

    while (!stack.empty()) {
        BuildFrame& top = stack.back();
        MapData& childSet = top.frontDone ? top.backSet : top.frontSet;
        BuildFrame child;
        done = StartNode(childSet, true, planes, child, needsChildren);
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

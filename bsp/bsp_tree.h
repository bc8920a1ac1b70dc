// The BSP tree: one record type serves as interior node and leaf and carries
// the per-leaf results of every later stage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/vector.h"
#include "mapinput/map_data.h"
#include "bsp/light_map.h"

namespace vexra {

struct Portal;

struct BspNode {
    Plane plane;                          // splitter of an interior node; all 0 in a leaf
    std::vector<Polygon> faces;           // the leaf's fragments; empty in an interior node
    bool reached = false;                 // set by the flood from the start location
    std::vector<Portal*> portals;         // linked portals (not owned); null after FreePortals
    std::vector<BspNode*> visibleLeaves;  // potentially visible set (not owned)
    std::vector<LightMap> lightMaps;      // one per face of a reached leaf
    int32_t firstFace = 0;                // writer: first face in the face lump
    int32_t number = 0;                   // writer: leaf or node number
    int32_t backRef = 0;                  // writer: child references
    int32_t frontRef = 0;
    int32_t parentNumber = 0;
    bool onPath = false;                  // visible-set search: on the current chain
    BspNode* parent = nullptr;
    std::unique_ptr<BspNode> front;       // positive side of plane
    std::unique_ptr<BspNode> back;

    BspNode() = default;
    BspNode(const BspNode&) = delete;
    BspNode& operator=(const BspNode&) = delete;
    // Tears the subtree down without recursion: trees can be thousands deep.
    ~BspNode();

    // Every leaf holds at least one face; interior nodes hold none.
    bool IsLeaf() const { return !faces.empty(); }
    int32_t FaceCount() const { return static_cast<int32_t>(faces.size()); }
    int32_t PortalCount() const { return static_cast<int32_t>(portals.size()); }
    int32_t VisibleCount() const { return static_cast<int32_t>(visibleLeaves.size()); }
};

using BspLeaf = BspNode;

// How each node of the build takes its splitter.
enum class TreeRule {
    // The plane of the set's first face that still has one (ChooseSplitter):
    // the defined rule and the default.
    First,
    // Among the set's unused planes, the one ChooseScoredSplitter scores
    // best: far fewer leaves, portals and face fragments on real levels.
    Scored,
};

// The rule a front end's --tree names ("first" or "scored"); First for any
// other name (the front ends check the name first).
TreeRule TreeRuleNamed(std::string_view name);

// Builds the tree of a face set (the map itself for the root, whose plane
// table the faces refer to). Null when the set has no face. The front
// subtree is built before the back subtree. Iterative: the depth can reach
// the number of distinct planes.
std::unique_ptr<BspNode> BuildTree(MapData& set, TreeRule rule = TreeRule::First);
// The same for a face set whose plane references point into `planes` (the
// child sets of the build carry no tables of their own).
std::unique_ptr<BspNode> BuildTree(MapData& set, const PlaneTable& planes, TreeRule rule = TreeRule::First);
// Copies the splitter plane (the plane of the first face, from the head, that
// still has a plane entry) into node.plane and returns that entry, or
// NO_ENTRY when no face of the set has one.
int32_t ChooseSplitter(const MapData& set, const PlaneTable& planes, BspNode& node);
// The splitter of the scored rule (bsp_tree.cpp tells how it scores), for a
// set taken as a whole map: among the distinct plane entries that the set's
// faces still have, the best; ties go to the entry met first in list order.
// Copies its plane into node.plane; NO_ENTRY when no face has an entry.
int32_t ChooseScoredSplitter(const MapData& set, const PlaneTable& planes, BspNode& node);
// Sorts the faces of `set` into the two child sets by node.plane; new faces
// go to the head of a child set. False when the splitter is NO_ENTRY.
bool PartitionFaces(BspNode& node, int32_t splitter, const MapData& set, MapData& frontSet,
                    MapData& backSet);

using NodeVisit = std::function<void(BspNode&)>;
// Back subtree, node, front subtree. Iterative: safe on any depth.
void WalkInOrder(BspNode* node, const NodeVisit& visit);
// Node, back subtree, front subtree. Iterative.
void WalkPreOrder(BspNode* node, const NodeVisit& visit);

// Releases the whole tree (iteratively) and resets the owner.
void DestroyTree(std::unique_ptr<BspNode>& root);

}  // namespace vexra

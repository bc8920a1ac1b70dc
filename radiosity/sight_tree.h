// The line-of-sight test of the lighting stages over a compact copy of the
// BSP tree: planes and child references in one array, evaluated with an
// explicit stack that is sized once, so a test neither recurses nor
// allocates.
#pragma once

#include <cstdint>
#include <vector>

#include "bsp/bsp_tree.h"
#include "geometry/vector.h"

namespace vexra {

// Child references: 0 or more is an interior node's index; a leaf is only
// its answer.
inline constexpr int32_t SIGHT_OPEN = -1;     // a reached leaf
inline constexpr int32_t SIGHT_BLOCKED = -2;  // an unreached leaf or a missing child

struct SightNode {
    Plane plane;
    int32_t front = SIGHT_BLOCKED;
    int32_t back = SIGHT_BLOCKED;
};

struct SightTree {
    std::vector<SightNode> nodes;
    int32_t root = SIGHT_BLOCKED;
    int32_t depth = 0;  // interior nodes on the longest path from the root
};

// One deferred half of a test: the front child still to be tried with its
// own segment, once the back child's answer is known.
struct SightPending {
    Vector3 a;
    Vector3 b;
    int32_t node = SIGHT_BLOCKED;
    bool needsClear = false;  // true: tried when the first half is clear (both halves must be);
                              // false: tried when the first half is blocked (either may be)
};

// Tests made together: up to this many segments, one per lane.
inline constexpr int SIGHT_LANES = 16;

// One node of a packet's descent whose lanes go both ways: the front
// child's segments of every lane (a.x, a.y, a.z, b.x, b.y, b.z), and which
// lanes take which connective there.
struct alignas(64) SightPacketFrame {
    float front[6][SIGHT_LANES];
    int32_t node = SIGHT_BLOCKED;
    uint16_t keepBack = 0;    // lanes whose answer is the back child's when it is clear
    uint16_t wholeFront = 0;  // lanes sent whole to the front child
    uint16_t onBoth = 0;      // lanes inside the band: the front child when the back one is blocked
    uint16_t crossing = 0;    // lanes split at the plane: the front half when the back half is clear
    uint16_t partial = 0;     // lanes already clear by the back child
    bool frontPhase = false;
};

// Scratch space of one thread: room for one pending entry per level, for
// a single test and for a packet.
struct SightStack {
    std::vector<SightPending> pending;
    std::vector<SightPacketFrame> frames;
};

SightTree BuildSightTree(const BspNode* tree);
// Gives the stack room for the deepest descent of tree.
void PrepareSightStack(const SightTree& tree, SightStack& stack);
// Whether segment a..b runs only through reached leaves: the same answer as
// LineOfSight on the tree the copy was made from.
bool LineOfSight(const SightTree& tree, Vector3 a, Vector3 b, SightStack& stack);
// The same test begun at reference start (a node index or a leaf answer):
// the same answer when every node above start that the test passes sends
// a..b whole to the child on start's path (see BundleStart).
bool LineOfSightFrom(const SightTree& tree, int32_t start, Vector3 a, Vector3 b, SightStack& stack);

// count tests (1 to SIGHT_LANES) begun at start: bit i of the result is
// LineOfSightFrom(tree, start, a[i], b[i]). The lanes go down the tree
// together, in the widest registers the processor has.
uint32_t LineOfSightPacket(const SightTree& tree, int32_t start, const Vector3* a, const Vector3* b, int count,
                           SightStack& stack);
// The same answers, one test after the other.
uint32_t LineOfSightEach(const SightTree& tree, int32_t start, const Vector3* a, const Vector3* b, int count,
                         SightStack& stack);

// Register widths for packets: one lane (the tests one by one), eight
// lanes (AVX2) or sixteen (AVX-512).
enum class SightWidth { One, Eight, Sixteen };
// Whether this processor (and build) has the width.
bool SightWidthAvailable(SightWidth width);
// The widest width this processor has: the one LineOfSightPacket uses.
SightWidth WidestSightWidth();
// LineOfSightPacket in the given width (one by one when it is not
// available): the same answers in every width.
uint32_t LineOfSightPacketAs(SightWidth width, const SightTree& tree, int32_t start, const Vector3* a,
                             const Vector3* b, int count, SightStack& stack);

}  // namespace vexra

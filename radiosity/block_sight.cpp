// The descent that decides a whole bundle of sight tests at once
// (BundleLineOfSight), and where the tests of a bundle begin to differ
// (BundleStart). Start with the argument below. The regions a descent
// begins with are built in block_bundle.cpp, its cuts are made by ClipHull
// (block_hull_clip.cpp), and its allowances come from block_limits.cpp.
#include "radiosity/block_sight.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "geometry/polygon.h"
#include "radiosity/block_sight_internal.h"

namespace vexra {

// Why one descent decides every single test of its bundle
// --------------------------------------------------------
// A single test (LineOfSight over the sight tree) carries sub-segments down
// the tree. At a node it computes the float distances of the two endpoints,
// calls each endpoint on (strictly inside the 0.2 band), front or behind,
// and answers
//   front-front, on-front, front-on:      the front child's answer
//   behind-behind, on-behind, behind-on:  the back child's answer
//   on-on:                                the back or the front child's answer
//   front-behind, behind-front:           the back half's and the front
//                                         half's answer, split at the plane
// So every answer is made of leaf answers by "and" and "or". A bundle's
// descent follows the same table, not for one segment but for all segments
// of the bundle at once. At every node it holds three regions: where the
// one endpoint of a sub-segment can lie, where the other can, and where any
// point of a sub-segment can (the hull).
//
// 1. Allowance. At the root the endpoints are a source centre and a
//    receiving centre. Every centre lies within the grid deviation of the
//    hull of its block's corner centres, and the regions hold those hulls.
//    A split point m = a + (b - a) t has t in [0, 1] (the two computed
//    distances have opposite signs and |-da| <= |dotB - dotA| exactly, and
//    the rounded quotient keeps that), so m lies within 5.01 u C of the point
//    a + (b - a) t of the segment in each coordinate (u = 2^-24, C the bound
//    of all coordinates): at most 9 u C away. A test splits at most once
//    per node, and only at nodes where the descent finds that a crossing
//    segment can occur, so every point a test evaluates at a node with k
//    such nodes above it lies within the allowance
//        E(k) = grid deviation + k * 9 u C + depth * clip error + hull error
//    of the region the descent holds for it (point 3 keeps this true). The
//    descent gives up below the number of splits at which the allowances
//    grow too large (maxSplits).
// 2. Sides. With the plane's float normal n and constant d, the exact
//    distance of such a point lies within |n| E(k) of the distance of a
//    region point, so within [low - |n| E, high + |n| E] over its corners
//    (a linear function takes its extremes at corners). The float distance
//    a test computes errs by at most 4.01 u (|x nx| + |y ny| + |z nz| + |d|).
//    With the double rounding of the corner distances that is the margin M:
//    an endpoint can be front only when high + M >= 0.2, behind only when
//    low - M <= -0.2, on only when neither bound excludes the band. The
//    possible sides of the two endpoints give the connectives that can occur.
// 3. Children. The front child receives whole segments whose endpoints are
//    not behind (computed distance > -0.2, so exact distance > -0.2 - M) and
//    front halves of crossing segments: the front endpoint and a split
//    point. Working through the roundings of the quotient, a split point's
//    exact distance to its plane is at most 5 distance errors plus 10 u C;
//    with the allowance that is the split band S (S plus a distance error is
//    kept below 0.15, so a split point is always "on" its plane), so split
//    points lie in the hull cut to |distance| <= S. The regions of the child
//    are the parent's cut to distance >= -0.2 - M, or that band where a split
//    point replaces an endpoint, or the cut hull where either can arrive.
//    Likewise for the back child with <= 0.2 + M. An empty region means that
//    no sub-segment of the bundle reaches the child at all (Empty).
// 4. Answer. Every segment is clear when every connective that can occur is
//    clear for every segment it sends on: the front child's answer must be
//    clear if "front" can occur, the back child's if "back" can, both if
//    "and" can, one of them if "or" can. "Blocked" is the mirror image: one
//    of them for "and", both for "or". A leaf answers for every segment
//    that reaches it. By induction from the leaves, an answer Clear
//    (Blocked) at the root means that every single test of the bundle
//    answers clear (blocked). Clips that run out of room keep the uncut
//    region, which holds the cut one.

using block_sight::ClipHull;
using block_sight::ClipResult;
using block_sight::PlaneValue;

namespace {

constexpr double BAND = static_cast<double>(PLANE_EPSILON);

bool IsClear(BlockAnswer answer) { return answer == BlockAnswer::Clear || answer == BlockAnswer::Empty; }
bool IsBlocked(BlockAnswer answer) { return answer == BlockAnswer::Blocked || answer == BlockAnswer::Empty; }

// Sides an endpoint can take.
constexpr uint8_t ENDPOINT_FRONT = 1;
constexpr uint8_t ENDPOINT_BEHIND = 2;
constexpr uint8_t ENDPOINT_ON = 4;
// Connectives that can occur, and the crossing directions.
constexpr uint8_t JOIN_FRONT = 1;           // the front child's answer
constexpr uint8_t JOIN_BACK = 2;            // the back child's answer
constexpr uint8_t JOIN_BOTH = 4;            // "and": a crossing segment
constexpr uint8_t JOIN_EITHER = 8;          // "or": both endpoints on
constexpr uint8_t CROSS_FIRST_FRONT = 16;   // first endpoint front, second behind
constexpr uint8_t CROSS_SECOND_FRONT = 32;  // first behind, second front

uint8_t Joins(uint8_t first, uint8_t second) {
    auto has = [](uint8_t sides, uint8_t side) { return (sides & side) != 0; };
    uint8_t joins = 0;
    if ((has(first, ENDPOINT_ON) && has(second, ENDPOINT_FRONT)) || (has(first, ENDPOINT_FRONT) && has(second, ENDPOINT_ON)) ||
        (has(first, ENDPOINT_FRONT) && has(second, ENDPOINT_FRONT))) {
        joins |= JOIN_FRONT;
    }
    if ((has(first, ENDPOINT_ON) && has(second, ENDPOINT_BEHIND)) || (has(first, ENDPOINT_BEHIND) && has(second, ENDPOINT_ON)) ||
        (has(first, ENDPOINT_BEHIND) && has(second, ENDPOINT_BEHIND))) {
        joins |= JOIN_BACK;
    }
    if (has(first, ENDPOINT_FRONT) && has(second, ENDPOINT_BEHIND)) joins |= JOIN_BOTH | CROSS_FIRST_FRONT;
    if (has(first, ENDPOINT_BEHIND) && has(second, ENDPOINT_FRONT)) joins |= JOIN_BOTH | CROSS_SECOND_FRONT;
    if (has(first, ENDPOINT_ON) && has(second, ENDPOINT_ON)) joins |= JOIN_EITHER;
    return joins;
}

// The node's answer for every segment from its children's answers (point 4
// above). A child that no segment reaches is Empty, which is both.
BlockAnswer Combine(uint8_t joins, BlockAnswer front, BlockAnswer back) {
    const bool clear = (!(joins & JOIN_FRONT) || IsClear(front)) && (!(joins & JOIN_BACK) || IsClear(back)) &&
                       (!(joins & JOIN_BOTH) || (IsClear(front) && IsClear(back))) &&
                       (!(joins & JOIN_EITHER) || IsClear(front) || IsClear(back));
    const bool blocked = (!(joins & JOIN_FRONT) || IsBlocked(front)) &&
                         (!(joins & JOIN_BACK) || IsBlocked(back)) &&
                         (!(joins & JOIN_BOTH) || IsBlocked(front) || IsBlocked(back)) &&
                         (!(joins & JOIN_EITHER) || (IsBlocked(front) && IsBlocked(back)));
    if (clear && blocked) return BlockAnswer::Empty;
    if (clear) return BlockAnswer::Clear;
    if (blocked) return BlockAnswer::Blocked;
    return BlockAnswer::Unknown;
}

bool NeedsFront(uint8_t joins) { return (joins & (JOIN_FRONT | JOIN_BOTH | JOIN_EITHER)) != 0; }
bool NeedsBack(uint8_t joins) { return (joins & (JOIN_BACK | JOIN_BOTH | JOIN_EITHER)) != 0; }

// The lowest and highest plane value of a region's corners.
struct Extent {
    double low;
    double high;
};

Extent ExtentOf(const BlockHull& region, const double n[3], double d) {
    double low = PlaneValue(n, d, region.points[0]), high = low;
    for (int i = 1; i < region.pointCount; ++i) {
        const double value = PlaneValue(n, d, region.points[i]);
        low = std::min(low, value);
        high = std::max(high, value);
    }
    return {low, high};
}

uint8_t SidesOf(Extent extent, double margin) {
    const double low = extent.low, high = extent.high;
    uint8_t sides = 0;
    if (high + margin >= BAND) sides |= ENDPOINT_FRONT;
    if (low - margin <= -BAND) sides |= ENDPOINT_BEHIND;
    if (high + margin > -BAND && low - margin < BAND) sides |= ENDPOINT_ON;
    return sides;
}

}  // namespace

// At a node where the connectives that can occur are only "front" (or only
// "back"), every test sends its segment whole to that child without a split
// and without leaving anything for later, so its answer is the child's.
int32_t BundleStart(const SightTree& tree, const BlockLimits& limits, const BlockScratch& scratch) {
    return BundleStart(tree, limits, scratch, tree.root);
}

// From from on, the same walk: the argument above does not depend on where
// the walk begins, only on every test arriving there with its whole segment.
int32_t BundleStart(const SightTree& tree, const BlockLimits& limits, const BlockScratch& scratch, int32_t from) {
    const BlockHull& first = scratch.hulls[1];
    const BlockHull& second = scratch.hulls[2];
    int32_t reference = from;
    while (reference >= 0) {
        const SightNode& node = tree.nodes[static_cast<size_t>(reference)];
        const double n[3] = {node.plane.normal.x, node.plane.normal.y, node.plane.normal.z};
        const uint8_t joins = Joins(SidesOf(ExtentOf(first, n, node.plane.d), limits.margin),
                                    SidesOf(ExtentOf(second, n, node.plane.d), limits.margin));
        const uint8_t connectives = joins & (JOIN_FRONT | JOIN_BACK | JOIN_BOTH | JOIN_EITHER);
        if (connectives == JOIN_FRONT) {
            reference = node.front;
        } else if (connectives == JOIN_BACK) {
            reference = node.back;
        } else {
            break;
        }
    }
    return reference;
}

BlockAnswer BundleLineOfSight(const SightTree& tree, const BlockLimits& limits, BlockScratch& scratch,
                              int32_t start) {
    if (start < 0) return start == SIGHT_OPEN ? BlockAnswer::Clear : BlockAnswer::Blocked;
    const double shave = 0x1p-30 * limits.scale;
    auto marginAt = [&](int splits) { return limits.margin + splits * limits.marginStep; };
    std::vector<BlockScratch::Frame>& frames = scratch.frames;
    frames.clear();

    // Enters an interior node: works out the connectives that can occur.
    auto enter = [&](int32_t node, const BlockHull* hull, const BlockHull* first, const BlockHull* second,
                     int splits) {
        const Plane& plane = tree.nodes[static_cast<size_t>(node)].plane;
        const double n[3] = {plane.normal.x, plane.normal.y, plane.normal.z};
        const double margin = marginAt(splits);
        const Extent firstExtent = ExtentOf(*first, n, plane.d);
        const Extent secondExtent = ExtentOf(*second, n, plane.d);
        uint8_t firstSides = SidesOf(firstExtent, margin);
        uint8_t secondSides = SidesOf(secondExtent, margin);
        // The reverse of an ancestor A's plane. The float distance to a
        // plane with normal and constant negated is exactly the negated
        // distance (every rounding is symmetric), so an endpoint classified
        // at A is classified here by that: not front at A (what A sends
        // back) is not behind here; not behind at A is not front here. Split
        // points made at A lie in the split band, so they are on here. Other
        // endpoints arise only from splits below A: none when no node
        // between A and here can have a crossing segment.
        const int32_t reverse = limits.reverseNumber[static_cast<size_t>(node)];
        if (reverse >= 0) {
            for (size_t k = frames.size(); k-- > 0;) {
                const BlockScratch::Frame& above = frames[k];
                if (limits.planeNumber[static_cast<size_t>(above.node)] == reverse) {
                    // The child in progress there: stage 0 is the front one.
                    const uint8_t keep = static_cast<uint8_t>(above.stage == 0 ? ~ENDPOINT_FRONT : ~ENDPOINT_BEHIND);
                    firstSides &= keep;
                    secondSides &= keep;
                    break;
                }
                if (above.joins & JOIN_BOTH) break;
            }
        }
        frames.push_back({hull, first, second, nullptr, {firstExtent.low, firstExtent.high},
                          {secondExtent.low, secondExtent.high}, node, static_cast<uint16_t>(splits),
                          Joins(firstSides, secondSides), 0, BlockAnswer::Empty, false, false});
    };

    // The hull of frame k: every point of a sub-segment that reaches its
    // node, or null when none does. A frame's hull is the hull of the frame
    // above cut to the side of the child in progress there (stage 0: the
    // front one), made only when first asked for: most descents need the
    // hulls of a few nodes only (for the split points of crossing segments),
    // and a hull made later is the same as one made on the way down (the
    // same cuts of the same hulls).
    auto hullAt = [&](size_t k) -> const BlockHull* {
        size_t j = k;
        while (!frames[j].hull && !frames[j].hullEmpty) --j;  // the root's hull is always made
        for (; j < k; ++j) {
            const BlockScratch::Frame& above = frames[j];
            BlockScratch::Frame& below = frames[j + 1];
            if (above.hullEmpty) {
                below.hullEmpty = true;
                continue;
            }
            const SightNode& node = tree.nodes[static_cast<size_t>(above.node)];
            const double n[3] = {node.plane.normal.x, node.plane.normal.y, node.plane.normal.z};
            const bool front = above.stage == 0;
            const double margin = marginAt(above.splits);
            BlockHull& slot = scratch.hulls[BLOCK_SLOTS * (j + 1)];
            const ClipResult result = ClipHull(*above.hull, n, node.plane.d, front ? -BAND - margin : BAND + margin,
                                               front, shave, slot);
            if (result == ClipResult::Empty) {
                below.hullEmpty = true;
            } else {
                below.hull = result == ClipResult::Clipped ? &slot : above.hull;
            }
        }
        return frames[k].hullEmpty ? nullptr : frames[k].hull;
    };

    // Starts the child on one side of the top frame: returns true with its
    // answer when it is a leaf or out of reach, or enters it.
    auto startChild = [&](bool front, BlockAnswer& answer) {
        BlockScratch::Frame& frame = frames.back();
        const SightNode& node = tree.nodes[static_cast<size_t>(frame.node)];
        const int32_t child = front ? node.front : node.back;
        if (child < 0) {
            answer = child == SIGHT_OPEN ? BlockAnswer::Clear : BlockAnswer::Blocked;
            return true;
        }
        // A crossing here may add a split point to every endpoint below.
        const int splits = frame.splits + ((frame.joins & JOIN_BOTH) ? 1 : 0);
        if (splits > limits.maxSplits) {
            answer = BlockAnswer::Unknown;
            return true;
        }
        const double n[3] = {node.plane.normal.x, node.plane.normal.y, node.plane.normal.z};
        const double d = node.plane.d;
        const double margin = marginAt(frame.splits);
        const double threshold = front ? -BAND - margin : BAND + margin;
        BlockHull* slots = &scratch.hulls[BLOCK_SLOTS * frames.size()];
        // Cuts region into slot: the result, or null when it is empty.
        auto cut = [&](const BlockHull* region, double value, bool keepAbove, BlockHull& slot) -> const BlockHull* {
            const ClipResult result = ClipHull(*region, n, d, value, keepAbove, shave, slot);
            if (result == ClipResult::Empty) return nullptr;
            return result == ClipResult::Clipped ? &slot : region;
        };
        // Which endpoints the child gets (point 3): an endpoint's own region
        // where whole segments or crossing halves with it on the child's
        // side arrive, the split band where a split point replaces it, the
        // cut hull where both can.
        const uint8_t joins = frame.joins;
        const bool whole = (joins & (front ? JOIN_FRONT : JOIN_BACK)) || (joins & JOIN_EITHER);
        const uint8_t firstHere = front ? CROSS_FIRST_FRONT : CROSS_SECOND_FRONT;
        const uint8_t secondHere = front ? CROSS_SECOND_FRONT : CROSS_FIRST_FRONT;
        const bool firstOwn = whole || (joins & firstHere);
        const bool firstSplit = (joins & secondHere) != 0;
        const bool secondOwn = whole || (joins & secondHere);
        const bool secondSplit = (joins & firstHere) != 0;
        if (((firstSplit && !firstOwn) || (secondSplit && !secondOwn)) && !frame.bandReady) {
            // Split points made here: the allowance counts this split too.
            // The band does not depend on the child, so the back child uses
            // the one the front child made: slots 3 and 4 are left alone
            // until both children are done.
            const double split = limits.splitBand + splits * limits.marginStep;
            const BlockHull* own = hullAt(frames.size() - 1);
            const BlockHull* below = own ? cut(own, split, false, slots[3]) : nullptr;
            frame.band = below ? cut(below, -split, true, slots[4]) : nullptr;
            frame.bandReady = true;
        }
        const BlockHull* band = frame.band;
        // The child's hull, made here only when an endpoint region is that
        // hull; otherwise when a node below needs it (hullAt).
        const BlockHull* hull = nullptr;
        if ((firstOwn && firstSplit) || (secondOwn && secondSplit)) {
            const BlockHull* own = hullAt(frames.size() - 1);
            hull = own ? cut(own, threshold, front, slots[0]) : nullptr;
            if (!hull) {
                answer = BlockAnswer::Empty;
                return true;
            }
        }
        // An endpoint region that the cut would leave as it is needs no
        // clip: the extent found on entering this node tells. The lowest
        // value of a clip is the rounded difference of the lowest plane
        // value and the threshold (rounding is monotonic), so this is the
        // clip's own test; and keeping a region uncut is safe in any case.
        auto region = [&](bool own, bool split, const BlockHull* parent, const double extent[2],
                          BlockHull& slot) -> const BlockHull* {
            if (own && split) return hull;
            if (split) return band;
            const double lowest = front ? extent[0] - threshold : -(extent[1] - threshold);
            if (!(lowest < -shave)) return parent;
            return cut(parent, threshold, front, slot);
        };
        const BlockHull* first = region(firstOwn, firstSplit, frame.first, frame.firstExtent, slots[1]);
        const BlockHull* second = region(secondOwn, secondSplit, frame.second, frame.secondExtent, slots[2]);
        if (!first || !second) {
            answer = BlockAnswer::Empty;
            return true;
        }
        enter(child, hull, first, second, splits);
        return false;
    };

    const BlockHull* root = scratch.hulls.data();
    enter(start, &root[0], &root[1], &root[2], 0);
    BlockAnswer answer = BlockAnswer::Unknown;
    bool delivered = false;  // answer holds the result of the top frame's pending child
    for (;;) {
        BlockScratch::Frame& frame = frames.back();
        if (delivered) {
            delivered = false;
            if (frame.stage == 0) {
                frame.front = answer;
                frame.stage = 1;
            } else {
                frame.stage = 2;
            }
        }
        if (frame.stage == 0) {
            if (NeedsFront(frame.joins)) {
                if (!startChild(true, answer)) continue;
                frame.front = answer;
            }
            frame.stage = 1;
        }
        BlockAnswer result;
        if (frame.stage == 1) {
            const uint8_t joins = frame.joins;
            const BlockAnswer front = frame.front;
            const BlockAnswer ifClear = Combine(joins, front, BlockAnswer::Clear);
            const bool decided = ifClear == Combine(joins, front, BlockAnswer::Blocked) &&
                                 ifClear == Combine(joins, front, BlockAnswer::Unknown);
            if (!NeedsBack(joins) || decided) {
                result = Combine(joins, front, BlockAnswer::Unknown);
            } else {
                BlockAnswer back;
                if (!startChild(false, back)) continue;
                result = Combine(joins, front, back);
            }
        } else {
            // stage 2: the back child's answer has just arrived.
            result = Combine(frame.joins, frame.front, answer);
        }
        frames.pop_back();
        if (frames.empty()) return result;
        answer = result;
        delivered = true;
    }
}

}  // namespace vexra

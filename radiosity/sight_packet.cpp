// Sight tests in packets: the segments of one packet go down the tree
// together, one lane each, so that a node's plane is read once for all of
// them and the lanes' arithmetic runs side by side.
//
// Every lane computes exactly what LineOfSightFrom computes for its own
// segment: the same float operations in the same order (a distance is
// ((a.x * n.x + a.y * n.y) + a.z * n.z) + d, a split point a + (b - a) * t
// with t = (-d - dotA) / (dotB - dotA)), compared with the same band, and
// the halves keep their endpoints in the same order. What differs is only
// the order in which the lanes' subtrees are visited, and a test's answer
// does not depend on that.
#include <bit>

#include "geometry/polygon.h"
#include "radiosity/sight_tree.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VEXRA_WIDE_SIGHT 1
#endif

namespace vexra {

uint32_t LineOfSightEach(const SightTree& tree, int32_t start, const Vector3* a, const Vector3* b, int count,
                         SightStack& stack) {
    uint32_t clear = 0;
    for (int i = 0; i < count; ++i) {
        if (LineOfSightFrom(tree, start, a[i], b[i], stack)) clear |= 1u << i;
    }
    return clear;
}

#ifdef VEXRA_WIDE_SIGHT

namespace {

// Written as a recursion, the answer for the lanes L at a node is
//   back  = the answer of the back child for its lanes (below),
//   front = the answer of the front child for its lanes,
//   clear = (back & (whole back | on both)) | front,
// where the back child is asked for the lanes sent whole to it, those
// inside the band and the back halves of the crossing ones; the front child
// for the lanes sent whole to it, the lanes inside the band that the back
// child left blocked, and the front halves of the crossing lanes whose back
// half is clear. Per lane that is the single test's rule: one child for a
// whole segment, "back, or else front" inside the band, "back, and then
// front" for a crossing one. The explicit stack holds one frame per node on
// the path where the lanes part, so depth + 1 frames suffice.
__attribute__((target("avx512f"))) uint32_t PacketWide(const SightTree& tree, int32_t start, const Vector3* a,
                                                       const Vector3* b, int count, SightStack& stack) {
    alignas(64) float lanes[6][SIGHT_LANES] = {};
    for (int i = 0; i < count; ++i) {
        lanes[0][i] = a[i].x;
        lanes[1][i] = a[i].y;
        lanes[2][i] = a[i].z;
        lanes[3][i] = b[i].x;
        lanes[4][i] = b[i].y;
        lanes[5][i] = b[i].z;
    }
    __m512 ax = _mm512_load_ps(lanes[0]);
    __m512 ay = _mm512_load_ps(lanes[1]);
    __m512 az = _mm512_load_ps(lanes[2]);
    __m512 bx = _mm512_load_ps(lanes[3]);
    __m512 by = _mm512_load_ps(lanes[4]);
    __m512 bz = _mm512_load_ps(lanes[5]);
    __mmask16 active = static_cast<__mmask16>(count >= SIGHT_LANES ? 0xffffu : (1u << count) - 1u);

    const SightNode* const nodes = tree.nodes.data();
    SightPacketFrame* const frames = stack.frames.data();
    const __m512 front = _mm512_set1_ps(PLANE_EPSILON);
    const __m512 behind = _mm512_set1_ps(-PLANE_EPSILON);
    size_t top = 0;
    int32_t reference = start;
    for (;;) {
        while (reference >= 0) {
            const SightNode& node = nodes[reference];
            const __m512 nx = _mm512_set1_ps(node.plane.normal.x);
            const __m512 ny = _mm512_set1_ps(node.plane.normal.y);
            const __m512 nz = _mm512_set1_ps(node.plane.normal.z);
            const __m512 d = _mm512_set1_ps(node.plane.d);
            const __m512 dotA =
                _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(ax, nx), _mm512_mul_ps(ay, ny)), _mm512_mul_ps(az, nz));
            const __m512 dotB =
                _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(bx, nx), _mm512_mul_ps(by, ny)), _mm512_mul_ps(bz, nz));
            const __m512 da = _mm512_add_ps(dotA, d);
            const __m512 db = _mm512_add_ps(dotB, d);
            // Ordered comparisons: a distance that is not a number is
            // neither front nor behind, as in the single test.
            const __mmask16 aFront = _mm512_mask_cmp_ps_mask(active, da, front, _CMP_GE_OQ);
            const __mmask16 aBehind = _mm512_mask_cmp_ps_mask(active, da, behind, _CMP_LE_OQ);
            const __mmask16 bFront = _mm512_mask_cmp_ps_mask(active, db, front, _CMP_GE_OQ);
            const __mmask16 bBehind = _mm512_mask_cmp_ps_mask(active, db, behind, _CMP_LE_OQ);
            const __mmask16 anyFront = aFront | bFront;
            const __mmask16 anyBehind = aBehind | bBehind;
            const __mmask16 wholeFront = anyFront & ~anyBehind;
            const __mmask16 wholeBack = anyBehind & ~anyFront;
            if (wholeFront == active) {
                reference = node.front;
                continue;
            }
            if (wholeBack == active) {
                reference = node.back;
                continue;
            }
            const __mmask16 crossing = anyFront & anyBehind;
            const __mmask16 onBoth = active & ~(anyFront | anyBehind);
            SightPacketFrame& frame = frames[top++];
            frame.node = reference;
            frame.keepBack = wholeBack | onBoth;
            frame.wholeFront = wholeFront;
            frame.onBoth = onBoth;
            frame.crossing = crossing;
            frame.frontPhase = false;
            if (crossing == 0) {
                _mm512_store_ps(frame.front[0], ax);
                _mm512_store_ps(frame.front[1], ay);
                _mm512_store_ps(frame.front[2], az);
                _mm512_store_ps(frame.front[3], bx);
                _mm512_store_ps(frame.front[4], by);
                _mm512_store_ps(frame.front[5], bz);
            } else {
                // The split point of each crossing lane.
                const __m512 t = _mm512_maskz_div_ps(crossing, _mm512_sub_ps(_mm512_set1_ps(-node.plane.d), dotA),
                                                     _mm512_sub_ps(dotB, dotA));
                const __m512 mx = _mm512_add_ps(ax, _mm512_mul_ps(_mm512_sub_ps(bx, ax), t));
                const __m512 my = _mm512_add_ps(ay, _mm512_mul_ps(_mm512_sub_ps(by, ay), t));
                const __m512 mz = _mm512_add_ps(az, _mm512_mul_ps(_mm512_sub_ps(bz, az), t));
                // Front half: from m to the endpoint in front. Back half:
                // from the endpoint behind to m.
                const __mmask16 swap = crossing & aFront;
                _mm512_store_ps(frame.front[0], _mm512_mask_blend_ps(crossing, ax, mx));
                _mm512_store_ps(frame.front[1], _mm512_mask_blend_ps(crossing, ay, my));
                _mm512_store_ps(frame.front[2], _mm512_mask_blend_ps(crossing, az, mz));
                const __m512 farX = _mm512_mask_blend_ps(swap, bx, ax);
                const __m512 farY = _mm512_mask_blend_ps(swap, by, ay);
                const __m512 farZ = _mm512_mask_blend_ps(swap, bz, az);
                _mm512_store_ps(frame.front[3], _mm512_mask_blend_ps(crossing, bx, farX));
                _mm512_store_ps(frame.front[4], _mm512_mask_blend_ps(crossing, by, farY));
                _mm512_store_ps(frame.front[5], _mm512_mask_blend_ps(crossing, bz, farZ));
                ax = _mm512_mask_blend_ps(swap, ax, bx);
                ay = _mm512_mask_blend_ps(swap, ay, by);
                az = _mm512_mask_blend_ps(swap, az, bz);
                bx = _mm512_mask_blend_ps(crossing, bx, mx);
                by = _mm512_mask_blend_ps(crossing, by, my);
                bz = _mm512_mask_blend_ps(crossing, bz, mz);
            }
            active = static_cast<__mmask16>(wholeBack | onBoth | crossing);
            reference = node.back;
        }

        __mmask16 clear = reference == SIGHT_OPEN ? active : 0;
        for (;;) {
            if (top == 0) return clear;
            SightPacketFrame& frame = frames[top - 1];
            if (frame.frontPhase) {
                clear = static_cast<__mmask16>(frame.partial | clear);
                --top;
                continue;
            }
            const __mmask16 frontLanes =
                static_cast<__mmask16>(frame.wholeFront | (frame.onBoth & ~clear) | (frame.crossing & clear));
            frame.partial = static_cast<uint16_t>(clear & frame.keepBack);
            if (frontLanes == 0) {
                clear = frame.partial;
                --top;
                continue;
            }
            frame.frontPhase = true;
            frame.frontLanes = frontLanes;
            active = frontLanes;
            ax = _mm512_load_ps(frame.front[0]);
            ay = _mm512_load_ps(frame.front[1]);
            az = _mm512_load_ps(frame.front[2]);
            bx = _mm512_load_ps(frame.front[3]);
            by = _mm512_load_ps(frame.front[4]);
            bz = _mm512_load_ps(frame.front[5]);
            reference = nodes[frame.node].front;
            break;
        }
    }
}

}  // namespace

bool WideSightPackets() {
    static const bool wide = __builtin_cpu_supports("avx512f");
    return wide;
}

uint32_t LineOfSightPacket(const SightTree& tree, int32_t start, const Vector3* a, const Vector3* b, int count,
                           SightStack& stack) {
    if (count <= 0) return 0;
    if (!WideSightPackets() || count == 1) return LineOfSightEach(tree, start, a, b, count, stack);
    return PacketWide(tree, start, a, b, count, stack);
}

#else

bool WideSightPackets() { return false; }

uint32_t LineOfSightPacket(const SightTree& tree, int32_t start, const Vector3* a, const Vector3* b, int count,
                           SightStack& stack) {
    return LineOfSightEach(tree, start, a, b, count, stack);
}

#endif

}  // namespace vexra

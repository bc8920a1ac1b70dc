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
#include <algorithm>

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

// Each width's lane operations and descent are compiled for its own
// instruction set (every function defined between push and pop), and used
// only when the processor has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace lanes16 {

struct Ops {
    using Vec = __m512;
    static constexpr int LANES = 16;
    static Vec Load(const float* p) { return _mm512_load_ps(p); }
    static void Store(float* p, Vec v) { _mm512_store_ps(p, v); }
    static Vec Set(float x) { return _mm512_set1_ps(x); }
    static Vec Add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static Vec Sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
    static Vec Mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    // a / b in the lanes of mask, 0 elsewhere.
    static Vec DivideWhere(uint32_t mask, Vec a, Vec b) {
        return _mm512_maskz_div_ps(static_cast<__mmask16>(mask), a, b);
    }
    // Lanes of mask where a >= b (a <= b): ordered, so false for NaN.
    static uint32_t AtLeast(uint32_t mask, Vec a, Vec b) {
        return _mm512_mask_cmp_ps_mask(static_cast<__mmask16>(mask), a, b, _CMP_GE_OQ);
    }
    static uint32_t AtMost(uint32_t mask, Vec a, Vec b) {
        return _mm512_mask_cmp_ps_mask(static_cast<__mmask16>(mask), a, b, _CMP_LE_OQ);
    }
    // b in the lanes of mask, a elsewhere.
    static Vec Blend(uint32_t mask, Vec a, Vec b) { return _mm512_mask_blend_ps(static_cast<__mmask16>(mask), a, b); }
};

#include "radiosity/sight_packet_descent.inc"

}  // namespace lanes16
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace lanes8 {

struct Ops {
    using Vec = __m256;
    static constexpr int LANES = 8;
    static Vec Load(const float* p) { return _mm256_load_ps(p); }
    static void Store(float* p, Vec v) { _mm256_store_ps(p, v); }
    static Vec Set(float x) { return _mm256_set1_ps(x); }
    static Vec Add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static Vec Sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
    static Vec Mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
    // Every lane of mask as all ones, the others as zeros.
    static Vec Lanes(uint32_t mask) {
        const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i set = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(mask)), bits);
        return _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, bits));
    }
    static Vec Blend(uint32_t mask, Vec a, Vec b) { return _mm256_blendv_ps(a, b, Lanes(mask)); }
    // Divides every lane (a quotient of a lane outside mask is not used
    // and may be anything; floating-point exceptions do not trap).
    static Vec DivideWhere(uint32_t mask, Vec a, Vec b) {
        return Blend(mask, _mm256_setzero_ps(), _mm256_div_ps(a, b));
    }
    static uint32_t AtLeast(uint32_t mask, Vec a, Vec b) {
        return mask & static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_GE_OQ)));
    }
    static uint32_t AtMost(uint32_t mask, Vec a, Vec b) {
        return mask & static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_LE_OQ)));
    }
};

#include "radiosity/sight_packet_descent.inc"

}  // namespace lanes8
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

// The tests' coordinates, lane i at [k][i].
struct LaneCoordinates {
    alignas(64) float c[6][SIGHT_LANES] = {};
    LaneCoordinates(const Vector3* a, const Vector3* b, int count) {
        for (int i = 0; i < count; ++i) {
            c[0][i] = a[i].x;
            c[1][i] = a[i].y;
            c[2][i] = a[i].z;
            c[3][i] = b[i].x;
            c[4][i] = b[i].y;
            c[5][i] = b[i].z;
        }
    }
};

}  // namespace

bool SightWidthAvailable(SightWidth width) {
    static const bool lanes16 = __builtin_cpu_supports("avx512f");
    static const bool lanes8 = __builtin_cpu_supports("avx2");
    switch (width) {
        case SightWidth::One: return true;
        case SightWidth::Eight: return lanes8;
        case SightWidth::Sixteen: return lanes16;
    }
    return false;
}

uint32_t LineOfSightPacketAs(SightWidth width, const SightTree& tree, int32_t start, const Vector3* a,
                             const Vector3* b, int count, SightStack& stack) {
    if (count <= 0) return 0;
    if (width == SightWidth::One || count == 1 || !SightWidthAvailable(width)) {
        return LineOfSightEach(tree, start, a, b, count, stack);
    }
    if (width == SightWidth::Sixteen) {
        const LaneCoordinates lanes(a, b, count);
        return lanes16::Descend(tree.nodes.data(), start, lanes.c, count, stack.frames.data());
    }
    // Eight lanes at a time.
    uint32_t clear = 0;
    for (int first = 0; first < count; first += lanes8::Ops::LANES) {
        const int part = std::min(lanes8::Ops::LANES, count - first);
        const LaneCoordinates lanes(a + first, b + first, part);
        clear |= lanes8::Descend(tree.nodes.data(), start, lanes.c, part, stack.frames.data()) << first;
    }
    return clear;
}

#else

bool SightWidthAvailable(SightWidth width) { return width == SightWidth::One; }

uint32_t LineOfSightPacketAs(SightWidth, const SightTree& tree, int32_t start, const Vector3* a, const Vector3* b,
                             int count, SightStack& stack) {
    return LineOfSightEach(tree, start, a, b, count, stack);
}

#endif

SightWidth WidestSightWidth() {
    static const SightWidth widest = SightWidthAvailable(SightWidth::Sixteen) ? SightWidth::Sixteen
                                     : SightWidthAvailable(SightWidth::Eight) ? SightWidth::Eight
                                                                              : SightWidth::One;
    return widest;
}

uint32_t LineOfSightPacket(const SightTree& tree, int32_t start, const Vector3* a, const Vector3* b, int count,
                           SightStack& stack) {
    return LineOfSightPacketAs(WidestSightWidth(), tree, start, a, b, count, stack);
}

}  // namespace vexra

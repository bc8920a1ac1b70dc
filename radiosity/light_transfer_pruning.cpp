// The pruning rules of the receiving loop: what it may skip without
// changing a byte, and why. Start with the argument below. ShotSigns and
// ZeroDistance2, worked out once per stage, are here; the arithmetic the
// loop runs for every shot (Factor, LowerDistance2, Settled) is inline in
// light_transfer_internal.h.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "radiosity/light_transfer_internal.h"

namespace vexra::light_transfer {

// What may be skipped without changing a byte
// -------------------------------------------
// Three facts about one sum v' = CappedSum(v, c), per channel:
//  (a) v <= 255 and c == 0: v' == v.
//  (b) v == 255 and c >= 0: v' == 255 (the 32-bit sum saturates above 255
//      and is then capped).
//  (c) once v <= 255, every later v' <= 255.
// A receiving face whose channels are all at most 255 when the stage starts
// (always the case in a compile: receivers start at 0 and only ever take
// capped sums) therefore stays so, by (c), and for it:
//  1. The sight test is made only when the contribution would change a
//     channel. The test has no effect of its own; when the scaled colour is
//     0 in every channel (a) or changes nothing for another reason (b) the
//     value stays the same whether or not the segment is clear. The factor
//     and colour are computed exactly as the sequential stage computes them,
//     only before the sight test instead of after it.
//  2. A whole face is skipped for a source patch when even its nearest
//     possible patch gets 0 in every channel (see ZeroDistance2 below
//     and LowerDistance2 in light_transfer_internal.h), by (a).
//  3. A receiving patch is left out for the rest of the face's shots once
//     every channel is settled: at 255 with only non-negative contributions
//     left (b), or with only zero contributions left (a). The sign of a
//     contribution is known before its distance: see ShotSigns.
// Faces with a channel above 255 (possible only in hand-made light maps) are
// lit without these rules.

// The factor is ((I * A) / (r2 * pi)) * A with I, A and r2 from floats, in
// double, rounded once. The signs of the two A cancel, r2 * pi is 0 or more,
// so the factor has the sign of I or is 0 or not a number, which ScaledChannel
// turns into 0. A channel times the factor is thus never negative when the
// channel and I do not have opposite signs, and always 0 when either is 0.
uint8_t ShotSigns(const LightValue& light) {
    const int32_t channels[3] = {light.red, light.green, light.blue};
    uint8_t signs = 0;
    for (int k = 0; k < 3; ++k) {
        const int32_t c = channels[k];
        const int32_t i = light.intensity;
        if (!((c > 0 && i < 0) || (c < 0 && i > 0))) signs |= static_cast<uint8_t>(1u << k);
        if (c == 0 || i == 0) signs |= static_cast<uint8_t>(1u << (3 + k));
    }
    return signs;
}

namespace {

// Whether a factor scales every channel to 0: |channel * factor| < 1 as the
// double product rounds it, so the truncation gives 0. An infinite or
// missing factor counts as not silent.
bool Silent(const int32_t channels[3], float factor) {
    const double f = std::fabs(static_cast<double>(factor));
    for (int k = 0; k < 3; ++k) {
        if (channels[k] == 0) continue;
        if (!(std::fabs(static_cast<double>(channels[k])) * f < 1.0)) return false;
    }
    return true;
}

}  // namespace

// The smallest squared distance from which a patch's shots are 0 in every
// channel, or NaN when there is none.
//
// Proof that every r2 >= the result gives 0: for r2 > 0, |factor(r2)| does
// not grow with r2. Each step of the factor is a correctly rounded operation
// that is monotone in its operand (r2 * pi grows with r2, a quotient with a
// fixed numerator shrinks in magnitude as the denominator grows, times A and
// the rounding to float keep the order of magnitudes), and |channel * f|
// rounded to double grows with |f| in the same way. So Silent(factor(r2)) is
// false up to some r2 and true from there on, and the binary search over the
// ordered bit patterns of positive floats finds that point exactly. (For r2
// so small that the factor is infinite, Silent is false, which keeps the
// order.)
float ZeroDistance2(const ShotPatch& patch) {
    const int32_t channels[3] = {patch.light.red, patch.light.green, patch.light.blue};
    const double area = static_cast<double>(patch.area);
    const double intensityArea = static_cast<double>(patch.light.intensity) * area;
    auto silent = [&](uint32_t bits) {
        return Silent(channels, Factor(intensityArea, area, std::bit_cast<float>(bits)));
    };
    uint32_t low = 1;             // the smallest positive float
    uint32_t high = 0x7f800000u;  // infinity
    if (!silent(high)) return std::numeric_limits<float>::quiet_NaN();
    if (silent(low)) return std::bit_cast<float>(low);
    // Invariant: silent(high), not silent(low).
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        if (silent(middle)) {
            high = middle;
        } else {
            low = middle;
        }
    }
    return std::bit_cast<float>(high);
}

}  // namespace vexra::light_transfer

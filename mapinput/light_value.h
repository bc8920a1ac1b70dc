// The light record shared by texture entries, patches and face averages.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vexra {

struct LightValue {
    int32_t red = 0;
    int32_t green = 0;
    int32_t blue = 0;
    int32_t intensity = 0;  // 0: emits nothing; any other value emits
    int32_t extra = 0;      // always 0

    // Each colour channel becomes trunc(channel * f), the product taken in
    // double; a non-finite product gives 0, one outside the 32-bit range
    // saturates.
    void ScaleColour(float f);
    // Per colour channel: the sum, at most 255 (no lower limit); the sum
    // itself saturates at the 32-bit limits.
    void AddColourSaturated(const LightValue& other);
    // Per colour channel: the sum, saturating only at the 32-bit limits.
    void AddColour(const LightValue& other);
};

// The channel operations behind LightValue, shared with the lighting's
// inner loops so that both compute the very same numbers.

inline int32_t SaturatedSum(int32_t a, int32_t b) {
    const int64_t sum = static_cast<int64_t>(a) + static_cast<int64_t>(b);
    if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(sum);
}

// trunc(channel * f) with the channel and the factor already widened to
// double (both conversions are exact), for loops that widen each once. Every
// int32 times a float is exact in double except for the final rounding, so
// the truncation sees the product the text describes.
inline int32_t ScaledWide(double channel, double f) {
    const double product = channel * f;
    // The common case: a conversion to int32 truncates toward zero, the same
    // as trunc followed by the conversion, for every |product| < 2^31 (the
    // truncated value then fits). Not a number fails the comparison.
    if (std::fabs(product) < 2147483648.0) return static_cast<int32_t>(product);
    // An infinite factor (coincident patch centres) or 0 times infinity adds
    // nothing rather than an arbitrary conversion result.
    if (!std::isfinite(product)) return 0;
    const double truncated = std::trunc(product);
    if (truncated > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (truncated < static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(truncated);
}

inline int32_t ScaledChannel(int32_t channel, float f) {
    return ScaledWide(static_cast<double>(channel), static_cast<double>(f));
}

// The sum, at most 255.
inline int32_t CappedSum(int32_t a, int32_t b) {
    const int32_t sum = SaturatedSum(a, b);
    return sum > 255 ? 255 : sum;
}

}  // namespace vexra

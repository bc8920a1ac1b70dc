#include "radiosity/light_value.h"

#include <cmath>
#include <limits>

namespace vexra {

namespace {

constexpr int64_t INT32_LOW = std::numeric_limits<int32_t>::min();
constexpr int64_t INT32_HIGH = std::numeric_limits<int32_t>::max();

int32_t SaturatedSum(int32_t a, int32_t b) {
    const int64_t sum = static_cast<int64_t>(a) + static_cast<int64_t>(b);
    if (sum > INT32_HIGH) return static_cast<int32_t>(INT32_HIGH);
    if (sum < INT32_LOW) return static_cast<int32_t>(INT32_LOW);
    return static_cast<int32_t>(sum);
}

// Every int32 times a float is exact in double except for the final
// rounding, so the truncation sees the product the text describes.
int32_t ScaledChannel(int32_t channel, float f) {
    const double product = static_cast<double>(channel) * static_cast<double>(f);
    // An infinite factor (coincident patch centres) or 0 times infinity adds
    // nothing rather than an arbitrary conversion result.
    if (!std::isfinite(product)) return 0;
    const double truncated = std::trunc(product);
    if (truncated > static_cast<double>(INT32_HIGH)) return static_cast<int32_t>(INT32_HIGH);
    if (truncated < static_cast<double>(INT32_LOW)) return static_cast<int32_t>(INT32_LOW);
    return static_cast<int32_t>(truncated);
}

int32_t CappedSum(int32_t a, int32_t b) {
    const int32_t sum = SaturatedSum(a, b);
    return sum > 255 ? 255 : sum;
}

}  // namespace

void LightValue::ScaleColour(float f) {
    red = ScaledChannel(red, f);
    green = ScaledChannel(green, f);
    blue = ScaledChannel(blue, f);
}

void LightValue::AddColourSaturated(const LightValue& other) {
    red = CappedSum(red, other.red);
    green = CappedSum(green, other.green);
    blue = CappedSum(blue, other.blue);
}

void LightValue::AddColour(const LightValue& other) {
    red = SaturatedSum(red, other.red);
    green = SaturatedSum(green, other.green);
    blue = SaturatedSum(blue, other.blue);
}

}  // namespace vexra

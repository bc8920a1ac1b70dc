// The light record shared by texture entries, patches and face averages.
#pragma once

#include <cstdint>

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

}  // namespace vexra

/*
 * Applies the header's inline channel helpers to red, green and blue in place, leaving intensity
 * and extra untouched; 200 plus 100 gives 255 when capped and 300 otherwise.
 */
#include "mapinput/light_value.h"

namespace vexra {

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

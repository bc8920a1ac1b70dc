/*
 * Checks the colour arithmetic of LightValue: scaling by a float and adding with or without a byte
 * cap. The table-driven tests load one number into red, green and blue, so a single expected value
 * covers all three, and they watch intensity and extra to show that colour operations leave both
 * alone. A last test uses unequal channels, which the tables cannot cover.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "mapinput/light_value.h"

namespace vexra {
namespace {

constexpr int32_t MAX32 = std::numeric_limits<int32_t>::max();
constexpr int32_t MIN32 = std::numeric_limits<int32_t>::min();

TEST(LightValue, ScaleColourTruncatesTheDoubleProductTowardZero) {
    struct Case {
        int32_t channel;
        float factor;
        // Truncation drops the fraction on either side of zero: -129.87 becomes -129, where
        // rounding down would give -130.
        int32_t expected;
    } cases[] = {
        {255, 0.5092962f, 129},  // 129.87
        {-255, 0.5092962f, -129},
        {255, -0.5092962f, -129},
        {65280, 0.00390625f, 255},  // 255 * 256 / 256
        {255, 0.00390625f, 0},
        // 2^24 + 1 is not a float: a float product would give 16777216.
        {16777217, 1.0f, 16777217},
        {MAX32, 1.0f, MAX32},
        // Just inside the 32-bit range: 1073741823.5 and -2^31 + 2^7.
        {MAX32, 0.5f, 1073741823},
        {MIN32, 0.99999994f, -2147483520},
        // Not finite: infinite factor, 0 times infinity, NaN.
        {100, std::numeric_limits<float>::infinity(), 0},
        {-100, std::numeric_limits<float>::infinity(), 0},
        {0, std::numeric_limits<float>::infinity(), 0},
        {100, std::numeric_limits<float>::quiet_NaN(), 0},
        // Finite but outside the 32-bit range: saturates.
        {1000, 3.0e7f, MAX32},
        {-1000, 3.0e7f, MIN32},
        {MIN32, 1.0f, MIN32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel << " * " << c.factor);
        LightValue light;
        light.red = c.channel;
        light.green = c.channel;
        light.blue = c.channel;
        // Non-zero, so scaling it by mistake would show in most cases.
        light.intensity = 7;
        light.ScaleColour(c.factor);
        EXPECT_EQ(light.red, c.expected);
        EXPECT_EQ(light.green, c.expected);
        EXPECT_EQ(light.blue, c.expected);
        EXPECT_EQ(light.intensity, 7);
        // Never assigned here, so a new LightValue must also start with extra at 0.
        EXPECT_EQ(light.extra, 0);
    }
}

TEST(LightValue, AddsCapAtByteMaximumOnlyWhenSaturated) {
    struct Case {
        int32_t own, other;
        // The sum must not wrap before the cap: MAX32 + 1 would turn into MIN32 and slip under
        // 255.
        int32_t saturated;  // AddColourSaturated
        // Limited only by the 32-bit range, so MAX32 + 1 stays MAX32.
        int32_t plain;      // AddColour
    } cases[] = {
        {200, 129, 255, 329},
        {100, 155, 255, 255},
        {100, 154, 254, 254},
        {-50, -100, -150, -150},  // no lower limit
        {300, -100, 200, 200},    // the cap applies to the sum only
        {MAX32, 1, 255, MAX32},
        {MIN32, -1, MIN32, MIN32},
        {MAX32, MIN32, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own << " + " << c.other);
        LightValue own;
        own.red = c.own;
        own.green = c.own;
        own.blue = c.own;
        own.intensity = 3;
        LightValue other;
        other.red = c.other;
        other.green = c.other;
        other.blue = c.other;
        // Adding these by mistake would give intensity 12 and extra 4 instead of 3 and 0.
        other.intensity = 9;
        other.extra = 4;

        // Each addition changes its object in place, so both start from a fresh copy of own.
        LightValue saturated = own;
        saturated.AddColourSaturated(other);
        EXPECT_EQ(saturated.red, c.saturated);
        EXPECT_EQ(saturated.green, c.saturated);
        EXPECT_EQ(saturated.blue, c.saturated);
        EXPECT_EQ(saturated.intensity, 3);
        EXPECT_EQ(saturated.extra, 0);

        LightValue plain = own;
        plain.AddColour(other);
        EXPECT_EQ(plain.red, c.plain);
        EXPECT_EQ(plain.green, c.plain);
        EXPECT_EQ(plain.blue, c.plain);
        EXPECT_EQ(plain.intensity, 3);
        EXPECT_EQ(plain.extra, 0);
    }
}

TEST(LightValue, ChannelsAreIndependent) {
    LightValue light;
    light.red = 255;
    light.green = 200;
    light.blue = 100;
    // The products are about 129.87, 101.86 and 50.93; rounding to nearest would give 130, 102 and
    // 51.
    light.ScaleColour(0.5092962f);
    EXPECT_EQ(light.red, 129);
    EXPECT_EQ(light.green, 101);
    EXPECT_EQ(light.blue, 50);
}

}  // namespace
}  // namespace vexra

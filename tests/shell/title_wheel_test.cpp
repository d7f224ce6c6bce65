/*
 * Pins the exact title text that formatTitle writes and the two steps of wheel handling: notches
 * become a delta, and a delta becomes a change of the bias. The last test joins them, turning the
 * wheel on a shared atomic bias and putting the result into a title.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>

#include "shell/title.h"
#include "shell/wheel.h"

namespace facescan::shell {
namespace {

// Returning a std::string makes EXPECT_EQ compare characters, not the address of a local array.
std::string title(float rate, int width, int height, int figure, int bias) {
    char text[kTitleCapacity];
    formatTitle(text, rate, width, height, figure, bias);
    return text;
}

TEST(TitleTest, FormatsTheStatistics) {
    struct Case {
        float rate;
        int width, height, figure, bias;
        const char* expected;
    };
    // 14.5 shows as 15 and 14.49 as 14. Rate, figure and bias are padded to two, four and two
    // characters, but wider values such as 12345 are not cut.
    const Case cases[] = {
        {15.0f, 160, 120, 42, 0, "-= 15 fps, 160 x 120, #0042, b= 0 =-"},
        {14.5f, 320, 240, 7, 1, "-= 15 fps, 320 x 240, #0007, b= 1 =-"},
        {14.49f, 320, 240, 12345, -10, "-= 14 fps, 320 x 240, #12345, b=-10 =-"},
        {0.0f, 0, 0, 0, 0, "-= 00 fps, 0 x 0, #0000, b= 0 =-"},
        {7.2f, 640, 360, 0, 123, "-= 07 fps, 640 x 360, #0000, b=123 =-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(title(c.rate, c.width, c.height, c.figure, c.bias), c.expected) << "rate " << c.rate;
}

TEST(TitleTest, InfiniteRateStaysANumber) {
    // Twenty frames within one millisecond give an infinite rate.
    EXPECT_EQ(title(std::numeric_limits<float>::infinity(), 1, 1, 0, 0), "-= 2147483647 fps, 1 x 1, #0000, b= 0 =-");
    // C++ leaves converting NaN or infinity to an integer undefined, so each needs a defined
    // result: 0 here, the largest 32-bit integer above.
    EXPECT_EQ(title(std::numeric_limits<float>::quiet_NaN(), 1, 1, 0, 0), "-= 00 fps, 1 x 1, #0000, b= 0 =-");
}

TEST(WheelTest, DeltaInClassicUnits) {
    struct Case {
        float notches;
        bool flipped;
        int32_t delta;
    };
    // -0.999 * 120 is -119.88 and must give -120, so the product is not truncated toward zero.
    const Case cases[] = {{1.0f, false, 120},  {-1.0f, false, -120}, {2.0f, false, 240},
                          {0.25f, false, 30},  {1.0f, true, -120},   {0.0f, false, 0},
                          {-0.999f, false, -120}};
    for (const Case& c : cases)
        EXPECT_EQ(wheelDelta(c.notches, c.flipped), c.delta) << c.notches << (c.flipped ? " flipped" : "");
}

TEST(WheelTest, WholeNotchesMoveTheBias) {
    struct Case {
        int32_t delta;
        int32_t change;
    };
    // Partial notches drop toward zero: -239 gives -1, where rounding down would give -2.
    const Case cases[] = {{120, 1}, {-120, -1}, {240, 2}, {30, 0}, {119, 0}, {-119, 0}, {-239, -1}, {359, 2}};
    for (const Case& c : cases) EXPECT_EQ(biasChange(c.delta), c.change) << "delta " << c.delta;
}

TEST(WheelTest, NotchesForwardAndBackAccumulateFineTurnsDoNot) {
    std::atomic<int32_t> bias{0};
    applyWheel(bias, 120);
    applyWheel(bias, 120);
    applyWheel(bias, -120);
    EXPECT_EQ(bias.load(), 1);
    // Eight turns of 30 add up to 240, two notches' worth, yet each converts to 0 by itself.
    for (int i = 0; i < 8; ++i) applyWheel(bias, 30);
    EXPECT_EQ(bias.load(), 1) << "fine turns below a notch are not carried over";
    for (int i = 0; i < 11; ++i) applyWheel(bias, -120);
    EXPECT_EQ(bias.load(), -10);
    EXPECT_EQ(title(20.0f, 160, 120, 0, bias.load()), "-= 20 fps, 160 x 120, #0000, b=-10 =-");
}

} // namespace
} // namespace facescan::shell

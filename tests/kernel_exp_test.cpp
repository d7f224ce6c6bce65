// The units' exponential: within one unit in the last place of the
// correctly rounded value over the whole range the units can reach, and
// the edges (NaN, underflow, 0) as documented.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "detector/kernel_exp.h"

namespace facescan {
namespace {

int64_t orderedBits(float value) {
    int32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits < 0 ? -int64_t(bits & 0x7fffffff) : int64_t(bits);
}

TEST(KernelExpTest, WithinOneUnitInTheLastPlaceFromUnderflowToOverflow) {
    int64_t worst = 0;
    float worstAt = 0.0f;
    for (float x = kExpLow; x <= 88.0f; x = std::nextafter(x, INFINITY) + 1e-4f) {
        const float exact = static_cast<float>(std::exp(double(x)));
        const int64_t ulps = std::llabs(orderedBits(kernelExp(x)) - orderedBits(exact));
        if (ulps > worst) {
            worst = ulps;
            worstAt = x;
        }
    }
    EXPECT_LE(worst, 1) << "at " << worstAt;
}

TEST(KernelExpTest, Edges) {
    EXPECT_EQ(kernelExp(0.0f), 1.0f);
    EXPECT_EQ(kernelExp(-0.0f), 1.0f);
    EXPECT_EQ(kernelExp(std::nextafter(kExpLow, -INFINITY)), 0.0f);
    EXPECT_EQ(kernelExp(-1000.0f), 0.0f);
    EXPECT_EQ(kernelExp(-INFINITY), 0.0f);
    EXPECT_TRUE(std::isnan(kernelExp(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_GT(kernelExp(kExpLow), 0.0f);
    EXPECT_TRUE(std::isfinite(kernelExp(INFINITY)));
    EXPECT_EQ(kernelExp(1000.0f), kernelExp(kExpHigh));
}

} // namespace
} // namespace facescan

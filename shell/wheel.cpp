/*
 * Turns wheel movement into whole steps and adds them atomically to the user bias.
 */
#include "shell/wheel.h"

#include <cmath>
#include <limits>

namespace facescan::shell {

int32_t wheelDelta(float notches, bool flipped) {
    const double units = std::nearbyint(static_cast<double>(notches) * kWheelNotch) * (flipped ? -1.0 : 1.0);
    // NaN passes both range tests below, and converting it to an integer is undefined.
    if (std::isnan(units)) return 0;
    constexpr double highest = std::numeric_limits<int32_t>::max();
    if (units >= highest) return std::numeric_limits<int32_t>::max();
    if (units <= -highest) return -std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(units);
}

// 239 gives 1, and -119 gives 0.
int32_t biasChange(int32_t delta) { return delta / kWheelNotch; }

void applyWheel(std::atomic<int32_t>& userBias, int32_t delta) {
    userBias.fetch_add(biasChange(delta), std::memory_order_relaxed);
}

} // namespace facescan::shell

// The mouse wheel and the user bias.  Wheel turns are measured in the
// classic units of 120 per notch; each whole notch moves the bias by one.
#pragma once

#include <atomic>
#include <cstdint>

namespace facescan::shell {

constexpr int32_t kWheelNotch = 120;

// The turn in wheel units: notches (fractions of one from fine-resolution
// wheels) times 120, rounded to the nearest unit, positive away from the user.
int32_t wheelDelta(float notches, bool flipped);

// The bias change of one wheel event: the delta divided by 120, truncated
// toward zero, so a turn of less than a notch changes nothing and is not
// carried over to the next event.
int32_t biasChange(int32_t delta);

void applyWheel(std::atomic<int32_t>& userBias, int32_t delta);

} // namespace facescan::shell

// The window title that shows the callback's statistics and the user bias.
#pragma once

#include <cstddef>
#include <cstdint>

namespace facescan::shell {

constexpr const char* kInitialTitle = "GENERIC";
constexpr size_t kTitleCapacity = 100;
constexpr uint32_t kTitlePeriodMs = 500;

// Writes "-= %02d fps, %d x %d, #%04d, b=%2d =-" with the rate rounded half
// upward (a rate too large for an int shows as the largest one).
void formatTitle(char (&title)[kTitleCapacity], float framesPerSecond, int32_t width, int32_t height,
                 int32_t candidateFigure, int32_t userBias);

} // namespace facescan::shell

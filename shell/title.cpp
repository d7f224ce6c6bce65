#include "shell/title.h"

#include <cstdio>

#include "model/model_loader.h"

namespace facescan::shell {

void formatTitle(char (&title)[kTitleCapacity], float framesPerSecond, int32_t width, int32_t height,
                 int32_t candidateFigure, int32_t userBias) {
    // Twenty frames within one millisecond make the rate infinite; the
    // saturating conversion keeps that a number.
    const int32_t rate = truncateToInt32(static_cast<double>(framesPerSecond) + 0.5);
    std::snprintf(title, sizeof title, "-= %02d fps, %d x %d, #%04d, b=%2d =-", rate, width, height, candidateFigure,
                  userBias);
}

} // namespace facescan::shell

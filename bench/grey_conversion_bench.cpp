/*
 * Times the conversion of the photo frame to grey, which goes straight into level image 0 of the
 * detector's state. Each iteration overwrites the last one's result, so nothing is restored.
 */
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "detector/grey_conversion.h"

namespace facescan::bench {
namespace {

void greyConversion(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::pyramids);
    const std::vector<uint8_t>& frame = photoFrame(w, h);
    for (auto _ : state) {
        convertToGrey(frame.data(), w, h, s.levelImages[0]);
    }
    benchmark::DoNotOptimize(s.levelImages[0][0]);
}

const bool registered = (registerAtFrameSizes("grey_conversion", greyConversion), true);

} // namespace
} // namespace facescan::bench

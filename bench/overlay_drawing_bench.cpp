/*
 * Times the drawing of the detections' boxes and thumbnails into a private copy of the photo
 * frame. The copy is not renewed, so each iteration draws over the last.
 */
#include <vector>

#include "bench/bench_support.h"
#include "detector/overlay_drawing.h"

namespace facescan::bench {
namespace {

void drawing(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::drawing);
    std::vector<uint8_t> frame = photoFrame(w, h);
    for (auto _ : state) {
        for (int32_t i = 0; i < s.detectionCount; ++i) {
            const Detection& d = s.detections[i];
            const int r = int(d.size * 0.5 + 0.5);
            const int cx = int(d.x + 0.5), cy = int(d.y + 0.5);
            // Boxes that would cross the frame's edge are skipped: at a width of 640, a centre at
            // 630 with r = 10 reaches 640 and fails.
            if (cx - r >= 0 && cx + r < w && cy - r >= 0 && cy + r < h) drawBox(frame.data(), w, h, cx, cy, r);
        }
        drawThumbnails(frame.data(), w, h, s.candidates, s.detections, s.detectionCount);
        benchmark::DoNotOptimize(frame.data());
    }
}

const bool registered = (registerAtFrameSizes("drawing", drawing), true);

} // namespace
} // namespace facescan::bench

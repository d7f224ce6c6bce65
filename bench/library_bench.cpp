// The whole frame through the public library, as a program embedding it
// calls it: the caller's BGR rows in, the faces out, with the video search
// (one pyramid at the frame's size), beside process_frame's figure.
#include <vector>

#include "bench/bench_support.h"
#include "facescan/facescan.h"

namespace facescan::bench {
namespace {

void libraryFrame(benchmark::State& state, int w, int h) {
    static Detector detector(DetectorOptions{FACESCAN_BENCH_MODEL, 0, 1, Search::video});
    const std::vector<uint8_t>& frame = photoFrame(w, h);
    // The camera's frame is bottom-up: its last row comes first.
    const uint8_t* top = frame.data() + size_t(h - 1) * size_t(w) * 3;
    size_t faces = 0;
    for (auto _ : state) faces = detector.detect(top, w, h, -std::ptrdiff_t(w) * 3, PixelFormat::bgr).size();
    state.counters["faces"] = double(faces);
}

const bool registered = (registerAtFrameSizes("library_video_search", libraryFrame), true);

} // namespace
} // namespace facescan::bench

// The peer for comparison: OpenCV's frontal-face Haar cascade on the same
// frames, single-threaded, with the scale step of our pyramid.
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.h"

namespace facescan::bench {
namespace {

cv::CascadeClassifier& haarCascade() {
    static cv::CascadeClassifier cascade;
    if (cascade.empty() && !cascade.load(FACESCAN_HAAR_CASCADE)) {
        std::fprintf(stderr, "facescan-bench: cannot load %s\n", FACESCAN_HAAR_CASCADE);
        std::exit(1);
    }
    return cascade;
}

void haar(benchmark::State& state, int w, int h, double scaleFactor) {
    cv::setNumThreads(1);
    const std::vector<uint8_t>& frame = photoFrame(w, h);
    // Our frames are bottom-up BGR; OpenCV wants top-down, and it gets the
    // conversion to grey inside the timing, as our detector does.
    cv::Mat bottomUp(h, w, CV_8UC3, const_cast<uint8_t*>(frame.data()));
    cv::Mat bgr;
    cv::flip(bottomUp, bgr, 0);
    cv::Mat grey;
    std::vector<cv::Rect> faces;
    for (auto _ : state) {
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        haarCascade().detectMultiScale(grey, faces, scaleFactor, 3, 0, cv::Size(19, 19));
    }
    state.counters["faces"] = double(faces.size());
}

void haar1333(benchmark::State& state, int w, int h) { haar(state, w, h, 1.333); }
void haar11(benchmark::State& state, int w, int h) { haar(state, w, h, 1.1); }

const bool registered = (registerAtFrameSizes("opencv_haar_1.333", haar1333),
                         registerAtFrameSizes("opencv_haar_1.1", haar11), true);

} // namespace
} // namespace facescan::bench

// The peers for comparison: OpenCV's frontal-face Haar and LBP cascades on
// the same frames, single-threaded, with the scale step of our pyramid and
// the finer step Haar is usually run with.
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

cv::CascadeClassifier& cascadeFrom(const char* file) {
    static std::vector<std::pair<const char*, cv::CascadeClassifier>> loaded;
    for (auto& [name, cascade] : loaded) {
        if (name == file) return cascade;
    }
    loaded.emplace_back(file, cv::CascadeClassifier());
    cv::CascadeClassifier& cascade = loaded.back().second;
    if (!cascade.load(file)) {
        std::fprintf(stderr, "facescan-bench: cannot load %s\n", file);
        std::exit(1);
    }
    return cascade;
}

// Our frames are bottom-up BGR; OpenCV wants top-down, and it gets the
// conversion to grey inside the timing, as our detector does.
cv::Mat topDown(const std::vector<uint8_t>& frame, int w, int h) {
    cv::Mat bottomUp(h, w, CV_8UC3, const_cast<uint8_t*>(frame.data()));
    cv::Mat bgr;
    cv::flip(bottomUp, bgr, 0);
    return bgr;
}

// frames: the frames taken in turn, one an iteration.
void detectIn(benchmark::State& state, const std::vector<cv::Mat>& frames, const char* file, double scaleFactor) {
    cv::setNumThreads(1);
    cv::CascadeClassifier& cascade = cascadeFrom(file);
    cv::Mat grey;
    std::vector<cv::Rect> faces;
    size_t k = 0;
    for (auto _ : state) {
        cv::cvtColor(frames[k], grey, cv::COLOR_BGR2GRAY);
        cascade.detectMultiScale(grey, faces, scaleFactor, 3, 0, cv::Size(19, 19));
        k = (k + 1) % frames.size();
    }
    state.counters["faces"] = double(faces.size());
}

void detectWith(benchmark::State& state, int w, int h, const char* file, double scaleFactor) {
    detectIn(state, {topDown(photoFrame(w, h), w, h)}, file, scaleFactor);
}

void haar1333(benchmark::State& state, int w, int h) { detectWith(state, w, h, FACESCAN_HAAR_CASCADE, 1.333); }
void haar11(benchmark::State& state, int w, int h) { detectWith(state, w, h, FACESCAN_HAAR_CASCADE, 1.1); }
void lbp1333(benchmark::State& state, int w, int h) { detectWith(state, w, h, FACESCAN_LBP_CASCADE, 1.333); }
void lbp1333Changing(benchmark::State& state, int w, int h) {
    std::vector<cv::Mat> frames;
    for (int k = 0; k < kChangingFrames; ++k) frames.push_back(topDown(changingFrame(w, h, k), w, h));
    detectIn(state, frames, FACESCAN_LBP_CASCADE, 1.333);
}

const bool registered = (registerAtFrameSizes("opencv_haar_1.333", haar1333),
                         registerAtFrameSizes("opencv_haar_1.1", haar11),
                         registerAtFrameSizes("opencv_lbp_1.333", lbp1333),
                         registerAtFrameSizes("opencv_lbp_1.333_changing", lbp1333Changing), true);

} // namespace
} // namespace facescan::bench

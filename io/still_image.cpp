#include "io/still_image.h"

#include <algorithm>
#include <cmath>

#include "detector/overlay_drawing.h"

namespace facescan::io {

namespace {

// The live program's frame: a large picture is also searched at this size,
// where its largest faces fit the pyramid's largest window.
constexpr ImageSize kLiveFrame{kDefaultCapacityWidth, kDefaultCapacityHeight};

// The side of the largest window of the pyramid, in frame pixels: 19 times
// the scale of level 11.
constexpr int kLargestWindow = 450;

int roundedSide(double value) {
    return std::max(1, int(std::lround(value)));
}

// The picture at one pass's size, resized from the original each time.
bool passImage(const RgbImage& original, ImageSize size, RgbImage& out) {
    if (size.width == original.width && size.height == original.height) {
        out = original;
        return true;
    }
    if (size.width <= original.width && size.height <= original.height) {
        return shrinkImage(original, size.width, size.height, out);
    }
    return enlargeImage(original, size.width, size.height, out);
}

// What one pass found, in the picture's terms.
void addPass(const DetectorState& state, ImageSize working, ImageSize original, int pass, const FrameTrace& trace,
             int firstStageCount, StillResult& result) {
    result.passes.push_back(StillPass{working, firstStageCount, trace});
    for (int32_t i = 0; i < state.detectionCount; ++i) {
        const Detection& d = state.detections[i];
        StillDetection found{d, stillBox(d, working, original, pass, i), {}};
        const uint8_t* patch = state.candidates[d.candidateIndex].patch;
        std::copy(patch, patch + kWindowPixels, found.patch.begin());
        result.detections.push_back(found);
    }
}

// The merged boxes drawn into the first pass's frame, as the live program
// draws its own: each box where the detector would have put it, and the
// thumbnails of the first ones along the top.
void drawMerged(const std::vector<StillDetection>& detections, ImageSize original, ImageSize working,
                std::vector<uint8_t>& frame) {
    std::vector<Candidate> patches(detections.size());
    std::vector<Detection> boxes;
    const double sx = double(working.width) / original.width;
    const double sy = double(working.height) / original.height;
    for (size_t i = 0; i < detections.size(); ++i) {
        const StillBox& b = detections[i].box;
        std::copy(detections[i].patch.begin(), detections[i].patch.end(), patches[i].patch);
        Detection d{};
        d.x = float(working.width - 0.5 - (b.left + b.width / 2) * sx);
        d.y = float((b.top + b.height / 2) * sy - 0.5);
        d.size = float(std::sqrt(b.width * sx * b.height * sy));
        d.candidateIndex = int32_t(i);
        boxes.push_back(d);
        int cx, cy, r;
        if (boxPlacement(d, working.width, working.height, cx, cy, r)) {
            drawBox(frame.data(), working.width, working.height, cx, cy, r);
        }
    }
    drawThumbnails(frame.data(), working.width, working.height, patches.data(), boxes.data(), int32_t(boxes.size()));
}

// The detections of every pass reduced to the merged list, in its order.
std::vector<StillDetection> mergedDetections(const std::vector<StillDetection>& all) {
    std::vector<StillBox> boxes;
    for (const StillDetection& d : all) boxes.push_back(d.box);
    std::vector<StillDetection> merged;
    for (const StillBox& box : mergePasses(boxes)) {
        for (const StillDetection& d : all) {
            if (d.box.pass == box.pass && d.box.index == box.index) merged.push_back(d);
        }
    }
    return merged;
}

} // namespace

ImageSize fitWithin(ImageSize size, ImageSize bound) {
    const int64_t w = size.width, h = size.height;
    const int64_t maxW = bound.width, maxH = bound.height;
    if (w <= maxW && h <= maxH) return size;
    if (w * maxH >= h * maxW) return ImageSize{int(maxW), int(std::max<int64_t>(1, (h * maxW + w / 2) / w))};
    return ImageSize{int(std::max<int64_t>(1, (w * maxH + h / 2) / h)), int(maxH)};
}

ImageSize fitPixels(ImageSize size, int64_t maxPixels) {
    const int64_t pixels = int64_t(size.width) * size.height;
    if (pixels <= maxPixels) return size;
    const double k = std::sqrt(double(maxPixels) / double(pixels));
    ImageSize fitted{std::max(1, int(std::floor(size.width * k))), std::max(1, int(std::floor(size.height * k)))};
    // The floor keeps the product within the bound, so no side needs to
    // shrink further; a very thin picture is limited by its one pixel.
    return fitted;
}

std::vector<ImageSize> planPasses(ImageSize original, const StillOptions& options) {
    const bool fitted = options.fit.width > 0 && options.fit.height > 0;
    const ImageSize base = fitted ? fitWithin(original, options.fit) : fitPixels(original, kMaxStillPixels);
    const ImageSize first{base.width * options.upscale, base.height * options.upscale};
    std::vector<ImageSize> passes{first};
    if (options.phases < 2) return passes;
    // Phase k of n runs on the picture shrunk by 0.75^(k/n), so the n
    // pyramids' levels interleave evenly.
    for (int k = 1; k < options.phases; ++k) {
        const double scale = std::pow(0.75, double(k) / options.phases);
        passes.push_back({roundedSide(first.width * scale), roundedSide(first.height * scale)});
    }
    const ImageSize second = passes[1];
    // Faces larger than the first pass's largest window are found at the
    // live program's size when the picture is much larger than that.
    const ImageSize live = fitWithin(original, kLiveFrame);
    if (live.width < second.width && std::min(first.width, first.height) > kLargestWindow) passes.push_back(live);
    return passes;
}

StillOptions videoFrameOptions() {
    StillOptions options;
    options.fit = kLiveFrame;
    options.phases = 1;
    return options;
}

ImageSize largestPass(const std::vector<ImageSize>& passes) {
    ImageSize largest{0, 0};
    for (ImageSize pass : passes) {
        largest.width = std::max(largest.width, pass.width);
        largest.height = std::max(largest.height, pass.height);
    }
    return largest;
}

StillBox stillBox(const Detection& d, ImageSize working, ImageSize original, int pass, int index) {
    // The detector's window is centred on grey pixel (x, y), which is
    // upright pixel (w - 1 - x, y) of the working picture; with pixel i
    // spanning [i, i + 1) its centre lies at (w - x - 0.5, y + 0.5).
    const double sx = double(original.width) / working.width;
    const double sy = double(original.height) / working.height;
    const double half = double(d.size) / 2.0;
    const double centreX = double(working.width) - double(d.x) - 0.5;
    const double centreY = double(d.y) + 0.5;
    return StillBox{(centreX - half) * sx, (centreY - half) * sy, double(d.size) * sx, double(d.size) * sy,
                    d.score,           d.confidence,          pass,                index};
}

double boxIoU(const StillBox& a, const StillBox& b) {
    const double ix = std::min(a.left + a.width, b.left + b.width) - std::max(a.left, b.left);
    const double iy = std::min(a.top + a.height, b.top + b.height) - std::max(a.top, b.top);
    if (ix <= 0 || iy <= 0) return 0.0;
    const double inter = ix * iy;
    return inter / (a.width * a.height + b.width * b.height - inter);
}

std::vector<StillBox> mergePasses(std::vector<StillBox> boxes) {
    std::stable_sort(boxes.begin(), boxes.end(), [](const StillBox& a, const StillBox& b) {
        if (a.confidence != b.confidence) return a.confidence > b.confidence;
        return a.pass != b.pass ? a.pass < b.pass : a.index < b.index;
    });
    std::vector<StillBox> kept;
    for (const StillBox& box : boxes) {
        const bool overlaps = std::any_of(kept.begin(), kept.end(),
                                          [&](const StillBox& k) { return boxIoU(box, k) >= kPassMergeIoU; });
        if (!overlaps) kept.push_back(box);
    }
    return kept;
}

bool detectStill(DetectorState& state, const RgbImage& image, const std::vector<ImageSize>& passes, int bias,
                 StillResult& result, std::string& error) {
    result = StillResult{};
    const ImageSize original{image.width, image.height};
    const bool several = passes.size() > 1;
    for (size_t p = 0; p < passes.size(); ++p) {
        const ImageSize working = passes[p];
        RgbImage scaled;
        if (!passImage(image, working, scaled)) {
            error = "cannot resize the picture";
            return false;
        }
        std::vector<uint8_t> frame = bottomUpBgrFrame(scaled);
        FrameTrace trace{};
        int firstStageCount = 0;
        // With one pass the frame drawn by the detector is the result; with
        // several, the merged boxes are drawn into a clean first frame.
        if (p == 0 && several) result.frame = frame;
        const FrameStatus status =
            processFrame(state, frame.data(), working.width, working.height, firstStageCount, bias, &trace);
        if (status != FrameStatus::ok) {
            error = frameStatusText(status);
            return false;
        }
        if (p == 0 && !several) result.frame = std::move(frame);
        addPass(state, working, original, int(p), trace, firstStageCount, result);
    }
    if (several) {
        result.detections = mergedDetections(result.detections);
        drawMerged(result.detections, original, passes.front(), result.frame);
    }
    return true;
}

} // namespace facescan::io

#include "gstreamer/frame_search.h"

#include <algorithm>
#include <cmath>

#include "detector/process_frame.h"
#include "io/image_io.h"
#include "model/model_check.h"
#include "model/model_loader.h"

namespace facescan::gst {

namespace {

// The frame's rows as the packed RGB picture the still-image passes start
// from; a grey byte becomes three equal ones, as the library makes it.
// Pixel (x, y) of the upright frame set to a colour; a grey frame takes
// its brightest channel, so red boxes show as white ones.
void setPixel(const FrameRows& frame, int x, int y, uint8_t red, uint8_t green, uint8_t blue) {
    uint8_t* pixel = frame.pixels + std::ptrdiff_t(y) * frame.stride + std::ptrdiff_t(x) * frame.layout.bytes;
    if (frame.layout.bytes == 1) {
        pixel[0] = std::max({red, green, blue});
        return;
    }
    pixel[frame.layout.red] = red;
    pixel[frame.layout.green] = green;
    pixel[frame.layout.blue] = blue;
}

// The detector works on the mirrored grey picture: its column c is the
// frame's column width - 1 - c.  Drawing goes through the same reversal so
// that boxes and patches look as the live programs show them.
void setGreyPixel(const FrameRows& frame, int column, int row, uint8_t red, uint8_t green, uint8_t blue) {
    setPixel(frame, frame.width - 1 - column, row, red, green, blue);
}

void drawOutline(const FrameRows& frame, int cx, int cy, int r) {
    for (int c = cx - r; c <= cx + r; ++c) {
        setGreyPixel(frame, c, cy - r, 255, 0, 0);
        setGreyPixel(frame, c, cy + r, 255, 0, 0);
    }
    for (int row = cy - r; row <= cy + r; ++row) {
        setGreyPixel(frame, cx - r, row, 255, 0, 0);
        setGreyPixel(frame, cx + r, row, 255, 0, 0);
    }
}

// A face's box as the detector's detection in the mirrored grey picture at
// the frame's own size, the inverse of the box's scaling back.
Detection greyDetection(const io::StillBox& box, int width) {
    Detection d{};
    d.x = float(width - 0.5 - (box.left + box.width / 2));
    d.y = float(box.top + box.height / 2 - 0.5);
    d.size = float(std::sqrt(box.width * box.height));
    return d;
}

void drawThumbnail(const FrameRows& frame, const io::StillDetection& face, int slot) {
    const int left = frame.width - kWindow * (slot + 1);
    for (int j = 0; j < kWindow; ++j) {
        for (int k = 0; k < kWindow; ++k) {
            const uint8_t v = face.patch[size_t(j) * kWindow + size_t(k)];
            setGreyPixel(frame, left + k, j, v, v, v);
        }
    }
}

} // namespace

FrameSearch::~FrameSearch() {
    release();
}

void FrameSearch::release() {
    if (loaded_) releaseModel(state_);
    loaded_ = false;
}

std::string FrameSearch::load(const std::string& model) {
    release();
    model_ = model;
    const std::string problem = loadWholeModel(state_, model, kDefaultCapacityWidth, kDefaultCapacityHeight);
    if (!problem.empty()) return problem + ".";
    loaded_ = true;
    state_.workers = pool_.get();
    return "";
}

void FrameSearch::setThreads(int threads) {
    threads = std::clamp(threads, 1, kMaxThreads);
    if (threads == threads_) return;
    pool_ = threads > 1 ? std::make_unique<WorkerPool>(threads) : nullptr;
    threads_ = threads;
    state_.workers = pool_.get();
}

std::string FrameSearch::search(const FrameRows& frame, int bias, std::vector<io::StillDetection>& faces) {
    faces.clear();
    if (!loaded_) return "no model is loaded.";
    if (int64_t(frame.width) * frame.height > io::kMaxDecodedPixels) {
        return "the frame has " + std::to_string(int64_t(frame.width) * frame.height) + " pixels, more than the " +
               std::to_string(io::kMaxDecodedPixels) + " searched at most.";
    }
    const std::vector<io::ImageSize> passes =
        io::planPasses(io::ImageSize{frame.width, frame.height}, io::videoFrameOptions());
    io::StillResult result;
    std::string error;
    if (!io::detectStill(state_, io::rgbFromRows(frame.pixels, frame.width, frame.height, frame.stride, frame.layout), passes, bias, result, error)) {
        return "the frame could not be searched: " + error + ".";
    }
    faces = std::move(result.detections);
    return "";
}

void drawFaces(const FrameRows& frame, const std::vector<io::StillDetection>& faces) {
    for (const io::StillDetection& face : faces) {
        int cx, cy, r;
        if (boxPlacement(greyDetection(face.box, frame.width), frame.width, frame.height, cx, cy, r)) {
            drawOutline(frame, cx, cy, r);
        }
    }
    if (frame.height < kWindow) return;
    const int count = std::min(int(faces.size()), frame.width / 20);
    for (int i = 0; i < count; ++i) drawThumbnail(frame, faces[size_t(i)], i);
}

} // namespace facescan::gst

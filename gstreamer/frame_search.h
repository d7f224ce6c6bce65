// The element's detection and drawing, apart from GStreamer: a video frame
// as the caller's rows, searched as `facescan detect` searches a video's
// frames (fitted into 640 x 480, one pyramid), and the boxes and the
// thumbnail strip drawn back into those rows at the frame's own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detector/detector_state.h"
#include "detector/worker_pool.h"
#include "io/still_image.h"

namespace facescan::gst {

using io::PixelLayout;

// A frame's rows as the element gets them, upright and top-down.
struct FrameRows {
    uint8_t* pixels;
    int width;
    int height;
    std::ptrdiff_t stride;
    PixelLayout layout;
};

// The most threads a frame's candidate stages are shared between, as in
// the library.
constexpr int kMaxThreads = 64;

// A loaded model and its detector, grown for 640 x 480, which holds every
// frame fitted into it; one streaming thread uses it at a time.
class FrameSearch {
public:
    FrameSearch() = default;
    ~FrameSearch();
    FrameSearch(const FrameSearch&) = delete;
    FrameSearch& operator=(const FrameSearch&) = delete;

    // Loads the model file; an empty string when it is in use, else why
    // not, as a sentence.  A failed load leaves nothing loaded.
    std::string load(const std::string& model);
    bool loaded() const { return loaded_; }
    const std::string& model() const { return model_; }

    // Shares each frame between threads (1 to kMaxThreads) from now on.
    void setThreads(int threads);
    int threads() const { return threads_; }

    // The frame's faces in the order the library reports them, each with
    // its patch; an empty string, else why the frame could not be searched.
    std::string search(const FrameRows& frame, int bias, std::vector<io::StillDetection>& faces);

private:
    void release();

    DetectorState state_{};
    bool loaded_ = false;
    std::string model_;
    int threads_ = 1;
    std::unique_ptr<WorkerPool> pool_;
};

// Red one-pixel squares around the faces and their 19 x 19 grey patches
// along the top, first at the left, placed and sized as the live programs
// draw them; a box that would cross the frame's edge is left out, as
// there.  Grey frames get white boxes.
void drawFaces(const FrameRows& frame, const std::vector<io::StillDetection>& faces);

} // namespace facescan::gst

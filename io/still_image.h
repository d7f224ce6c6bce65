// Detection on a whole still picture: the sizes the detector runs it at and
// the merging of what those runs find.  The live program sees 640 x 480
// frames through one pyramid; a photo is worth more: it is searched at its
// own size, once more between the pyramid's levels, and, when it is large,
// once at the live program's size for the faces too large for the first
// pyramid's largest window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "detector/detector_state.h"
#include "detector/process_frame.h"
#include "io/image_io.h"

namespace facescan::io {

// A picture is detected at its own size up to this many pixels (Full HD):
// the detector then takes some 270 MB and about a quarter of a second on
// one core.  Larger pictures are shrunk to it.
constexpr int64_t kMaxStillPixels = int64_t(1920) * 1080;

// Boxes of different passes that overlap by this much or more are one face.
constexpr double kPassMergeIoU = 0.3;

// The largest size of the same shape within bound, each side rounded to the
// nearest pixel and at least 1; the size itself when it fits.
ImageSize fitWithin(ImageSize size, ImageSize bound);

// The largest size of the same shape with at most maxPixels pixels, each
// side at least 1; the size itself when it has no more.
ImageSize fitPixels(ImageSize size, int64_t maxPixels);

struct StillOptions {
    ImageSize fit{0, 0}; // fit into this size; 0 x 0: the picture's own size up to kMaxStillPixels
    int upscale = 1;     // enlargement of the first pass's picture
    int phases = 2;      // pyramids: 1, or n interleaved (the picture shrunk by 0.75^(k/n), k < n)
};

// The sizes of the picture the detector runs on, first pass first.
std::vector<ImageSize> planPasses(ImageSize original, const StillOptions& options);

// How a video's frames are searched, by `facescan detect` as by the live
// programs: fitted into 640 x 480, one pyramid.
StillOptions videoFrameOptions();

// The smallest size that holds every pass, for the detector's capacity.
ImageSize largestPass(const std::vector<ImageSize>& passes);

// A detection in the original picture: upright, not mirrored, in its own
// pixels, where pixel i spans [i, i + 1).
struct StillBox {
    double left;
    double top;
    double width;
    double height;
    float score;
    float confidence;
    int pass;          // which pass found it
    int index;         // its place in that pass's detection list
};

// The box of a detection of the detector's mirrored working picture of
// size working, scaled back to the original.
StillBox stillBox(const Detection& detection, ImageSize working, ImageSize original, int pass, int index);

double boxIoU(const StillBox& a, const StillBox& b);

// The boxes of every pass as one list: highest confidence first (ties in
// pass and index order), a box left out when its IoU with one already kept
// is kPassMergeIoU or more.
std::vector<StillBox> mergePasses(std::vector<StillBox> boxes);

// A detection of a still picture with its box in the picture as given.
struct StillDetection {
    Detection detection; // as the detector left it, in the mirrored working picture of its pass
    StillBox box;        // the box in the picture, with its pass
    std::array<uint8_t, kWindowPixels> patch; // its normalised patch, for the thumbnail strip
};

// One run of the detector over the picture at one size.
struct StillPass {
    ImageSize size;
    int firstStageCount = 0;
    FrameTrace trace{};
};

struct StillResult {
    std::vector<StillPass> passes;
    std::vector<StillDetection> detections; // the passes' detections merged
    std::vector<uint8_t> frame;             // the first pass's bottom-up BGR frame, the merged boxes drawn
};

// Runs the detector over the picture at each of the sizes planned for it
// (first pass first) and merges what the passes find.  The state's
// capacity must hold every pass.  Fails with the reason when a pass cannot
// be made or the detector refuses its frame.
bool detectStill(DetectorState& state, const RgbImage& image, const std::vector<ImageSize>& passes, int bias,
                 StillResult& result, std::string& error);

} // namespace facescan::io

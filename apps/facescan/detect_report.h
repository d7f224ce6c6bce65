// What `facescan detect` found in each image, and its two output forms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <array>

#include "io/image_io.h"
#include "io/still_image.h"
#include "detector/detector_state.h"
#include "detector/process_frame.h"

namespace facescan::cli {

using io::ImageSize;
using io::RgbImage;

// A detection with its box in the image as it was given (upright, not
// mirrored, in the image's own pixels), and one run of the detector over
// the picture at one size.
using ReportedDetection = io::StillDetection;
using PassReport = io::StillPass;

struct ImageReport {
    std::string file;
    int64_t frame = -1;          // the frame's index in its video; -1 for an image
    int64_t timestamp = -1;      // a frame's stream time in nanoseconds; -1 when unknown
    std::string error;           // empty when the image was processed and any copy written
    bool detected = false;       // the detector ran; the fields below are valid
    ImageSize size;              // the image's own size
    ImageSize detectorSize;      // the frame of the first pass
    int firstStageCount = 0;     // of the first pass
    FrameTrace trace{};          // of the first pass
    std::vector<PassReport> passes;
    std::vector<ReportedDetection> detections;
};

// One line per detection:
// "FILE: left=L top=T width=W height=H x=X y=Y size=S score=C confidence=K",
// with "frame=N " after the colon for a frame of a video.
std::string detectionLines(const ImageReport& report);
void printDetectionLines(const ImageReport& report, std::FILE* out);

// The report as one line of JSON, the same object the document holds for
// an image; a video's frames add their index and timestamp in seconds.
std::string jsonLine(const ImageReport& report);

// The one JSON document of a run: the model, the bias and every image in
// input order.  Floats are written so that they read back bit for bit.
std::string jsonDocument(const std::string& model, int bias, const std::vector<ImageReport>& reports);

// First-stage windows of every pass that did not fit the candidate list.
int64_t droppedCandidates(const ImageReport& report);

} // namespace facescan::cli

// What `facescan detect` found in each image, and its two output forms.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "apps/facescan/image_io.h"
#include "detector/detector_state.h"
#include "detector/process_frame.h"

namespace facescan::cli {

// A detection with its box in the image as it was given: upright, not
// mirrored, in the image's own pixels.  Pixel i spans [i, i + 1).
struct ReportedDetection {
    Detection detection; // as the detector left it, in its mirrored working picture
    double left;
    double top;
    double width;
    double height;
};

struct ImageReport {
    std::string file;
    std::string error;           // empty when the image was processed and any copy written
    bool detected = false;       // the detector ran; the fields below are valid
    ImageSize size;              // the image's own size
    ImageSize detectorSize;      // the frame the detector ran on
    int firstStageCount = 0;
    FrameTrace trace{};
    std::vector<ReportedDetection> detections;
};

// One line per detection on out:
// "FILE: left=L top=T width=W height=H x=X y=Y size=S score=C".
void printDetectionLines(const ImageReport& report, std::FILE* out);

// The one JSON document of a run: the model, the bias and every image in
// input order.  Floats are written so that they read back bit for bit.
std::string jsonDocument(const std::string& model, int bias, const std::vector<ImageReport>& reports);

} // namespace facescan::cli

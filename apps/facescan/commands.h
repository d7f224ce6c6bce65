// The subcommands of the facescan tool.  Each returns the process exit code.
#pragma once

#include <string>
#include <vector>

#include "io/image_io.h"

namespace facescan::cli {

enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1, // some input could not be processed
    kExitUsage = 2,   // bad arguments
    kExitModel = 3,   // the model could not be read or the detector not set up
};

struct ModelOptions {
    std::string file;
};

int runModelCommand(const ModelOptions& options);

struct DetectOptions {
    std::vector<std::string> images;
    std::string model;    // empty: korva.dat here if present, else the installed model
    int bias = 0;         // the user bias, 0.1 a unit on the last stage that runs
    bool json = false;    // one JSON document instead of one line per detection
    bool jsonLines = false; // one JSON object a line, per image and per video frame
    std::string out;      // annotated copies: a file for one image or a directory
    int threads = 1;      // images processed at once, each thread with its own detector
    int frameThreads = 1; // threads sharing the work of one frame (large frames)
    bool native = false;  // videos too at their own size (images always are, unless fit is given)
    io::ImageSize fit;    // 0 x 0: images at their own size (bounded), videos fitted to 640 x 480
    int phases = 0;       // 0: two for images, one for video frames
    int upscale = 1;      // enlargement before detection
};

int runDetectCommand(const DetectOptions& options);

} // namespace facescan::cli

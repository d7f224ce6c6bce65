// Feeds arbitrary bytes to the model reader and loader as a model file, then
// runs one small frame through the detector it produced.
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "detector/process_frame.h"
#include "model/model_loader.h"

namespace {

const std::string& inputPath() {
    static const std::string path = "/tmp/facescan-fuzz-" + std::to_string(getpid()) + ".mat";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(inputPath().c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    // A small capacity keeps each run fast; the frame exercises every stage
    // the file's stages reach.
    constexpr int kWidth = 40;
    constexpr int kHeight = 30;
    facescan::DetectorState state{};
    if (facescan::loadModel(state, inputPath().c_str(), kWidth, kHeight)) {
        uint8_t frame[kWidth * kHeight * 3];
        for (int i = 0; i < kWidth * kHeight * 3; ++i) frame[i] = static_cast<uint8_t>((i * 37) ^ (i >> 5));
        int firstStageCount = 0;
        facescan::processFrame(state, frame, kWidth, kHeight, firstStageCount, 3);
    }
    facescan::releaseModel(state);
    return 0;
}

// Feeds arbitrary bytes to the image readers, header first and then the
// whole picture, as the programs read a file, and checks that what comes
// back is the picture the header promised.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/image_io.h"

namespace {

// Pictures this large decode correctly but take long enough to starve the
// search of everything else; their header path is still exercised.
constexpr int64_t kLargestDecoded = int64_t(1) << 22;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    facescan::io::ImageSize header;
    std::string error;
    if (!facescan::io::probeImageData(bytes, header, error)) return 0;
    if (int64_t(header.width) * header.height > kLargestDecoded) return 0;
    facescan::io::RgbImage image;
    if (!facescan::io::decodeImageData(bytes, image, error)) return 0;
    if (image.width != header.width || image.height != header.height ||
        image.pixels.size() != size_t(image.width) * size_t(image.height) * 3)
        std::abort();
    return 0;
}

#include "io/image_io.h"

#include "io/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

namespace facescan::io {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

std::string systemError() { return std::strerror(errno); }

std::string decoderReason() {
    const char* reason = stbi_failure_reason();
    return reason != nullptr && reason[0] != '\0' ? reason : "no reason given";
}

// Only these formats are handed to the decoder, which knows several more
// that nobody here asked for.
bool hasKnownSignature(const unsigned char* head, size_t length) {
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (length >= 8 && std::memcmp(head, png, 8) == 0) return true;
    if (length >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return true;
    const bool pnmWhitespace = length >= 3 && (head[2] == ' ' || head[2] == '\t' || head[2] == '\n' ||
                                               head[2] == '\r' || head[2] == '#');
    return pnmWhitespace && head[0] == 'P' && (head[1] == '5' || head[1] == '6');
}

// Opens path and checks everything the header tells before decoding.
FileHandle openImage(const std::string& path, ImageSize& size, std::string& error, bool* otherFormat = nullptr) {
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = systemError();
        return nullptr;
    }
    struct stat status {};
    if (fstat(fileno(file.get()), &status) != 0) {
        error = systemError();
        return nullptr;
    }
    if (S_ISDIR(status.st_mode)) {
        error = "is a directory";
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "not a regular file";
        return nullptr;
    }
    if (status.st_size == 0) {
        error = "the file is empty";
        return nullptr;
    }
    unsigned char head[8] = {};
    const size_t length = std::fread(head, 1, sizeof head, file.get());
    if (std::ferror(file.get())) {
        error = systemError();
        return nullptr;
    }
    if (!hasKnownSignature(head, length)) {
        if (otherFormat != nullptr) *otherFormat = true;
        error = "not a PNG, JPEG or binary PGM/PPM image";
        return nullptr;
    }
    std::rewind(file.get());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_file(file.get(), &width, &height, &channels)) {
        error = "damaged image header (" + decoderReason() + ")";
        return nullptr;
    }
    if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxDecodedPixels) {
        error = "the picture claims " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, more than the " + std::to_string(kMaxDecodedPixels) + " that are decoded at most";
        return nullptr;
    }
    size = ImageSize{width, height};
    return file;
}

bool resize(const RgbImage& image, int width, int height, stbir_filter filter, RgbImage& out) {
    if (width <= 0 || height <= 0) return false;
    out.width = width;
    out.height = height;
    out.pixels.assign(size_t(width) * size_t(height) * 3, 0);
    // Linear colour space: the stored values are averaged as they are, the
    // way the detector's own pyramid averages them.
    return stbir_resize_uint8_generic(image.pixels.data(), image.width, image.height, 0, out.pixels.data(), width,
                                      height, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, filter,
                                      STBIR_COLORSPACE_LINEAR, nullptr) != 0;
}

void appendBytes(void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), begin, begin + size);
}

} // namespace

bool probeImage(const std::string& path, ImageSize& size, std::string& error, bool* otherFormat) {
    if (otherFormat != nullptr) *otherFormat = false;
    return openImage(path, size, error, otherFormat) != nullptr;
}

bool readImage(const std::string& path, RgbImage& image, std::string& error) {
    ImageSize size;
    FileHandle file = openImage(path, size, error);
    if (!file) return false;
    int width = 0, height = 0, channels = 0;
    stbi_uc* data = stbi_load_from_file(file.get(), &width, &height, &channels, 3);
    if (data == nullptr) {
        error = "cannot decode: damaged or truncated file (" + decoderReason() + ")";
        return false;
    }
    if (width != size.width || height != size.height) {
        stbi_image_free(data);
        error = "the picture's size changed while it was read";
        return false;
    }
    image.width = width;
    image.height = height;
    image.pixels.assign(data, data + size_t(width) * size_t(height) * 3);
    stbi_image_free(data);
    return true;
}

bool shrinkImage(const RgbImage& image, int width, int height, RgbImage& out) {
    return resize(image, width, height, STBIR_FILTER_BOX, out);
}

bool enlargeImage(const RgbImage& image, int width, int height, RgbImage& out) {
    return resize(image, width, height, STBIR_FILTER_TRIANGLE, out);
}

std::vector<uint8_t> bottomUpBgrFrame(const RgbImage& image) {
    std::vector<uint8_t> frame(image.pixels.size());
    const size_t rowBytes = size_t(image.width) * 3;
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* from = image.pixels.data() + size_t(y) * rowBytes;
        uint8_t* to = frame.data() + size_t(image.height - 1 - y) * rowBytes;
        for (size_t i = 0; i < rowBytes; i += 3) {
            to[i] = from[i + 2];
            to[i + 1] = from[i + 1];
            to[i + 2] = from[i];
        }
    }
    return frame;
}

bool encodePng(const RgbImage& image, std::vector<uint8_t>& bytes) {
    bytes.clear();
    return stbi_write_png_to_func(appendBytes, &bytes, image.width, image.height, 3, image.pixels.data(),
                                  image.width * 3) != 0;
}

bool writePngFile(const std::string& path, const RgbImage& image, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!encodePng(image, bytes)) {
        error = "cannot encode the PNG";
        return false;
    }
    return writeOutputFile(path, bytes, error);
}

} // namespace facescan::io

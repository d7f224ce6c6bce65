/*
 * Geometry and grey conversion for packed RGB photos, each function returning a new image and
 * leaving its input alone. Decoding and resizing are handed to the io functions, while cropping,
 * mirroring and rotation work on the bytes here. Pixel (x, y) starts at byte (y * width + x) * 3
 * throughout.
 */
#include "tools/common/photo.h"

#include <algorithm>
#include <cmath>

#include "detector/grey_conversion.h"

namespace facescan::tools {

bool loadRgb(const std::string& path, RgbImage& image, std::string& error) {
    return io::readImage(path, image, error);
}

RgbImage resizeArea(const RgbImage& image, int width, int height) {
    RgbImage out;
    io::shrinkImage(image, width, height, out);
    return out;
}

RgbImage resizeUp(const RgbImage& image, int width, int height) {
    RgbImage out;
    io::enlargeImage(image, width, height, out);
    return out;
}

RgbImage crop(const RgbImage& image, int x0, int y0, int width, int height) {
    RgbImage out{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 3)};
    for (int y = 0; y < height; ++y) {
        // Skips y0 whole source rows and then x0 pixels. In a photo 100 wide, x0 = 10 and y0 = 2
        // start at pixel 210, byte 630. Nothing is checked here, so the rectangle must already lie
        // inside the photo.
        const uint8_t* source = image.pixels.data() + (size_t(y0 + y) * image.width + x0) * 3;
        std::copy(source, source + size_t(width) * 3, out.pixels.data() + size_t(y) * width * 3);
    }
    return out;
}

RgbImage mirror(const RgbImage& image) {
    RgbImage out = image;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Reads from image rather than out, whose right half would already be overwritten when
            // the loop gets there.
            const uint8_t* source = image.pixels.data() + (size_t(y) * image.width + (image.width - 1 - x)) * 3;
            std::copy(source, source + 3, out.pixels.data() + (size_t(y) * image.width + x) * 3);
        }
    }
    return out;
}

// Walks the output and looks up a source point for each pixel, so no holes appear. With y pointing
// down, a positive angle turns the picture clockwise: at 90 degrees the pixel right of the centre
// comes from the one above it.
RgbImage rotate(const RgbImage& image, double angle, double cx, double cy) {
    RgbImage out = image;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const int w = image.width;
    const int h = image.height;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Inverse map: where in the source this output pixel comes from.
            const double dx = x - cx;
            const double dy = y - cy;
            const double sx = std::clamp(cx + c * dx + s * dy, 0.0, double(w - 1));
            const double sy = std::clamp(cy - s * dx + c * dy, 0.0, double(h - 1));
            // Stops one short of the last column so that x1 is a real neighbour: sx = w - 1 gives
            // x0 = w - 2 and fx = 1. A photo one pixel wide uses column 0 for both.
            const int x0 = std::min(int(sx), w - 2 < 0 ? 0 : w - 2);
            const int y0 = std::min(int(sy), h - 2 < 0 ? 0 : h - 2);
            const int x1 = std::min(x0 + 1, w - 1);
            const int y1 = std::min(y0 + 1, h - 1);
            const double fx = sx - x0;
            const double fy = sy - y0;
            for (int ch = 0; ch < 3; ++ch) {
                auto at = [&](int px, int py) { return double(image.pixels[(size_t(py) * w + px) * 3 + ch]); };
                const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
                const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
                // A weighted mean of four bytes stays within 0 to 255, so the rounded value fits
                // the cast.
                out.pixels[(size_t(y) * w + x) * 3 + ch] = uint8_t(std::lround(top * (1 - fy) + bottom * fy));
            }
        }
    }
    return out;
}

GreyImage detectorGrey(const RgbImage& image) {
    GreyImage grey{image.width, image.height, std::vector<uint8_t>(size_t(image.width) * size_t(image.height))};
    const std::vector<uint8_t> frame = bottomUpBgrFrame(image);
    convertToGrey(frame.data(), image.width, image.height, grey.pixels.data());
    return grey;
}

// The 1.0 keeps small photos from being enlarged. A 4000 x 3000 photo into 1920 x 1080 gives
// min(0.48, 0.36) = 0.36, hence 1440 x 1080. Width and height must not be zero.
double fitFactor(int width, int height, int maxWidth, int maxHeight) {
    return std::min({1.0, double(maxWidth) / width, double(maxHeight) / height});
}

} // namespace facescan::tools

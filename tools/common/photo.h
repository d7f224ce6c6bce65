// Photos as the tools read them, and the grey frame the detector makes of
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/image_io.h"

namespace facescan::tools {

// Interleaved 8-bit RGB, rows top-down, packed: the picture facescan detect
// reads, so the tools decode, resize and frame photos exactly as it does.
using RgbImage = io::RgbImage;
using io::bottomUpBgrFrame;

// 8-bit grey, rows top-down, packed.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// Decodes a PNG, JPEG or PNM photo into RGB.  On failure returns false and
// fills error with the reason.
bool loadRgb(const std::string& path, RgbImage& image, std::string& error);

// Area-averaging resize (box filter); used to shrink photos.
RgbImage resizeArea(const RgbImage& image, int width, int height);

// Bilinear-style enlargement for the upscaled detection runs.
RgbImage resizeUp(const RgbImage& image, int width, int height);

// The sub-rectangle [x0, x0 + width) x [y0, y0 + height), clipped by the
// caller to lie inside the image.
RgbImage crop(const RgbImage& image, int x0, int y0, int width, int height);

// The photo mirrored left to right.
RgbImage mirror(const RgbImage& image);

// The photo rotated by angle radians about (cx, cy), bilinear, with the
// border pixels repeated outside the photo.
RgbImage rotate(const RgbImage& image, double angle, double cx, double cy);

// The detector's grey image of the photo: the grey conversion of its frame,
// which is the photo upright and mirrored left to right.  Column x of the
// result shows photo column width - 1 - x.
GreyImage detectorGrey(const RgbImage& image);

// Largest factor <= 1 that fits the photo into maxWidth x maxHeight.
double fitFactor(int width, int height, int maxWidth, int maxHeight);

} // namespace facescan::tools

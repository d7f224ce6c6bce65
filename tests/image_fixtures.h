// Small pictures in every form the image readers take, written through
// the reference encoders: for the tests and as the image fuzzer's seeds.
#pragma once

#include <cstdint>
#include <vector>

#include "io/image_io.h"

namespace facescan::test {

enum class PngKind { rgb, grey, greyAlpha, rgba, rgb16, grey16, palette, interlaced };
enum class JpegKind { baseline, progressive, grey };

// A deterministic picture with detail in every channel.
io::RgbImage patternImage(int width, int height);

// The picture as a PNG of the kind; grey kinds keep the red channel, a
// palette holds the picture's first 256 distinct colours (others map to
// entry 0).  exif, when not empty, goes in an eXIf chunk.
std::vector<uint8_t> pngFile(const io::RgbImage& image, PngKind kind, const std::vector<uint8_t>& exif = {});

// The picture as a JPEG; an APP1 Exif segment is written when exif is not
// empty.
std::vector<uint8_t> jpegFile(const io::RgbImage& image, JpegKind kind, int quality,
                              const std::vector<uint8_t>& exif = {});

// The picture as a binary PGM (the red channel) or PPM with the maxval;
// above 255 the samples take two bytes, big-endian, v * maxval / 255.
std::vector<uint8_t> pnmFile(const io::RgbImage& image, bool grey, int maxval);

// A TIFF block with an orientation entry, little- or big-endian, as a PNG
// eXIf chunk holds it; withHeader prefixes "Exif\0\0" as JPEG's APP1 does.
std::vector<uint8_t> exifOrientationBlock(int orientation, bool bigEndian, bool withHeader);

} // namespace facescan::test

// The decoders behind image_io.h, one per format, and the orientation rule
// they share.  Each reads from a stream positioned at the file's first byte
// and returns the picture as it is stored; the caller turns it upright.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "io/image_io.h"

namespace facescan::io::detail {

// What a decoder found: the stored size (set once the header is read and
// the size accepted), the Exif orientation (1 to 8, 1 when the file has
// none) and, unless only the header was asked for, the pixels.
struct StoredImage {
    RgbImage image;
    int orientation = 1;
    bool sizeRefused = false; // the header was read but claims too many pixels
};

// Each fails with a short reason; with headerOnly the pixels are left
// empty and only the size and orientation are filled in.  Every decoder
// refuses a picture beyond kMaxDecodedPixels before allocating for it.
bool decodePng(std::FILE* file, bool headerOnly, StoredImage& out, std::string& error);
bool decodeJpeg(std::FILE* file, bool headerOnly, StoredImage& out, std::string& error);
bool decodePnm(std::FILE* file, bool headerOnly, StoredImage& out, std::string& error);

// Fails with the reason for a size that is not decoded at all.
bool decodableSize(int64_t width, int64_t height, std::string& error);

// The orientation an Exif block gives, 1 when it has none or cannot be
// read: a broken tag only costs the rotation, never the picture.  The block
// is either a JPEG APP1 payload ("Exif\0\0" and a TIFF header) or a PNG
// eXIf chunk (the TIFF header alone).
int exifOrientation(const uint8_t* data, size_t size);

// The size the picture has once turned upright.
ImageSize uprightSize(int width, int height, int orientation);

// Turns a stored picture upright as a viewer shows it.
void applyOrientation(RgbImage& image, int orientation);

} // namespace facescan::io::detail

// Reading, resizing and writing of the pictures facescan works on.  Every
// file is outside input: each failure comes back as a short reason for the
// caller to print beside the file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace facescan::io {

// Interleaved 8-bit RGB, row 0 at the top, rows packed.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

struct ImageSize {
    int width = 0;
    int height = 0;
};

// The largest picture decoded at all.  The decoder's header gives the size
// before any pixel is unpacked, so a small file that claims a huge picture
// is refused without the memory being taken.
constexpr int64_t kMaxDecodedPixels = int64_t(1) << 26;

// Reads the size from the header of a PNG, JPEG or binary PGM/PPM file,
// as the picture stands upright: a JPEG's or PNG's Exif orientation is
// applied.  Fails for a missing, empty or unreadable file, anything but a
// regular file (a pipe or a device is refused without waiting on it),
// another format, a damaged header and a picture beyond kMaxDecodedPixels.
// otherFormat, when given, tells whether the failure was only the format:
// a readable, non-empty regular file that another reader may still know.
bool probeImage(const std::string& path, ImageSize& size, std::string& error, bool* otherFormat = nullptr);

// Decodes the whole file (checked as probeImage does) into upright RGB;
// grey and palette pictures are expanded, alpha is dropped, 16-bit samples
// are rounded to 8 bits.  Fails for a truncated or corrupt file, and for
// a damaged one the decoder could only have guessed at, with the
// decoder's reason.
bool readImage(const std::string& path, RgbImage& image, std::string& error);

// The same for a picture already in memory: the bytes a file would hold.
bool probeImageData(const std::vector<uint8_t>& bytes, ImageSize& size, std::string& error,
                    bool* otherFormat = nullptr);
bool decodeImageData(const std::vector<uint8_t>& bytes, RgbImage& image, std::string& error);

// What a command line names standard input by.
inline constexpr const char* kStandardInputName = "-";

// The most read from standard input: more than any picture within
// kMaxDecodedPixels takes in any of the formats, even stored uncompressed.
constexpr int64_t kMaxStandardInputBytes = kMaxDecodedPixels * 10;

// Reads standard input to its end, for one picture; fails when it is
// empty, unreadable or larger than kMaxStandardInputBytes.
bool readStandardInput(std::vector<uint8_t>& bytes, std::string& error);

// Shrinks by area averaging: every output pixel is the mean of the input
// area it covers, partial pixels weighted by their coverage.
bool shrinkImage(const RgbImage& image, int width, int height, RgbImage& out);

// Enlarges by bilinear interpolation between pixel centres.
bool enlargeImage(const RgbImage& image, int width, int height, RgbImage& out);

// Where red, green and blue sit within one pixel of a caller's rows; a grey
// pixel has all three at byte 0.
struct PixelLayout {
    int bytes; // per pixel
    int red;
    int green;
    int blue;
};

// A caller's rows (the first at pixels, each stride bytes after the one
// before; a negative stride walks upwards) as a packed RGB image.
RgbImage rgbFromRows(const uint8_t* pixels, int width, int height, std::ptrdiff_t stride, PixelLayout layout);

// The frame a camera would deliver for the image: bottom row first, each
// pixel blue, green, red.
std::vector<uint8_t> bottomUpBgrFrame(const RgbImage& image);

// The PNG encoding of the image.
bool encodePng(const RgbImage& image, std::vector<uint8_t>& bytes);

// Writes the image as a PNG to path, as writeOutputFile does: only an
// absent path or a regular file is replaced, keeping its permissions, and a
// failed write leaves whatever path held before.
bool writePngFile(const std::string& path, const RgbImage& image, std::string& error);

} // namespace facescan::io

/*
 * Encodes RGB pictures in memory as PNG, JPEG or binary PNM and builds small Exif blocks, so that
 * a test knows the picture behind the bytes it feeds to a reader. PNG goes through libpng: pngFile
 * owns the buffers, writePng fills them and makes the calls, and a failure comes back as an
 * exception. JPEG goes through libjpeg with its standard error handler, while PNM and Exif bytes
 * are put together by hand. Pictures hold three bytes a pixel, row after row without padding.
 */
#include "tests/image_fixtures.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include <jpeglib.h>
#include <png.h>

namespace facescan::test {

namespace {

void appendPngBytes(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

struct PngShape {
    int colourType;
    int depth;
    int channels;
};

// rgb and interlaced share the default, as interlacing changes the order in which pixels are sent
// and not their samples; writePng picks it from the kind.
PngShape shapeOf(PngKind kind) {
    switch (kind) {
    case PngKind::grey: return {PNG_COLOR_TYPE_GRAY, 8, 1};
    case PngKind::greyAlpha: return {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2};
    case PngKind::rgba: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, 4};
    case PngKind::rgb16: return {PNG_COLOR_TYPE_RGB, 16, 3};
    case PngKind::grey16: return {PNG_COLOR_TYPE_GRAY, 16, 1};
    case PngKind::palette: return {PNG_COLOR_TYPE_PALETTE, 8, 1};
    default: return {PNG_COLOR_TYPE_RGB, 8, 3};
    }
}

// One row in the kind's layout; palette indices come from colours.
std::vector<uint8_t> pngRow(const io::RgbImage& image, int y, PngKind kind, std::map<uint32_t, int>& colours) {
    const PngShape shape = shapeOf(kind);
    std::vector<uint8_t> row;
    for (int x = 0; x < image.width; ++x) {
        const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 3];
        if (kind == PngKind::palette) {
            // Packs the colour as paletteOf does; the two formulas must agree or pixels miss their
            // entries. 1, 2, 3 gives 0x010203.
            const uint32_t key = uint32_t(p[0]) << 16 | p[1] << 8 | p[2];
            auto found = colours.find(key);
            row.push_back(found == colours.end() ? 0 : uint8_t(found->second));
            continue;
        }
        const int colourSamples = shape.colourType & PNG_COLOR_MASK_COLOR ? 3 : 1;
        for (int c = 0; c < colourSamples; ++c) {
            row.push_back(p[c]);
            // PNG stores the high byte first. The xor moves the low byte at most 90 away from
            // p[c], under half of 257, so the nearest 8-bit value is still p[c]: 200 gives 0xc892,
            // or 51346, and 51346 / 257 is 199.8.
            if (shape.depth == 16) row.push_back(uint8_t(p[c] ^ 0x5a)); // low byte: rounds away
        }
        // Alpha varies from pixel to pixel, so a reader that blended it in would change the
        // colours. One byte is enough, since both alpha kinds are 8 bits deep.
        if (shape.colourType & PNG_COLOR_MASK_ALPHA) row.push_back(uint8_t(x * 37 + y));
    }
    return row;
}

std::vector<png_color> paletteOf(const io::RgbImage& image, std::map<uint32_t, int>& colours) {
    std::vector<png_color> palette;
    for (size_t i = 0; i < image.pixels.size() && palette.size() < 256; i += 3) {
        const uint32_t key = uint32_t(image.pixels[i]) << 16 | image.pixels[i + 1] << 8 | image.pixels[i + 2];
        // emplace adds a colour only once, so entries are numbered by first appearance: red, blue,
        // red gives red 0 and blue 1.
        if (colours.emplace(key, int(palette.size())).second)
            palette.push_back({image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]});
    }
    return palette;
}

// The containers belong to pngFile because a libpng error leaves by longjmp, which runs no
// destructors: a vector local to this function could leak.
bool writePng(png_structp png, png_infop info, const io::RgbImage& image, PngKind kind,
              const std::vector<uint8_t>& exif, std::vector<std::vector<uint8_t>>& rows,
              std::vector<png_bytep>& pointers, std::vector<png_color>& palette, std::map<uint32_t, int>& colours,
              std::vector<uint8_t>& out) {
    // A libpng error in the calls below returns here with a nonzero value, so this must come
    // before them.
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    const PngShape shape = shapeOf(kind);
    png_set_write_fn(png, &out, appendPngBytes, nullptr);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), shape.depth, shape.colourType,
                 kind == PngKind::interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (kind == PngKind::palette) {
        palette = paletteOf(image, colours);
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    }
    if (!exif.empty()) png_set_eXIf_1(png, info, png_uint_32(exif.size()), const_cast<png_bytep>(exif.data()));
    for (int y = 0; y < image.height; ++y) rows.push_back(pngRow(image, y, kind, colours));
    for (std::vector<uint8_t>& row : rows) pointers.push_back(row.data());
    png_set_rows(png, info, pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

} // namespace

io::RgbImage patternImage(int width, int height) {
    io::RgbImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &image.pixels[(size_t(y) * width + x) * 3];
            // max keeps a picture one pixel wide from dividing by zero; with width 23, x = 11
            // gives 11 * 255 / 22 = 127.
            p[0] = uint8_t(x * 255 / std::max(1, width - 1));
            p[1] = uint8_t(y * 255 / std::max(1, height - 1));
            p[2] = uint8_t((x * 7 + y * 13) * 5);
        }
    return image;
}

std::vector<uint8_t> pngFile(const io::RgbImage& image, PngKind kind, const std::vector<uint8_t>& exif) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    std::vector<std::vector<uint8_t>> rows;
    std::vector<png_bytep> pointers;
    std::vector<png_color> palette;
    std::map<uint32_t, int> colours;
    std::vector<uint8_t> out;
    const bool written = info != nullptr && writePng(png, info, image, kind, exif, rows, pointers, palette, colours, out);
    // Runs on success and failure alike, before the throw; libpng accepts null structs here.
    png_destroy_write_struct(&png, &info);
    if (!written) throw std::runtime_error("cannot write the PNG fixture");
    return out;
}

std::vector<uint8_t> jpegFile(const io::RgbImage& image, JpegKind kind, int quality, const std::vector<uint8_t>& exif) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors); // the fixtures are valid: an error ends the test program
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the memory itself and leaves it to the caller to free.
    jpeg_mem_dest(&info, &buffer, &size);
    const bool grey = kind == JpegKind::grey;
    info.image_width = JDIMENSION(image.width);
    info.image_height = JDIMENSION(image.height);
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Reads in_color_space and resets the quality and scan settings, so it must come after the one
    // and before the others.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (kind == JpegKind::progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // Markers go in after jpeg_start_compress and before the first scanline.
    if (!exif.empty()) jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
    std::vector<uint8_t> row(size_t(image.width) * 3);
    while (info.next_scanline < info.image_height) {
        const uint8_t* from = &image.pixels[size_t(info.next_scanline) * image.width * 3];
        for (int x = 0; x < image.width; ++x) {
            if (grey) row[size_t(x)] = from[3 * x];
            else for (int c = 0; c < 3; ++c) row[3 * size_t(x) + c] = from[3 * x + c];
        }
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    // buffer and size are final only after jpeg_finish_compress, and destroying the compressor
    // does not free the buffer.
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

std::vector<uint8_t> pnmFile(const io::RgbImage& image, bool grey, int maxval) {
    const std::string header = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(image.width) + " " +
                               std::to_string(image.height) + "\n" + std::to_string(maxval) + "\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    for (size_t i = 0; i < image.pixels.size(); i += 3) {
        for (size_t c = 0; c < (grey ? 1u : 3u); ++c) {
            // Adding 127 rounds to the nearest level: 100 with maxval 7 is 827 / 255 = 3, where
            // plain division would give 2.
            const unsigned v = (unsigned(image.pixels[i + c]) * unsigned(maxval) + 127) / 255;
            if (maxval > 255) bytes.push_back(uint8_t(v >> 8));
            bytes.push_back(uint8_t(v));
        }
    }
    return bytes;
}

std::vector<uint8_t> exifOrientationBlock(int orientation, bool bigEndian, bool withHeader) {
    std::vector<uint8_t> out;
    if (withHeader)
        for (char c : std::string("Exif", 4)) out.push_back(uint8_t(c));
    // Offsets in the block count from the TIFF header, so these six bytes do not change the 8
    // below.
    if (withHeader) out.resize(out.size() + 2, 0);
    auto put16 = [&](unsigned v) {
        out.push_back(uint8_t(bigEndian ? v >> 8 : v));
        out.push_back(uint8_t(bigEndian ? v : v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(bigEndian ? v >> 16 : v & 0xffff);
        put16(bigEndian ? v & 0xffff : v >> 16);
    };
    put16(bigEndian ? 0x4d4d : 0x4949); // "MM" or "II"
    put16(42);
    put32(8);      // the first directory right after the header
    put16(1);      // one entry
    put16(0x0112); // Orientation
    put16(3);      // SHORT
    put32(1);      // one value, held in the entry itself
    // A SHORT fills the first two bytes of the four-byte value field in either byte order; the
    // zero after it pads the rest.
    put16(unsigned(orientation));
    put16(0);
    put32(0); // no further directory
    return out;
}

} // namespace facescan::test

// PNG through libpng, which checks every chunk's CRC and the zlib stream.
// Its transforms deliver 8-bit RGB rows directly: a 16-bit picture is
// scaled row by row and never held at full depth, alpha is dropped, grey
// and palette pictures are expanded.
#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>

#include "io/image_decoders.h"

namespace facescan::io::detail {

namespace {

// libpng reports through callbacks; an error jumps back to the setjmp in
// readPng, past libpng's own frames only.
struct PngContext {
    std::string error;
    std::jmp_buf jump;
};

[[noreturn]] void pngError(png_structp png, png_const_charp message) {
    auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
    context->error = message != nullptr ? message : "unknown error";
    std::longjmp(context->jump, 1);
}

// Warnings concern ancillary chunks, which are not used here; they are
// not worth a line on the error stream.
void pngWarning(png_structp, png_const_charp) {}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

void requestRgb8(png_structp png, png_infop info) {
    const int colourType = png_get_color_type(png, info);
    if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
    if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (colourType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
}

int pngOrientation(png_structp png, png_infop info) {
    png_uint_32 size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &size, &exif) == 0 || exif == nullptr) return 1;
    return exifOrientation(exif, size);
}

// Everything between setjmp and the end uses only the context, the
// reader and the output, all owned by the caller, so the jump skips no
// destructor.
bool readPng(std::FILE* file, bool headerOnly, PngReader& reader, PngContext& context, std::vector<png_bytep>& rows,
             StoredImage& out) {
    if (setjmp(context.jump) != 0) return false;
    png_init_io(reader.png, file);
    png_read_info(reader.png, reader.info);
    const png_uint_32 width = png_get_image_width(reader.png, reader.info);
    const png_uint_32 height = png_get_image_height(reader.png, reader.info);
    if (!decodableSize(width, height, context.error)) {
        out.sizeRefused = true;
        return false;
    }
    out.image.width = int(width);
    out.image.height = int(height);
    out.orientation = pngOrientation(reader.png, reader.info);
    if (headerOnly) return true;
    requestRgb8(reader.png, reader.info);
    if (png_get_rowbytes(reader.png, reader.info) != size_t(width) * 3) {
        context.error = "unexpected row layout after conversion to RGB";
        return false;
    }
    out.image.pixels.resize(size_t(width) * size_t(height) * 3);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.image.pixels.data() + size_t(y) * width * 3;
    png_read_image(reader.png, rows.data());
    // The end chunk's CRC too: a file cut after its pixels is still cut.
    png_read_end(reader.png, nullptr);
    return true;
}

} // namespace

bool decodePng(std::FILE* file, bool headerOnly, StoredImage& out, std::string& error) {
    PngContext context;
    PngReader reader;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, pngError, pngWarning);
    if (reader.png != nullptr) reader.info = png_create_info_struct(reader.png);
    if (reader.png == nullptr || reader.info == nullptr) {
        error = "out of memory for the PNG decoder";
        return false;
    }
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // A mutated file would almost always stop at its first checksum, and
    // the decoding behind it would never be searched.
    png_set_crc_action(reader.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(reader.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#else
    // Any damaged chunk, critical or not, fails the file.
    png_set_crc_action(reader.png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
#endif
    std::vector<png_bytep> rows;
    if (!readPng(file, headerOnly, reader, context, rows, out)) {
        error = context.error;
        out.image.pixels.clear();
        return false;
    }
    return true;
}

} // namespace facescan::io::detail

// JPEG through libjpeg-turbo.  Its warnings ("Corrupt JPEG data",
// "Premature end of JPEG file") mean pixels it had to make up, so here
// they fail the file like its errors do.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "io/image_decoders.h"

namespace facescan::io::detail {

namespace {

// The error manager comes first so that libjpeg's pointer to it is also
// a pointer to the whole.
struct JpegErrors {
    // Being the first member also lets failJpeg cast info->err back to the whole JpegErrors.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Stands in for libjpeg's error_exit, which must not return. The text is formatted before the jump
// because decodeJpeg reads it from errors.message afterwards.
[[noreturn]] void failJpeg(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    errors->manager.format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void jpegMessage(j_common_ptr info, int level) {
    // Level -1 is a warning and fails the file; levels from 0 up are trace messages and are
    // dropped.
    if (level < 0) failJpeg(info);
}

struct JpegReader {
    jpeg_decompress_struct info {};
    // Set only once jpeg_create_decompress has returned, so a jump out of a failed creation leaves
    // the destructor nothing to destroy.
    bool created = false;
    ~JpegReader() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

int jpegOrientation(const jpeg_decompress_struct& info) {
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        // APP1 also carries other data such as XMP, hence the signature test; the length is
        // checked first so that memcmp stays inside the marker. The first Exif block decides.
        if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0)
            return exifOrientation(marker->data, marker->data_length);
    }
    return 1;
}

// Four-channel pictures come as CMYK; Adobe's files store it inverted.
void cmykToRgb(const uint8_t* cmyk, uint8_t* rgb, JDIMENSION width, bool inverted) {
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        // From here k and ink hold the light left over, 255 meaning no ink. Plain CMYK with C = 55
        // and K = 155 gives 200 and 100, so red is (20000 + 127) / 255 = 78.
        const int k = inverted ? cmyk[3] : 255 - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const int ink = inverted ? cmyk[c] : 255 - cmyk[c];
            rgb[c] = uint8_t((ink * k + 127) / 255);
        }
    }
}

void chooseOutput(jpeg_decompress_struct& info) {
    // libjpeg turns YCCK into CMYK but neither into RGB, so cmykToRgb does the last step.
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
}

void readScanlines(jpeg_decompress_struct& info, std::vector<uint8_t>& row, StoredImage& out) {
    const bool cmyk = info.out_color_space == JCS_CMYK;
    const size_t rowBytes = size_t(info.output_width) * 3;
    if (cmyk) row.resize(size_t(info.output_width) * 4);
    while (info.output_scanline < info.output_height) {
        // Taken before the read, since jpeg_read_scanlines advances output_scanline.
        uint8_t* target = out.image.pixels.data() + size_t(info.output_scanline) * rowBytes;
        JSAMPROW line = cmyk ? row.data() : target;
        if (jpeg_read_scanlines(&info, &line, 1) != 1) ERREXIT(&info, JERR_INPUT_EMPTY);
        if (cmyk) cmykToRgb(row.data(), target, info.output_width, info.saw_Adobe_marker);
    }
}

// Only the caller's objects are touched after setjmp, so the jump skips
// no destructor.
bool readJpeg(std::FILE* file, bool headerOnly, JpegReader& reader, JpegErrors& errors, std::vector<uint8_t>& row,
              StoredImage& out, std::string& sizeError) {
    jpeg_decompress_struct& info = reader.info;
    if (setjmp(errors.jump) != 0) return false;
    jpeg_create_decompress(&info);
    reader.created = true;
    // Must precede jpeg_read_header, which otherwise discards the APP1 markers jpegOrientation
    // looks for.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // Checked before the casts to int and before any pixel memory is taken.
    if (!decodableSize(info.image_width, info.image_height, sizeError)) {
        out.sizeRefused = true;
        return false;
    }
    out.image.width = int(info.image_width);
    out.image.height = int(info.image_height);
    out.orientation = jpegOrientation(info);
    if (headerOnly) return true;
    chooseOutput(info);
    jpeg_start_decompress(&info);
    // The scanlines are written by the output size, while out.image carries the header's, so the
    // two must agree.
    if (info.output_width != info.image_width || info.output_height != info.image_height) {
        std::snprintf(errors.message, sizeof errors.message, "the decoder changed the picture's size");
        return false;
    }
    out.image.pixels.resize(size_t(info.output_width) * size_t(info.output_height) * 3);
    readScanlines(info, row, out);
    // Reads on to the end marker, so a file cut after its last row still raises a warning and
    // fails.
    jpeg_finish_decompress(&info);
    return true;
}

} // namespace

bool decodeJpeg(std::FILE* file, bool headerOnly, StoredImage& out, std::string& error) {
    JpegErrors errors{};
    JpegReader reader;
    // Fills in the default handlers, so the two replacements have to follow it; err itself must be
    // set before jpeg_create_decompress can report anything.
    reader.info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = failJpeg;
    errors.manager.emit_message = jpegMessage;
    std::vector<uint8_t> row;
    std::string sizeError;
    if (!readJpeg(file, headerOnly, reader, errors, row, out, sizeError)) {
        // A size refusal is our own reason and goes out without the libjpeg prefix.
        error = !sizeError.empty() ? sizeError : std::string("libjpeg: ") + errors.message;
        out.image.pixels.clear();
        return false;
    }
    return true;
}

} // namespace facescan::io::detail

// Binary PGM (P5) and PPM (P6).  The header is read strictly: decimal
// digits only, every number range-checked before use, comments anywhere
// a separator may be, and exactly one whitespace byte between the maxval
// and the pixels, which may themselves begin with a whitespace value.
#include <cstring>
#include <vector>

#include "io/image_decoders.h"

namespace facescan::io::detail {

namespace {

bool isPnmSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Skips separators and comments; returns the first byte after them.
int skipSeparators(std::FILE* file) {
    int c = std::getc(file);
    while (isPnmSpace(c) || c == '#') {
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') c = std::getc(file);
        }
        c = std::getc(file);
    }
    return c;
}

// Reads one header number and the byte after it.  Values beyond limit are
// refused as they are read, so no digit string can overflow.
bool readNumber(std::FILE* file, const char* name, uint64_t limit, uint64_t& value, int& after, std::string& error) {
    int c = skipSeparators(file);
    if (!isDigit(c)) {
        error = std::string("the ") + name +
                (c == EOF ? " is missing (the file ends)" : " is not a decimal number");
        return false;
    }
    value = 0;
    for (; isDigit(c); c = std::getc(file)) {
        value = value * 10 + uint64_t(c - '0');
        if (value > limit) {
            error = std::string("the ") + name + " is larger than " + std::to_string(limit);
            return false;
        }
    }
    after = c;
    // A comment may follow at once; the next separator skip reads it.
    if (c == '#') std::ungetc(c, file);
    if (!isPnmSpace(c) && c != '#') {
        error = std::string("the ") + name + " is not followed by whitespace";
        return false;
    }
    return true;
}

struct PnmHeader {
    int channels = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t maxval = 0;
};

bool readHeader(std::FILE* file, PnmHeader& header, bool& sizeRefused, std::string& error) {
    const int p = std::getc(file);
    const int kind = std::getc(file);
    if (p != 'P' || (kind != '5' && kind != '6')) {
        error = "not a binary PGM or PPM";
        return false;
    }
    header.channels = kind == '5' ? 1 : 3;
    // Any size up to the limit of a decoded picture in one direction; the
    // product is checked after.
    const uint64_t sideLimit = uint64_t(kMaxDecodedPixels);
    int after = 0;
    if (!readNumber(file, "width", sideLimit, header.width, after, error) ||
        !readNumber(file, "height", sideLimit, header.height, after, error))
        return false;
    if (header.width == 0 || header.height == 0) {
        error = "the header gives " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                " pixels";
        return false;
    }
    if (!decodableSize(int64_t(header.width), int64_t(header.height), error)) {
        sizeRefused = true;
        return false;
    }
    if (!readNumber(file, "maxval", 65535, header.maxval, after, error)) return false;
    if (header.maxval == 0) {
        error = "the maxval is 0, not 1 to 65535";
        return false;
    }
    if (!isPnmSpace(after)) {
        error = "the maxval is not followed by one whitespace byte";
        return false;
    }
    return true;
}

// Each sample scaled from 0..maxval to 0..255, rounded to nearest; 16-bit
// samples are big-endian.
bool scaleRow(const uint8_t* samples, size_t count, bool wide, unsigned maxval, uint8_t* out, std::string& error) {
    if (!wide && maxval == 255) {
        std::memcpy(out, samples, count); // every byte is a valid sample as it stands
        return true;
    }
    for (size_t i = 0; i < count; ++i) {
        const unsigned v = wide ? unsigned(samples[2 * i]) << 8 | samples[2 * i + 1] : samples[i];
        if (v > maxval) {
            error = "a sample of " + std::to_string(v) + " exceeds the header's maxval of " + std::to_string(maxval);
            return false;
        }
        out[i] = maxval == 255 ? uint8_t(v) : uint8_t((v * 255 + maxval / 2) / maxval);
    }
    return true;
}

void expandGrey(uint8_t* row, size_t width) {
    for (size_t x = width; x-- > 0;) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = row[x];
}

bool readPixels(std::FILE* file, const PnmHeader& header, RgbImage& image, std::string& error) {
    const bool wide = header.maxval > 255;
    const size_t samplesPerRow = size_t(header.width) * size_t(header.channels);
    const size_t rowBytes = samplesPerRow * (wide ? 2 : 1);
    const uint64_t declared = uint64_t(rowBytes) * header.height;
    std::vector<uint8_t> raw(rowBytes);
    image.pixels.resize(size_t(header.width) * size_t(header.height) * 3);
    for (uint64_t y = 0; y < header.height; ++y) {
        const size_t got = std::fread(raw.data(), 1, rowBytes, file);
        if (got != rowBytes) {
            if (std::ferror(file)) {
                error = "read error in the pixel data";
                return false;
            }
            const uint64_t missing = declared - (y * rowBytes + got);
            error = "the pixel data is " + std::to_string(missing) + " bytes short of the " + std::to_string(declared) +
                    " the header declares";
            return false;
        }
        uint8_t* out = image.pixels.data() + size_t(y) * size_t(header.width) * 3;
        if (!scaleRow(raw.data(), samplesPerRow, wide, unsigned(header.maxval), out, error)) return false;
        if (header.channels == 1) expandGrey(out, size_t(header.width));
    }
    return true;
}

} // namespace

bool decodePnm(std::FILE* file, bool headerOnly, StoredImage& out, std::string& error) {
    PnmHeader header;
    if (!readHeader(file, header, out.sizeRefused, error)) return false;
    out.image.width = int(header.width);
    out.image.height = int(header.height);
    out.orientation = 1;
    if (headerOnly) return true;
    if (!readPixels(file, header, out.image, error)) {
        out.image.pixels.clear();
        return false;
    }
    return true;
}

} // namespace facescan::io::detail

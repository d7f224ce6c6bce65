/*
 * Turns PNG, JPEG and binary PNM input, from a path or from memory, into upright packed RGB, and
 * resizes, repacks or encodes such pictures. Both sources become a stdio stream, so one path
 * serves them: the first bytes choose the decoder, the stream is rewound, and the Exif orientation
 * is applied last. Probing takes the same path but stops at the header. Failures come back as
 * false or a null handle with the reason in the caller's error string.
 */
#include "io/image_io.h"

#include "io/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include "io/image_decoders.h"

namespace facescan::io {

namespace detail {

// Each side is checked against the limit before the two are multiplied. With a limit of 2^26 the
// product is then at most 2^52, so a header claiming enormous sides cannot overflow the 64-bit
// multiplication and slip through as a small number.
bool decodableSize(int64_t width, int64_t height, std::string& error) {
    if (width > 0 && height > 0 && width <= kMaxDecodedPixels && height <= kMaxDecodedPixels &&
        width * height <= kMaxDecodedPixels)
        return true;
    error = "the picture claims " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels, more than the " + std::to_string(kMaxDecodedPixels) + " that are decoded at most";
    return false;
}

} // namespace detail

namespace {

using detail::StoredImage;

// Closing the stream also closes the descriptor or memory buffer handle beneath it. unique_ptr
// skips the call for a null pointer, so a handle from a failed open needs no special care.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Must be called straight after the failing call, since any later library or system call may
// change errno.
std::string systemError() { return std::strerror(errno); }

enum class Format { png, jpeg, pnm, other };

// Only these formats are decoded; everything else is left to the caller
// (the video reader, say).
Format formatOf(const unsigned char* head, size_t length) {
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Each test checks length before it looks at the bytes, so a file shorter than a signature
    // falls through to other.
    if (length >= 8 && std::memcmp(head, png, 8) == 0) return Format::png;
    if (length >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return Format::jpeg;
    // The byte after the magic number must be a separator or the start of a comment: "P6\n" is
    // accepted, while "P65" is not. The text variants such as P3 are not matched.
    const bool pnmWhitespace = length >= 3 && (head[2] == ' ' || head[2] == '\t' || head[2] == '\n' ||
                                               head[2] == '\r' || head[2] == '#');
    if (pnmWhitespace && head[0] == 'P' && (head[1] == '5' || head[1] == '6')) return Format::pnm;
    return Format::other;
}

// Decodes a stream positioned at its start, the header only or the whole
// picture, and says which part failed.
bool decodeStream(std::FILE* file, bool headerOnly, StoredImage& stored, std::string& error, bool* otherFormat) {
    unsigned char head[8] = {};
    // A short read is not an error here: a 5-byte file gives length 5 and is judged on those
    // bytes. Only ferror tells a real read failure from an early end.
    const size_t length = std::fread(head, 1, sizeof head, file);
    if (std::ferror(file)) {
        error = systemError();
        return false;
    }
    const Format format = formatOf(head, length);
    if (format == Format::other) {
        if (otherFormat != nullptr) *otherFormat = true;
        error = "not a PNG, JPEG or binary PGM/PPM image";
        return false;
    }
    // The signature check has consumed up to 8 bytes, and the decoders expect to begin at the
    // first one.
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        error = systemError();
        return false;
    }
    std::string reason;
    const bool decoded = format == Format::png    ? detail::decodePng(file, headerOnly, stored, reason)
                         : format == Format::jpeg ? detail::decodeJpeg(file, headerOnly, stored, reason)
                                                  : detail::decodePnm(file, headerOnly, stored, reason);
    if (decoded) return true;
    // The order matters. A refused size is a complete reason by itself; otherwise a width still at
    // 0 means the header was not accepted, and a width already set means the failure came later,
    // in the pixels.
    if (stored.sizeRefused) error = reason;
    else if (stored.image.width == 0) error = "damaged image header (" + reason + ")";
    else error = "cannot decode: damaged or truncated file (" + reason + ")";
    return false;
}

// Expects a mode already known not to be a regular file. Symbolic links need no case, because open
// follows them and fstat describes the target.
const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "not a regular file but a pipe";
    if (S_ISCHR(mode)) return "not a regular file but a character device";
    if (S_ISBLK(mode)) return "not a regular file but a block device";
    if (S_ISSOCK(mode)) return "not a regular file but a socket";
    return "not a regular file";
}

// Opens a regular, non-empty file.  The open itself never waits: a pipe
// or a device would otherwise block until a writer or the hardware
// answers, so the file is opened non-blocking and refused once fstat
// shows what it is.
FileHandle openRegularFile(const std::string& path, std::string& error) {
    // The string doubles as the failure flag after the fstat checks, so text left by an earlier
    // call would make a good file look refused.
    error.clear();
    // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = systemError();
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) error = systemError();
    else if (!S_ISREG(status.st_mode)) error = fileKind(status.st_mode);
    else if (status.st_size == 0) error = "the file is empty";
    if (!error.empty()) {
        ::close(fd);
        return nullptr;
    }
    // The file is now known to be regular, so normal blocking reads are restored before stdio
    // takes over. Once fdopen succeeds the stream owns the descriptor; until then it must be
    // closed by hand.
    const int flags = ::fcntl(fd, F_GETFL);
    std::FILE* file = flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : ::fdopen(fd, "rb");
    if (file == nullptr) {
        // Read before close, which could overwrite errno.
        error = systemError();
        ::close(fd);
    }
    return FileHandle(file);
}

// The bytes as a stream, so that memory goes through the same decoders as
// a file does.
FileHandle openBytes(const std::vector<uint8_t>& bytes, std::string& error) {
    if (bytes.empty()) {
        error = "the input is empty";
        return nullptr;
    }
    // The stream reads the vector's own storage, so the vector must outlive the handle and stay
    // unchanged. The cast only satisfies the signature; mode "rb" does not write.
    std::FILE* file = ::fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
    if (file == nullptr) error = systemError();
    return FileHandle(file);
}

bool probeStream(std::FILE* file, ImageSize& size, std::string& error, bool* otherFormat) {
    StoredImage stored;
    if (!decodeStream(file, true, stored, error, otherFormat)) return false;
    // The size is given as the picture will be shown: 4000 x 3000 stored with orientation 6 is
    // reported as 3000 x 4000, matching what a full read returns.
    size = detail::uprightSize(stored.image.width, stored.image.height, stored.orientation);
    return true;
}

bool readStream(std::FILE* file, RgbImage& image, std::string& error) {
    StoredImage stored;
    if (!decodeStream(file, false, stored, error, nullptr)) return false;
    detail::applyOrientation(stored.image, stored.orientation);
    // The caller's image is replaced only after decoding succeeds, so a failure leaves it
    // untouched.
    image = std::move(stored.image);
    return true;
}

// The input and out must be different objects, since out is resized and zeroed before the input is
// read. The two zero strides passed on mean rows without padding.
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

// Callback for the PNG writer, with the target vector as context. It appends, so the output may
// arrive in one piece or several.
void appendBytes(void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), begin, begin + size);
}

} // namespace

bool probeImage(const std::string& path, ImageSize& size, std::string& error, bool* otherFormat) {
    // Cleared first, so that true means just one thing: the data was read and its signature is
    // unknown. A file that cannot be opened leaves it false.
    if (otherFormat != nullptr) *otherFormat = false;
    FileHandle file = openRegularFile(path, error);
    return file && probeStream(file.get(), size, error, otherFormat);
}

bool readImage(const std::string& path, RgbImage& image, std::string& error) {
    FileHandle file = openRegularFile(path, error);
    return file && readStream(file.get(), image, error);
}

bool probeImageData(const std::vector<uint8_t>& bytes, ImageSize& size, std::string& error, bool* otherFormat) {
    if (otherFormat != nullptr) *otherFormat = false;
    FileHandle file = openBytes(bytes, error);
    return file && probeStream(file.get(), size, error, otherFormat);
}

bool decodeImageData(const std::vector<uint8_t>& bytes, RgbImage& image, std::string& error) {
    FileHandle file = openBytes(bytes, error);
    return file && readStream(file.get(), image, error);
}

bool readStandardInput(std::vector<uint8_t>& bytes, std::string& error) {
    bytes.clear();
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        // Standard input may have been handed over in non-blocking mode. Waiting in poll without a
        // timeout avoids a busy loop until data or the end of input arrives.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait{STDIN_FILENO, POLLIN, 0};
            ::poll(&wait, 1, -1);
            continue;
        }
        if (n < 0) {
            error = systemError();
            return false;
        }
        if (n == 0) break;
        // Checked before appending, so the vector does not grow past the limit even when the input
        // is endless.
        if (int64_t(bytes.size()) + n > kMaxStandardInputBytes) {
            error = "more than " + std::to_string(kMaxStandardInputBytes >> 20) +
                    " MiB, more than any picture that is decoded needs";
            return false;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    if (bytes.empty()) {
        error = "the input is empty";
        return false;
    }
    return true;
}

// The box filter averages the source pixels each target pixel covers; halving both sides makes
// each result the mean of a 2 x 2 block.
bool shrinkImage(const RgbImage& image, int width, int height, RgbImage& out) {
    return resize(image, width, height, STBIR_FILTER_BOX, out);
}

// The triangle filter interpolates linearly between neighbouring pixels, where a box would repeat
// them as visible blocks.
bool enlargeImage(const RgbImage& image, int width, int height, RgbImage& out) {
    return resize(image, width, height, STBIR_FILTER_TRIANGLE, out);
}

// Neither side may be negative, as the size_t casts would turn it into a huge allocation. A layout
// whose three offsets are equal copies one byte to all channels, which is how grey becomes RGB.
RgbImage rgbFromRows(const uint8_t* pixels, int width, int height, std::ptrdiff_t stride, PixelLayout layout) {
    RgbImage image{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 3)};
    for (int y = 0; y < height; ++y) {
        // Signed arithmetic lets a negative stride walk upwards: with stride -1920, row 2 starts
        // 3840 bytes before pixels.
        const uint8_t* from = pixels + std::ptrdiff_t(y) * stride;
        uint8_t* to = image.pixels.data() + size_t(y) * size_t(width) * 3;
        for (int x = 0; x < width; ++x, from += layout.bytes, to += 3) {
            to[0] = from[layout.red];
            to[1] = from[layout.green];
            to[2] = from[layout.blue];
        }
    }
    return image;
}

std::vector<uint8_t> bottomUpBgrFrame(const RgbImage& image) {
    std::vector<uint8_t> frame(image.pixels.size());
    const size_t rowBytes = size_t(image.width) * 3;
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* from = image.pixels.data() + size_t(y) * rowBytes;
        // For a picture 4 wide and 3 high a row has 12 bytes, so row 0 goes to offset 24 and row 2
        // to offset 0. Rows are not padded.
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
    // Encoding finishes in memory before the path is touched, so an encoding failure leaves an
    // existing file as it was.
    if (!encodePng(image, bytes)) {
        error = "cannot encode the PNG";
        return false;
    }
    return writeOutputFile(path, bytes, error);
}

} // namespace facescan::io

#include "model/mat_file.h"

#include "model/diagnostics.h"

#include <algorithm>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace facescan {

namespace {

void diagnostic(const char* text) {
    reportDiagnostic(DiagnosticKind::damage, "%s", text);
}

void notFound(const char* name) {
    reportDiagnostic(DiagnosticKind::damage, "Did not find the variable \"%s\" inside the datafile.", name);
}

int32_t readLittleEndian32(const unsigned char* bytes) {
    const uint32_t value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                           uint32_t(bytes[3]) << 24;
    return static_cast<int32_t>(value);
}

bool readHeader(std::FILE* stream, MatHeader& header) {
    unsigned char bytes[20];
    if (std::fread(bytes, 1, sizeof bytes, stream) != sizeof bytes) return false;
    header.type = readLittleEndian32(bytes);
    header.mrows = readLittleEndian32(bytes + 4);
    header.ncols = readLittleEndian32(bytes + 8);
    header.imagf = readLittleEndian32(bytes + 12);
    header.namlen = readLittleEndian32(bytes + 16);
    return true;
}

// A stored name matches when its bytes up to the first zero (all of them if
// there is none) equal the sought name.
bool nameMatches(const std::string& stored, const char* sought) {
    const size_t zero = stored.find('\0');
    const size_t length = zero == std::string::npos ? stored.size() : zero;
    return length == std::strlen(sought) && std::memcmp(stored.data(), sought, length) == 0;
}

// A FIFO or a device would block the open or never end; opening without
// waiting and then looking at what was opened refuses them before a byte
// is read.
std::FILE* openRegularFile(const char* fileName) {
#ifdef _WIN32
    return std::fopen(fileName, "rb");
#else
    const int fd = ::open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, "rb");
    if (stream == nullptr) ::close(fd);
    return stream;
#endif
}

bool seekTo(std::FILE* stream, int64_t offset) {
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

} // namespace

int64_t skippedDataSize(const MatHeader& header) {
    // The product can need 66 bits; one too large to lie in any file only
    // has to skip past its end, so it is capped rather than wrapped.
    const double exact = double(matElementSize(header.type)) * header.ncols * header.mrows *
                         (header.imagf != 0 ? 2 : 1);
    constexpr double kCap = 4611686018427387904.0; // 2^62
    if (exact >= kCap) return int64_t(1) << 62;
    if (exact <= -kCap) return -(int64_t(1) << 62);
    return static_cast<int64_t>(exact);
}

int matElementSize(int32_t type) {
    static const int sizes[10] = {8, 4, 4, 2, 2, 1, 0, 0, 0, 0};
    const int precision = (type % 100) / 10;
    return precision >= 0 && precision < 10 ? sizes[precision] : 0;
}

MatFile::MatFile(const char* fileName) : stream_(openRegularFile(fileName)), fileSize_(0) {
    if (stream_ == nullptr) {
        reportDiagnostic(DiagnosticKind::damage, "Could not open the file %s", fileName);
        return;
    }
    if (fseeko(stream_, 0, SEEK_END) == 0) fileSize_ = ftello(stream_);
}

MatFile::~MatFile() {
    if (stream_ != nullptr) std::fclose(stream_);
}

Matrix MatFile::findVariable(const char* name) {
    if (stream_ == nullptr) return Matrix();
    int64_t start = 0;
    while (seekTo(stream_, start)) {
        MatHeader header;
        if (!readHeader(stream_, header)) break;
        if (header.namlen <= 0 || header.type < 0 || header.type > 2000) {
            diagnostic("Invalid file format, make sure you used the -v4 in matlab.");
            break;
        }
        // A name longer than what is left of the file is cut off: not found.
        if (header.namlen > fileSize_ - (start + 20)) break;
        std::string stored(static_cast<size_t>(header.namlen), '\0');
        if (std::fread(stored.data(), 1, stored.size(), stream_) != stored.size()) break;
        if (nameMatches(stored, name)) return readElements(header, name);

        const int64_t dataSize = skippedDataSize(header);
        if (dataSize < 0) {
            diagnostic("Invalid file format, make sure you used the -v4 in matlab.");
            break;
        }
        if (dataSize == 0) {
            diagnostic("Unexpected variable type in the file.");
            break;
        }
        start += 20 + int64_t(header.namlen) + dataSize;
        if (start >= fileSize_) break;
    }
    notFound(name);
    return Matrix();
}

Matrix MatFile::readElements(const MatHeader& header, const char* name) {
    Matrix matrix(header.mrows, header.ncols);
    if (header.type != 0) {
        diagnostic("Haven't taken care of this case (go to Varnel).");
        return matrix;
    }
    const size_t count = static_cast<size_t>(matrix.count());
    if (count == 0) return matrix;
    const size_t got = std::fread(matrix.data(), sizeof(double), count, stream_);
    if (got < count) {
        // A partly read element holds the bytes that were there; it is as
        // missing as the unread ones, which keep their 0.0.
        std::fill(matrix.data() + got, matrix.data() + count, 0.0);
        reportDiagnostic(DiagnosticKind::damage, "Unexpected end of file while reading the variable \"%s\".", name);
    }
    return matrix;
}

} // namespace facescan

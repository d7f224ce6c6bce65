// Reader of MATLAB level-4 MAT files: finds a named variable and returns it
// as a Matrix.  Every problem is one line on the error stream, flushed at
// once; the caller then sees an empty matrix or zero elements, never a code.
#pragma once

#include <cstdint>
#include <cstdio>

#include "model/matrix.h"

namespace facescan {

// The 20-byte header in front of every variable; all fields little-endian.
struct MatHeader {
    int32_t type;   // M*1000 + O*100 + P*10 + T; only 0 (full real doubles) is loaded
    int32_t mrows;
    int32_t ncols;
    int32_t imagf;  // nonzero when an imaginary part follows the real part
    int32_t namlen; // name length including its terminating zero
};

// Bytes per element for the precision digit of a type code (0 for the
// digits the format leaves undefined).
int matElementSize(int32_t type);

// Bytes of data behind a header, real and imaginary parts: negative when a
// dimension is negative, 0 for an undefined precision or an empty variable.
int64_t skippedDataSize(const MatHeader& header);

class MatFile {
public:
    // Opens the file for reading only, without waiting on a FIFO or device:
    // anything but a regular file is not opened.  On failure writes
    // "Could not open the file NAME" and every lookup returns an empty matrix.
    explicit MatFile(const char* fileName);
    ~MatFile();
    MatFile(const MatFile&) = delete;
    MatFile& operator=(const MatFile&) = delete;

    bool isOpen() const { return stream_ != nullptr; }

    // The first variable called name, searched from the start of the file.
    Matrix findVariable(const char* name);

private:
    Matrix readElements(const MatHeader& header, const char* name);

    std::FILE* stream_;
    int64_t fileSize_;
};

} // namespace facescan

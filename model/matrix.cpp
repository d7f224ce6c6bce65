#include "model/matrix.h"

#include "model/diagnostics.h"

#include <cstdio>
#include <cstdlib>

namespace facescan {

namespace {

// Handed out for indices outside a matrix.  Callers may write through the
// reference they get, so it is reset to 0.0 every time it is handed out.
thread_local double fallbackElement = 0.0;

} // namespace

Matrix::Matrix() : storage_(new MatrixStorage{0, 0, 0, 1, nullptr}) {}

Matrix::Matrix(int32_t rows, int32_t cols) : storage_(new MatrixStorage{0, 0, 0, 1, nullptr}) {
    const int64_t r = rows > 0 ? rows : 0;
    const int64_t c = cols > 0 ? cols : 0;
    const int64_t count = r * c;
    if (count == 0) return;
    // calloc leaves the pages of a large, sparsely read matrix untouched and
    // gives the elements a file does not supply the value 0.0.
    double* data = count <= kMaxMatrixElements
                       ? static_cast<double*>(std::calloc(static_cast<size_t>(count), sizeof(double)))
                       : nullptr;
    if (data == nullptr) {
        reportDiagnostic(DiagnosticKind::damage, "Failed to allocate an array of size %dx%d", rows, cols);
        return;
    }
    storage_->rows = static_cast<int32_t>(r);
    storage_->cols = static_cast<int32_t>(c);
    storage_->count = static_cast<int32_t>(count);
    storage_->data = data;
}

Matrix::Matrix(const Matrix& other) : storage_(other.storage_) {
    ++storage_->refCount;
}

Matrix& Matrix::operator=(const Matrix& other) {
    if (storage_ == other.storage_) return *this;
    release();
    storage_ = other.storage_;
    ++storage_->refCount;
    return *this;
}

Matrix::~Matrix() {
    release();
}

void Matrix::release() {
    if (--storage_->refCount == 0) {
        std::free(storage_->data);
        delete storage_;
    }
    storage_ = nullptr;
}

double& Matrix::operator()(int32_t i, int32_t j) {
    const MatrixStorage& s = *storage_;
    if (i >= 0 && i < s.rows && j >= 0 && j < s.cols) {
        return s.data[static_cast<int64_t>(i) + static_cast<int64_t>(j) * s.rows];
    }
    reportDiagnostic(DiagnosticKind::damage, "A(%d,%d) is not valid, needs to lie in [0,%d]x[0,%d].", i, j,
                     s.rows - 1, s.cols - 1);
    fallbackElement = 0.0;
    return fallbackElement;
}

} // namespace facescan

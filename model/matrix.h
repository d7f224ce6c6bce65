// A reference-counted two-dimensional array of doubles, the form in which the
// model file's variables reach the loader.  Copies share one storage; the
// elements are column-major, as the MAT file stores them.
#pragma once

#include <cstdint>

namespace facescan {

struct MatrixStorage {
    int32_t rows;     // never negative
    int32_t cols;     // never negative
    int32_t count;    // rows x cols; when 0, rows and cols are 0 too
    int32_t refCount; // handles sharing this record
    double* data;     // count elements, null when count is 0
};

// Largest element count a matrix may have; larger requests take the
// allocation-failure path.  Fuzzing builds lower it: a few header bytes can
// ask for gigabytes, which costs nothing until touched in a plain build but
// fills the address sanitizer's shadow memory.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr int64_t kMaxMatrixElements = int64_t(1) << 24;
#else
constexpr int64_t kMaxMatrixElements = INT32_MAX;
#endif

class Matrix {
public:
    // The empty 0 x 0 matrix.
    Matrix();
    // A rows x cols matrix with zeroed elements.  Non-positive sizes give
    // 0 x 0; a product above kMaxMatrixElements or an allocation that fails
    // writes "Failed to allocate an array of size RxC" and gives 0 x 0.
    Matrix(int32_t rows, int32_t cols);
    Matrix(const Matrix& other);
    Matrix& operator=(const Matrix& other);
    ~Matrix();

    // Element (i, j).  An index outside the matrix writes the index report to
    // the error stream and returns a shared element that reads 0.0.
    double& operator()(int32_t i, int32_t j);

    int32_t rows() const { return storage_->rows; }
    int32_t cols() const { return storage_->cols; }
    int32_t count() const { return storage_->count; }
    int32_t refCount() const { return storage_->refCount; }
    double* data() { return storage_->data; }
    const double* data() const { return storage_->data; }

private:
    void release();

    MatrixStorage* storage_;
};

} // namespace facescan

// The reference-counted matrix: shared storage, column-major access, the
// index report and the allocation limits.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "model/matrix.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

using test::lines;

// Even an empty matrix counts itself as one handle, while its data pointer is null.
TEST(MatrixTest, DefaultIsEmptyWithOneHandle) {
    Matrix m;
    EXPECT_EQ(m.rows(), 0);
    EXPECT_EQ(m.cols(), 0);
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(m.refCount(), 1);
    EXPECT_EQ(m.data(), nullptr);
}

// Writes through (i, j) and reads through data(), so the two views check each other. Element (i,
// j) of this 2 x 3 matrix must be at i + 2 x j: (1,2) is at 5 and holds 10 + 2 = 12.
TEST(MatrixTest, ElementsAreColumnMajorAndStartAtZero) {
    Matrix m(2, 3);
    ASSERT_EQ(m.count(), 6);
    // Checked before the first write, while the elements still have the values the constructor
    // gave them.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.data()[i], 0.0) << "element " << i;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 2; ++i) m(i, j) = 10 * i + j;
    const double expected[6] = {0, 10, 1, 11, 2, 12}; // (0,0) (1,0) (0,1) (1,1) (0,2) (1,2)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.data()[i], expected[i]) << "linear position " << i;
}

// A requested size and the size that results. A zero or negative dimension gives 0 x 0 silently,
// even for -2 x -2, whose product of 4 looks valid. Too many elements also give 0 x 0, but with a
// message: 46341 x 46341 is 2147488281, just above 2^31 - 1.
struct SizeCase {
    int32_t rows;
    int32_t cols;
    int32_t expectedRows;
    int32_t expectedCols;
    const char* message; // the whole error output
};

class MatrixSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(MatrixSizeTest, SizesAndAllocationFailure) {
    const SizeCase& c = GetParam();
    testing::internal::CaptureStderr();
    Matrix m(c.rows, c.cols);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.rows(), c.expectedRows);
    EXPECT_EQ(m.cols(), c.expectedCols);
    // One factor is widened first so that the multiplication is done in 64 bits.
    EXPECT_EQ(m.count(), int64_t(c.expectedRows) * c.expectedCols);
    // The pointer is null exactly when there are no elements, so a refused allocation looks like
    // an empty matrix.
    EXPECT_EQ(m.data() == nullptr, m.count() == 0);
    EXPECT_EQ(err, c.message);
}

// Counts above 2^31 - 1 are refused before any allocation, whatever their
// 32-bit product would wrap to (65536 x 65536 wraps to 0).
INSTANTIATE_TEST_SUITE_P(
    Sizes, MatrixSizeTest,
    testing::Values(SizeCase{3, 4, 3, 4, ""}, SizeCase{1, 1, 1, 1, ""}, SizeCase{0, 5, 0, 0, ""},
                    SizeCase{5, 0, 0, 0, ""}, SizeCase{-3, 4, 0, 0, ""}, SizeCase{4, -3, 0, 0, ""},
                    SizeCase{-2, -2, 0, 0, ""},
                    SizeCase{65536, 32768, 0, 0, "Failed to allocate an array of size 65536x32768\n"},
                    SizeCase{46341, 46341, 0, 0, "Failed to allocate an array of size 46341x46341\n"},
                    SizeCase{65536, 65536, 0, 0, "Failed to allocate an array of size 65536x65536\n"},
                    SizeCase{INT32_MAX, INT32_MAX, 0, 0, "Failed to allocate an array of size 2147483647x2147483647\n"},
                    SizeCase{2, 1073741824, 0, 0, "Failed to allocate an array of size 2x1073741824\n"}),
    [](const testing::TestParamInfo<SizeCase>& info) {
        // GoogleTest requires unique test names made of letters, digits and underscores, so a text
        // such as "-3x4" goes through caseName first.
        return test::caseName(std::to_string(info.param.rows) + "x" + std::to_string(info.param.cols));
    });

// A matrix size, an index outside it and the complete line expected for that index.
struct IndexCase {
    int32_t rows;
    int32_t cols;
    int32_t i;
    int32_t j;
    const char* report;
};

class MatrixIndexTest : public testing::TestWithParam<IndexCase> {};

TEST_P(MatrixIndexTest, OutsideIndexReportsAndReadsZero) {
    const IndexCase& c = GetParam();
    Matrix m(c.rows, c.cols);
    // Filling with 7 makes a 0 in the result proof that no stored element was read.
    for (int32_t k = 0; k < m.count(); ++k) m.data()[k] = 7.0;
    testing::internal::CaptureStderr();
    const double value = m(c.i, c.j);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
    EXPECT_EQ(value, 0.0);
}

// Each index has to be checked against its own bound. In a 2 x 3 matrix (2,0) is at position 2,
// which is inside the storage and belongs to (0,1), so a check of the position alone would miss
// it. (0,3) is at 6, one past the end, and (1,-1) at -1.
INSTANTIATE_TEST_SUITE_P(
    Indices, MatrixIndexTest,
    testing::Values(IndexCase{0, 0, 0, 0, "A(0,0) is not valid, needs to lie in [0,-1]x[0,-1].\n"},
                    IndexCase{2, 3, 2, 0, "A(2,0) is not valid, needs to lie in [0,1]x[0,2].\n"},
                    IndexCase{2, 3, 0, 3, "A(0,3) is not valid, needs to lie in [0,1]x[0,2].\n"},
                    IndexCase{2, 3, -1, 0, "A(-1,0) is not valid, needs to lie in [0,1]x[0,2].\n"},
                    IndexCase{2, 3, 1, -1, "A(1,-1) is not valid, needs to lie in [0,1]x[0,2].\n"},
                    IndexCase{1, 1, 0, 1, "A(0,1) is not valid, needs to lie in [0,0]x[0,0].\n"}),
    [](const testing::TestParamInfo<IndexCase>& info) {
        const IndexCase& c = info.param;
        // The index is part of the name because four cases share the size 2x3.
        return test::caseName(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " at " + std::to_string(c.i) +
                              " " + std::to_string(c.j));
    });

// An invalid index still yields something that can be assigned to. The 42 written there must not
// show up in the next invalid read.
TEST(MatrixTest, WritingThroughTheFallbackDoesNotStick) {
    Matrix m;
    testing::internal::CaptureStderr();
    m(3, 3) = 42.0;
    const double later = m(0, 0);
    const auto report = lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(later, 0.0);
    // One line for the write and one for the read, so a bad write is not silent.
    EXPECT_EQ(report.size(), 2u);
}

TEST(MatrixTest, InsideIndexWritesNothing) {
    Matrix m(2, 2);
    testing::internal::CaptureStderr();
    m(1, 1) = 5.0;
    EXPECT_EQ(m(1, 1), 5.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Copying a handle does not copy elements: a write through b is visible through a. Code that needs
// independent values must copy them itself.
TEST(MatrixTest, CopiesShareStorage) {
    Matrix a(2, 2);
    Matrix b(a);
    EXPECT_EQ(a.refCount(), 2);
    EXPECT_EQ(a.data(), b.data());
    b(0, 1) = 3.0;
    EXPECT_EQ(a(0, 1), 3.0);
}

TEST(MatrixTest, SelfAssignmentKeepsTheCount) {
    Matrix a(2, 2);
    Matrix b(a);
    // The reference makes the next assignment a true self-assignment, with the same object on both
    // sides.
    Matrix& alias = a;
    a = alias;
    EXPECT_EQ(a.refCount(), 2);
    // Here the objects differ but the storage is the same. Taking one reference and releasing one
    // must leave the count at 2.
    a = b; // another handle of the same storage
    EXPECT_EQ(a.refCount(), 2);
    EXPECT_EQ(b.refCount(), 2);
}

TEST(MatrixTest, AssignmentMovesBetweenStorages) {
    Matrix a(1, 1);
    // This second handle keeps the old storage alive after a leaves it, so that its count can be
    // seen to fall from 2 to 1.
    Matrix a2(a);
    Matrix b(3, 1);
    a = b;
    EXPECT_EQ(a.rows(), 3);
    EXPECT_EQ(b.refCount(), 2);
    EXPECT_EQ(a2.refCount(), 1); // a released its old storage
}

// The sanitizer build sees a leak or a use after free if the last handle
// does not free the storage, or an earlier one does.
TEST(MatrixTest, LastOfThreeHandlesFrees) {
    // Handles on the heap can be destroyed in a chosen order, here with the creating one first.
    Matrix* first = new Matrix(4, 4);
    Matrix* second = new Matrix(*first);
    Matrix* third = new Matrix(*second);
    (*third)(3, 3) = 1.0;
    // The storage belongs to no particular handle, so the other two stay valid without the first.
    delete first;
    EXPECT_EQ(third->refCount(), 2);
    delete second;
    EXPECT_EQ(third->refCount(), 1);
    // Reads the value written while three handles existed. If an earlier delete had freed the
    // storage, this would touch freed memory.
    EXPECT_EQ((*third)(3, 3), 1.0);
    delete third;
}

} // namespace
} // namespace facescan

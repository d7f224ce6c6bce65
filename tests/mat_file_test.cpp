// The MAT level-4 reader: the search for a named variable through headers,
// names and data sizes that may be damaged, and the diagnostics it writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "model/mat_file.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

using Bytes = std::vector<unsigned char>;
using test::appendDoubles;
using test::appendHeader;
using test::appendText;
using test::appendZeros;
using test::lines;
using test::TempFile;

// The expected texts carry no newline, because the lookup tests compare them with captured output
// already split by lines(). This one is expected for a type outside 0 to 2000, a namlen below 1,
// or a skipped variable whose negative dimension makes its size negative. The search ends there,
// so a not-found line follows it in each such case.
const std::string kInvalid = "Invalid file format, make sure you used the -v4 in matlab.";
// Expected when a variable that must be skipped has a data size of 0, either from a zero dimension
// or from a type with no element size.
const std::string kUnexpectedType = "Unexpected variable type in the file.";
// Expected when the sought variable itself is single precision. Skipping such a variable is
// silent.
const std::string kUnhandled = "Haven't taken care of this case (go to Varnel).";

// The closing line of an unsuccessful search. It comes last, after any line that says why the
// search stopped early.
std::string notFound(const std::string& name) {
    return "Did not find the variable \"" + name + "\" inside the datafile.";
}

// A well-formed variable: header, name with its zero, elements.
void appendVariable(Bytes& bytes, const std::string& name, int32_t rows, int32_t cols,
                    const std::vector<double>& elements, int32_t type = 0, int32_t imagf = 0) {
    // namlen counts the terminating zero, so "w" is stored with 2. The elements are not checked
    // against rows x cols, which lets a case declare 2 x 3 and supply four values to make a file
    // that ends early.
    appendHeader(bytes, type, rows, cols, imagf, static_cast<int32_t>(name.size() + 1));
    appendText(bytes, name);
    appendZeros(bytes, 1);
    appendDoubles(bytes, elements);
}

// Placed after a doubtful variable to show where the reader lands: 4, 5, 6 come back if the skip
// was exact, and a not-found line if the search stopped before reaching it.
void appendTarget(Bytes& bytes) {
    appendVariable(bytes, "w", 1, 3, {4, 5, 6});
}

// One file image and the outcome of one lookup in it. The image is built by a function because
// many cases need headers that disagree with the bytes behind them.
struct LookupCase {
    const char* label;
    std::function<void(Bytes&)> build;
    std::string sought;
    int32_t rows;
    int32_t cols;
    std::vector<double> elements;
    // An empty list demands silence, so a stray diagnostic fails the case even when the matrix is
    // right.
    std::vector<std::string> errors; // the lines on the error stream, in order
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// LookupCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.label;
}

class MatFileLookupTest : public testing::TestWithParam<LookupCase> {};

// Builds the image in memory, writes it to a temporary file, then checks both results of a lookup:
// the diagnostics and the matrix.
TEST_P(MatFileLookupTest, FindsOrReports) {
    const LookupCase& c = GetParam();
    TempFile file("lookup.mat");
    Bytes bytes;
    c.build(bytes);
    test::writeBytes(file.path(), bytes);

    MatFile mat(file.path().c_str());
    ASSERT_TRUE(mat.isOpen());
    // Capture starts after the constructor, so the error list covers the lookup alone.
    testing::internal::CaptureStderr();
    Matrix m = mat.findVariable(c.sought.c_str());
    const auto errors = lines(testing::internal::GetCapturedStderr());

    EXPECT_EQ(errors, c.errors);
    // The shape and count are asserted, not just expected, because the loop below indexes data()
    // by the size of the expected list. Going on after a mismatch could read outside the storage.
    ASSERT_EQ(m.rows(), c.rows);
    ASSERT_EQ(m.cols(), c.cols);
    ASSERT_EQ(static_cast<size_t>(m.count()), c.elements.size());
    for (size_t i = 0; i < c.elements.size(); ++i) EXPECT_EQ(m.data()[i], c.elements[i]) << "element " << i;
}

// With its zero this name takes 301 bytes in the file, more than the 256 named in the cases that
// use it.
const std::string kLongName(300, 'n');

INSTANTIATE_TEST_SUITE_P(
    Files, MatFileLookupTest,
    testing::Values(
        LookupCase{"absent name", [](Bytes& b) { appendVariable(b, "a", 1, 1, {1}); }, "b", 0, 0, {},
                   {notFound("b")}},
        LookupCase{"letter case differs", [](Bytes& b) { appendVariable(b, "Fb", 1, 1, {1}); }, "fb", 0, 0, {},
                   {notFound("fb")}},
        LookupCase{"empty file", [](Bytes&) {}, "w", 0, 0, {}, {notFound("w")}},
        LookupCase{"first of two with the same name",
                   [](Bytes& b) {
                       // The two differ in shape as well as values, so returning the second, or
                       // reading past the first, cannot pass.
                       appendVariable(b, "w", 1, 2, {1, 2});
                       appendVariable(b, "w", 1, 1, {9});
                   },
                   "w", 1, 2, {1, 2}, {}},
        LookupCase{"after other variables",
                   [](Bytes& b) {
                       // The skips are 2 x 2 x 8 = 32 bytes and 3 x 1 x 8 = 24 bytes. An error in
                       // either would put the next header read in the wrong place.
                       appendVariable(b, "a", 2, 2, {1, 2, 3, 4});
                       appendVariable(b, "bb", 3, 1, {1, 2, 3});
                       appendTarget(b);
                   },
                   "w", 1, 3, {4, 5, 6}, {}},
        LookupCase{"column-major elements",
                   [](Bytes& b) { appendVariable(b, "w", 2, 3, {1, 2, 3, 4, 5, 6}); }, "w", 2, 3,
                   {1, 2, 3, 4, 5, 6}, {}},
        LookupCase{"0 x 5 variable before the sought one",
                   [](Bytes& b) {
                       // The search stops here although an intact "w" follows. The sought 0 x 5
                       // case further down differs: it returns an empty matrix without any
                       // message.
                       appendVariable(b, "e", 0, 5, {});
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {kUnexpectedType, notFound("w")}},
        LookupCase{"precision digit 6 before the sought one",
                   [](Bytes& b) {
                       // The tens digit of the type selects the precision. The format defines 0 to
                       // 5, so type 60 has no element size and the 1 x 1 variable cannot be
                       // skipped.
                       appendVariable(b, "e", 1, 1, {}, 60);
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {kUnexpectedType, notFound("w")}},
        // Zero imaginary parts read as a header have namlen 0: a reader that
        // skipped only the real part would call the file invalid.
        LookupCase{"complex variable skipped whole",
                   [](Bytes& b) {
                       // The full skip is 2 x 1 x 8 x 2 = 32 bytes. After only 16, the next
                       // 20-byte header would be the 16 zero bytes of the imaginary parts plus the
                       // type 0 of "w", which falls on namlen.
                       appendVariable(b, "c", 2, 1, {1, 2, 0, 0}, 0, 1);
                       appendTarget(b);
                   },
                   "w", 1, 3, {4, 5, 6}, {}},
        LookupCase{"sought complex variable gives its real part",
                   [](Bytes& b) { appendVariable(b, "w", 1, 2, {1, 2, 3, 4}, 0, 1); }, "w", 1, 2, {1, 2}, {}},
        LookupCase{"single-precision skipped by its element size",
                   [](Bytes& b) {
                       // Type 10 means 4-byte elements, so 2 x 1 takes 8 bytes. Counting 8 bytes
                       // per element would skip 16 and land inside the header of "w".
                       appendHeader(b, 10, 2, 1, 0, 2);
                       // The explicit length keeps the zero in the string. Built from the literal
                       // alone, it would stop before it and be one byte shorter than namlen says.
                       appendText(b, std::string("s\0", 2));
                       appendZeros(b, 8);
                       appendTarget(b);
                   },
                   "w", 1, 3, {4, 5, 6}, {}},
        LookupCase{"sought single precision: message, elements 0",
                   [](Bytes& b) {
                       // The shape survives although the elements are not converted: the caller
                       // gets a 2 x 2 matrix of zeros along with the message.
                       appendHeader(b, 10, 2, 2, 0, 2);
                       appendText(b, std::string("w\0", 2));
                       // Sixteen bytes are the full data of four 4-byte elements, so no
                       // end-of-file message is due. They are not all zero, so the zeros in the
                       // result do not come from the file.
                       appendText(b, std::string("\x00\x00\x80\x3f\x00\x00\x80\x3f\x00\x00\x80\x3f\x00\x00\x80\x3f", 16));
                   },
                   "w", 2, 2, {0, 0, 0, 0}, {kUnhandled}},
        LookupCase{"sought -3 x 4", [](Bytes& b) { appendVariable(b, "w", -3, 4, {}); }, "w", 0, 0, {}, {}},
        LookupCase{"sought 0 x 5", [](Bytes& b) { appendVariable(b, "w", 0, 5, {}); }, "w", 0, 0, {}, {}},
        LookupCase{"type 2000 accepted",
                   [](Bytes& b) {
                       // The upper limit of the accepted types. Its tens digit is 0, so the
                       // element is skipped as 8 bytes.
                       appendVariable(b, "x", 1, 1, {7}, 2000);
                       appendTarget(b);
                   },
                   "w", 1, 3, {4, 5, 6}, {}},
        LookupCase{"type 2001 rejected",
                   [](Bytes& b) {
                       // One above the limit. The rest of the variable is well formed, so the type
                       // alone causes the rejection.
                       appendVariable(b, "x", 1, 1, {7}, 2001);
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {kInvalid, notFound("w")}},
        LookupCase{"type -1 rejected",
                   [](Bytes& b) {
                       // One below the lower limit of 0, with the rest of the variable again well
                       // formed.
                       appendVariable(b, "x", 1, 1, {7}, -1);
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {kInvalid, notFound("w")}},
        LookupCase{"namlen 0 rejected",
                   [](Bytes& b) {
                       // No name bytes are written, so the data starts right after the header and
                       // the file agrees with its own namlen. It is still rejected, since even an
                       // empty name is stored with its zero and has namlen 1.
                       appendHeader(b, 0, 1, 1, 0, 0);
                       appendDoubles(b, {7});
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {kInvalid, notFound("w")}},
        LookupCase{"negative namlen rejected",
                   [](Bytes& b) {
                       // A negative length must be caught before it is used as a byte count, where
                       // conversion to an unsigned type would make it huge.
                       appendHeader(b, 0, 1, 1, 0, -4);
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {kInvalid, notFound("w")}},
        LookupCase{"name longer than 256 bytes skipped",
                   [](Bytes& b) {
                       // All 301 name bytes must be passed before the 8 data bytes. Stopping at
                       // 256 would leave the reader inside the name.
                       appendVariable(b, kLongName, 1, 1, {7});
                       appendTarget(b);
                   },
                   "w", 1, 3, {4, 5, 6}, {}},
        LookupCase{"name longer than 256 bytes found",
                   [](Bytes& b) {
                       // The long name comes second, so the search has to pass a short name first
                       // and then compare all 300 characters.
                       appendTarget(b);
                       appendVariable(b, kLongName, 1, 1, {7});
                   },
                   kLongName, 1, 1, {7}, {}},
        LookupCase{"stored name without its zero",
                   [](Bytes& b) {
                       // namlen is 1 and no zero is stored, so the end of the name has to come
                       // from namlen. The byte after "w" already belongs to the element.
                       appendHeader(b, 0, 1, 1, 0, 1);
                       appendText(b, "w");
                       appendDoubles(b, {7});
                   },
                   "w", 1, 1, {7}, {}},
        LookupCase{"bytes after the first zero ignored",
                   [](Bytes& b) {
                       // The comparison ends at the first zero, but the data starts after all six
                       // name bytes. Starting it after the zero would mix "junk" into the element.
                       appendHeader(b, 0, 1, 1, 0, 6);
                       appendText(b, std::string("w\0junk", 6));
                       appendDoubles(b, {7});
                   },
                   "w", 1, 1, {7}, {}},
        LookupCase{"longer or shorter stored names differ",
                   [](Bytes& b) {
                       // "wx" starts with the sought name, the empty name is a prefix of it, and
                       // "wy" is stored without a zero. None may match, and each must be skipped
                       // exactly, since a wrong position could add another message.
                       appendVariable(b, "wx", 1, 1, {1});
                       appendVariable(b, "", 1, 1, {2});
                       appendHeader(b, 0, 1, 1, 0, 2);
                       appendText(b, "wy");
                       appendDoubles(b, {3});
                   },
                   "w", 0, 0, {}, {notFound("w")}},
        LookupCase{"name cut off by the end of the file",
                   [](Bytes& b) {
                       // A name of 50 bytes is promised but the file ends first. The part that is
                       // there begins with "w" and must not count as a match.
                       appendVariable(b, "a", 1, 1, {1});
                       appendHeader(b, 0, 1, 1, 0, 50);
                       appendText(b, "w\0x");
                   },
                   "w", 0, 0, {}, {notFound("w")}},
        LookupCase{"huge namlen cut off by the end of the file",
                   [](Bytes& b) {
                       // The largest 32-bit namlen is positive and so not invalid. The lookup must
                       // end as for any cut-off name, even though the two bytes present spell the
                       // sought name.
                       appendHeader(b, 0, 1, 1, 0, 0x7fffffff);
                       appendText(b, std::string("w\0", 2));
                   },
                   "w", 0, 0, {}, {notFound("w")}},
        LookupCase{"header cut off by the end of the file",
                   [](Bytes& b) {
                       // Half of a 20-byte header. Leftover bytes too short for a header end the
                       // search like a clean end of file, with no format message.
                       appendVariable(b, "a", 1, 1, {1});
                       appendZeros(b, 10);
                   },
                   "w", 0, 0, {}, {notFound("w")}},
        LookupCase{"negative mrows on a skipped variable",
                   [](Bytes& b) {
                       // The size would be -1 x 3 x 8 = -24 bytes, and skipping by it would move
                       // the reader backwards. A sought variable with a negative dimension instead
                       // gives an empty matrix silently.
                       appendVariable(b, "n", -1, 3, {});
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {kInvalid, notFound("w")}},
        LookupCase{"negative ncols on a skipped variable",
                   [](Bytes& b) {
                       // The same rule for the other dimension: 2 x -5 x 8 is -80 bytes.
                       appendVariable(b, "n", 2, -5, {1, 2});
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {kInvalid, notFound("w")}},
        LookupCase{"negative mrows and 0 ncols take the size-0 path",
                   [](Bytes& b) {
                       // The product -1 x 0 is 0, so this is reported like a 0 x 5 variable.
                       // Checking each dimension for a negative sign first would change the
                       // message.
                       appendVariable(b, "n", -1, 0, {});
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {kUnexpectedType, notFound("w")}},
        // In 32 bits 8 x (2^29 + 1) wraps to 8, which would land on "w".
        LookupCase{"data size that needs 64 bits: 2^32 + 8 bytes",
                   [](Bytes& b) {
                       // Exactly one element is stored, so that a skip wrapped to 8 bytes would
                       // find "w" and fail the case. The true skip runs far past the end.
                       appendVariable(b, "big", 536870913, 1, {1});
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {notFound("w")}},
        // In 32 bits 65536 x 65536 x 8 wraps to 0, the unexpected-type path.
        LookupCase{"data size that needs 64 bits: 2^35 bytes",
                   [](Bytes& b) {
                       // No type or sign is wrong here, so the not-found line must stand alone.
                       appendVariable(b, "big", 65536, 65536, {1});
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {notFound("w")}},
        LookupCase{"largest dimensions on a complex variable",
                   [](Bytes& b) {
                       // The size, (2^31 - 1)^2 x 8 x 2, is just under 2^66 and does not fit in 64
                       // bits either. Wrapped to a signed 64-bit value it would be -2^36 + 16, yet
                       // the case expects no invalid-format line.
                       appendVariable(b, "big", 0x7fffffff, 0x7fffffff, {1}, 0, 1);
                       appendTarget(b);
                   },
                   "w", 0, 0, {}, {notFound("w")}},
        LookupCase{"skip past the end of the file",
                   [](Bytes& b) {
                       // The skip is 800 bytes where 8 are stored. The search ends with the
                       // not-found line alone, and no end-of-file message, which belongs to
                       // reading the sought variable.
                       appendVariable(b, "a", 100, 1, {1});
                   },
                   "w", 0, 0, {}, {notFound("w")}},
        LookupCase{"allocation above 2^31 - 1 elements",
                   [](Bytes& b) { appendVariable(b, "w", 65536, 32768, {1, 2}); }, "w", 0, 0, {},
                   {"Failed to allocate an array of size 65536x32768"}},
        LookupCase{"allocation failure on a single-precision variable",
                   [](Bytes& b) { appendVariable(b, "w", 65536, 65536, {}, 10); }, "w", 0, 0, {},
                   {"Failed to allocate an array of size 65536x65536", kUnhandled}},
        LookupCase{"file ends inside the elements",
                   [](Bytes& b) { appendVariable(b, "w", 2, 3, {1, 2, 3, 4}); }, "w", 2, 3, {1, 2, 3, 4, 0, 0},
                   {"Unexpected end of file while reading the variable \"w\"."}},
        LookupCase{"file ends inside one element",
                   [](Bytes& b) {
                       // 35 of the 48 data bytes are present: four whole elements and three bytes
                       // of the fifth.
                       appendVariable(b, "w", 2, 3, {1, 2, 3, 4});
                       // The stray bytes are not zero, so copying them into the fifth element
                       // would show. It must stay 0.
                       appendText(b, "\xff\xff\xff");
                   },
                   "w", 2, 3, {1, 2, 3, 4, 0, 0}, {"Unexpected end of file while reading the variable \"w\"."}},
        LookupCase{"file ends after the name",
                   [](Bytes& b) { appendVariable(b, "weights", 1, 2, {}); }, "weights", 1, 2, {0, 0},
                   {"Unexpected end of file while reading the variable \"weights\"."}}),
    test::LabelName{});

// A failed open is reported once, by the constructor. Later lookups return an empty matrix without
// even a not-found line.
TEST(MatFileTest, UnopenedFileLooksUpSilently) {
    TempFile missing("missing.mat");
    testing::internal::CaptureStderr();
    MatFile mat(missing.path().c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open the file " + missing.path() + "\n");
    EXPECT_FALSE(mat.isOpen());

    // Reading a capture also ends it, so each check of the error stream needs a capture of its
    // own.
    testing::internal::CaptureStderr();
    Matrix m = mat.findVariable("fb");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m.rows(), 0);
    EXPECT_EQ(m.cols(), 0);

    testing::internal::CaptureStderr();
    // The empty matrix can still be indexed: it reports the index and reads 0, and the upper
    // bounds print as 0 - 1 = -1.
    EXPECT_EQ(m(0, 0), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "A(0,0) is not valid, needs to lie in [0,-1]x[0,-1].\n");
}

// One MatFile serves several lookups, and none may depend on where the previous one left the file
// position.
TEST(MatFileTest, LookupsInAnyOrderStartAtTheBeginning) {
    TempFile file("order.mat");
    test::writeModel(file.path(), {test::scalar("a", 1), test::scalar("b", 2), test::scalar("c", 3)});
    MatFile mat(file.path().c_str());
    testing::internal::CaptureStderr();
    // "c" is stored last, so finding "a" next requires a return to the start.
    EXPECT_EQ(mat.findVariable("c")(0, 0), 3.0);
    EXPECT_EQ(mat.findVariable("a")(0, 0), 1.0);
    // This search runs to the end of the file. The lookup of "b" after it shows that the
    // end-of-file state does not carry over.
    EXPECT_EQ(mat.findVariable("zz").count(), 0);
    EXPECT_EQ(mat.findVariable("b")(0, 0), 2.0);
    EXPECT_EQ(mat.findVariable("c")(0, 0), 3.0);
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), std::vector<std::string>{notFound("zz")});
}

TEST(MatFileTest, MatricesOutliveTheFile) {
    TempFile file("outlive.mat");
    test::writeModel(file.path(), {MatVariable{"w", 2, 1, {1.5, 2.5}}});
    // Declared outside the inner block so that the matrix is still there when the MatFile is
    // destroyed.
    Matrix m;
    {
        MatFile mat(file.path().c_str());
        m = mat.findVariable("w");
    }
    // A count of 1 shows that the temporary returned by the lookup has let go and that no other
    // handle remains.
    EXPECT_EQ(m.refCount(), 1);
    EXPECT_EQ(m(1, 0), 2.5);
}

// A read-only file is read without being changed: neither its bytes nor its
// modification time move.
TEST(MatFileTest, ReadOnlyFileIsReadAndLeftUnchanged) {
    namespace fs = std::filesystem;
    TempFile file("readonly.mat");
    Bytes bytes;
    // A complete variable and a cut-off one let the lookups below cover a success, an early end of
    // file and a missing name.
    appendVariable(bytes, "a", 1, 1, {1});
    appendVariable(bytes, "w", 2, 3, {1, 2, 3, 4}); // ends early
    test::writeBytes(file.path(), bytes);
    // A day in the past, so that any write during the test moves the time by far more than the
    // clock's granularity.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // The time is set after the bytes are written, since writing would replace it.
    fs::last_write_time(file.path(), stamp);
    fs::permissions(file.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    {
        MatFile mat(file.path().c_str());
        ASSERT_TRUE(mat.isOpen());
        // The early end and the missing name write messages that other tests check. Here they are
        // captured and dropped.
        testing::internal::CaptureStderr();
        EXPECT_EQ(mat.findVariable("a")(0, 0), 1.0);
        // Element (1,2) is at position 1 + 2 x 2 = 5, the sixth of six, and four are stored, so it
        // reads 0.
        EXPECT_EQ(mat.findVariable("w")(1, 2), 0.0);
        EXPECT_EQ(mat.findVariable("q").count(), 0);
        testing::internal::GetCapturedStderr();
    }
    // Compared after the inner block, so changes made while closing the file would be seen too.
    EXPECT_EQ(test::readBytes(file.path()), bytes);
    EXPECT_EQ(fs::last_write_time(file.path()), stamp);
}

// Permission bits do not stop the superuser, so the check that no write
// access is needed runs in a child without privileges.
TEST(MatFileTest, ReadOnlyFileOpensWithoutWriteAccess) {
    namespace fs = std::filesystem;
    TempFile file("unprivileged.mat");
    // The model is written before write permission is removed, as an ordinary user could not write
    // it afterwards.
    test::writeModel(file.path(), {test::scalar("fb", 2.5)});
    fs::permissions(file.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string path = file.path();
    const fs::perms dir = fs::status(fs::path(path).parent_path()).permissions();
    // Opening a file needs search permission on its directory. As root the child changes to
    // another user, and a closed directory would make the open fail for a reason that has nothing
    // to do with the file's mode.
    if (geteuid() == 0 && (dir & fs::perms::others_exec) == fs::perms::none)
        GTEST_SKIP() << "the temporary directory is closed to other users";
    // The child process can give up its privileges without affecting later tests. The group is
    // changed first, because after setuid the right to do so is gone. Exit code 3 means the
    // privileges could not be dropped, 2 that the file was still writable, 1 that the open or the
    // value was wrong, and 0 success.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
            std::FILE* writable = std::fopen(path.c_str(), "r+b");
            if (writable != nullptr) std::_Exit(2); // the check would prove nothing
            MatFile mat(path.c_str());
            std::_Exit(mat.isOpen() && mat.findVariable("fb")(0, 0) == 2.5 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace facescan

// The image readers: every kind of file they take decodes to the same
// picture, damaged and hostile files fail with their reason, files that
// are no regular file are refused without waiting, and Exif orientation
// turns the picture upright.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "io/image_io.h"
#include "tests/image_fixtures.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

using io::RgbImage;

// Smooth enough for JPEG to keep every value within a few steps.
RgbImage smoothImage(int width, int height) {
    RgbImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &image.pixels[(size_t(y) * width + x) * 3];
            // At 37 x 21 red ends at 184, green at 140 and blue at 212, so nothing wraps. From x =
            // 54 red passes 255 and starts again at 0, as in the 64 x 64 pictures, but those are
            // only cut short and their values are not compared.
            p[0] = uint8_t(40 + x * 4);
            p[1] = uint8_t(60 + y * 4);
            p[2] = uint8_t(100 + (x + y) * 2);
        }
    return image;
}

// Takes a copy, so the caller's picture stays as it is. This is what a grey file must decode to:
// the fixtures store the red channel, and the readers give three equal channels.
RgbImage redAsGrey(RgbImage image) {
    for (size_t i = 0; i < image.pixels.size(); i += 3) image.pixels[i + 1] = image.pixels[i + 2] = image.pixels[i];
    return image;
}

int largestDifference(const RgbImage& a, const RgbImage& b) {
    int largest = 0;
    // b must hold at least as many bytes as a, so callers assert the size first. The bytes are
    // widened to int, so 10 - 20 is -10 before abs and does not wrap.
    for (size_t i = 0; i < a.pixels.size(); ++i) largest = std::max(largest, std::abs(a.pixels[i] - b.pixels[i]));
    return largest;
}

// Each test gets a new fixture object, with a directory at the path that TempFile supplies. SetUp
// creates it before the test body runs, so write can put files there.
class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir.path()); }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        writeBytes(path(name), bytes);
        return path(name);
    }

    TempFile dir{"images"};
};

TEST_F(ImageFileTest, EveryKindDecodesToThePicture) {
    const RgbImage pattern = patternImage(23, 19);
    const RgbImage smooth = smoothImage(37, 21);
    const RgbImage few = patternImage(16, 16); // no more colours than a palette holds
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        RgbImage expected;
        int tolerance; // 16-bit samples round to the nearest 8-bit value, JPEG is lossy
    };
    // The PNM files above 8 bits must come back exactly. With maxval 1000 a stored level is off by
    // at most half a step, which is 0.13 in 8-bit terms, so rounding finds the old value: 100 is
    // stored as 392, and 392 * 255 / 1000 is 99.96. With 65535 each value is stored as 257 times
    // itself.
    const std::vector<Case> cases = {
        {"rgb.png", pngFile(pattern, PngKind::rgb), pattern, 0},
        {"grey.png", pngFile(pattern, PngKind::grey), redAsGrey(pattern), 0},
        {"grey-alpha.png", pngFile(pattern, PngKind::greyAlpha), redAsGrey(pattern), 0},
        {"rgba.png", pngFile(pattern, PngKind::rgba), pattern, 0},
        {"rgb16.png", pngFile(pattern, PngKind::rgb16), pattern, 1},
        {"grey16.png", pngFile(pattern, PngKind::grey16), redAsGrey(pattern), 1},
        {"palette.png", pngFile(few, PngKind::palette), few, 0},
        {"interlaced.png", pngFile(pattern, PngKind::interlaced), pattern, 0},
        {"grey.pgm", pnmFile(pattern, true, 255), redAsGrey(pattern), 0},
        {"grey16.pgm", pnmFile(pattern, true, 65535), redAsGrey(pattern), 0},
        {"rgb.ppm", pnmFile(pattern, false, 255), pattern, 0},
        {"rgb16.ppm", pnmFile(pattern, false, 1000), pattern, 0},
        {"rgb7.ppm", pnmFile(pattern, false, 7), pattern, 19}, // 8 levels: half a step is 18.2
        {"baseline.jpg", jpegFile(smooth, JpegKind::baseline, 95), smooth, 6},
        {"progressive.jpg", jpegFile(smooth, JpegKind::progressive, 95), smooth, 6},
        {"grey.jpg", jpegFile(smooth, JpegKind::grey, 95), redAsGrey(smooth), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = write(c.name, c.bytes);
        io::ImageSize size;
        std::string error;
        // A failed ASSERT ends the whole test, so the cases after it are not tried.
        ASSERT_TRUE(io::probeImage(file, size, error)) << error;
        EXPECT_EQ(size.width, c.expected.width);
        EXPECT_EQ(size.height, c.expected.height);
        for (bool fromMemory : {false, true}) {
            RgbImage image;
            const bool read = fromMemory ? io::decodeImageData(c.bytes, image, error) : io::readImage(file, image, error);
            ASSERT_TRUE(read) << error;
            ASSERT_EQ(image.width, c.expected.width);
            ASSERT_EQ(image.height, c.expected.height);
            ASSERT_EQ(image.pixels.size(), c.expected.pixels.size());
            EXPECT_LE(largestDifference(image, c.expected), c.tolerance);
        }
    }
}

// Separators and comments wherever the format allows them; the one byte
// after the maxval is the last of the header, so pixels that look like
// whitespace or a comment start are still pixels.
TEST_F(ImageFileTest, PnmHeadersInEveryAllowedLayout) {
    // Raw pixels that a greedy header parser would swallow. After the header that ends in 255 and
    // a carriage return, the first pixel is a line feed: a reader that took the pair as one line
    // end would lose it and find 5 of 6 bytes.
    const std::vector<uint8_t> pixels = {'\n', '#', ' ', 200, 9, 13};
    for (const std::string header : {"P5\n3 2\n255\n", "P5 3 2 255 ", "P5\r\n3\t2\r\n255\r",
                                     "P5\n# made by hand\n3 2\n# depth\n255\n", "P5#x\n3#y\n2 #z\n255\n",
                                     "P5\n0003 0002\n00255\n"}) {
        SCOPED_TRACE(header);
        std::vector<uint8_t> bytes(header.begin(), header.end());
        bytes.insert(bytes.end(), pixels.begin(), pixels.end());
        RgbImage image;
        std::string error;
        ASSERT_TRUE(io::decodeImageData(bytes, image, error)) << error;
        ASSERT_EQ(image.width, 3);
        ASSERT_EQ(image.height, 2);
        for (size_t i = 0; i < pixels.size(); ++i) EXPECT_EQ(image.pixels[3 * i], pixels[i]) << "pixel " << i;
    }
}

// The sample photo as a baseline JPEG whose scan names Huffman table 3 for
// every component, a table the file never defines.
std::vector<uint8_t> undefinedHuffmanJpeg() {
    RgbImage photo;
    std::string error;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and works only in
    // void functions.
    EXPECT_TRUE(io::readImage(std::string(FACESCAN_SAMPLE_DIR) + "/astronaut.png", photo, error)) << error;
    std::vector<uint8_t> bytes = jpegFile(photo, JpegKind::baseline, 90);
    // Starts behind the two-byte start-of-image marker and looks for the scan marker ff da. The
    // bound keeps bytes[i + 4], the component count, inside the vector.
    for (size_t i = 2; i + 4 < bytes.size(); ++i) {
        if (bytes[i] != 0xff || bytes[i + 1] != 0xda) continue;
        const size_t components = bytes[i + 4];
        // After the marker, a two-byte length and the count, each component takes two bytes: its
        // id and its table choice. With the marker at 600 the choices are at 606, 608 and 610. In
        // 0x33 the high half picks DC table 3 and the low half AC table 3.
        for (size_t c = 0; c < components; ++c) bytes[i + 6 + 2 * c] = 0x33;
        return bytes;
    }
    ADD_FAILURE() << "no scan header";
    return bytes;
}

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// keep must not exceed the size, or resize would append zeros instead of cutting. Working on a
// copy lets several damaged files come from one whole file.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
}

// The CRC of the first chunk (IHDR) broken.
std::vector<uint8_t> badCrcPng() {
    std::vector<uint8_t> bytes = pngFile(patternImage(8, 8), PngKind::rgb);
    // The signature takes 8 bytes, the chunk's length and type 8 and its data 13, so byte 29 is
    // the first of the CRC.
    bytes[8 + 8 + 13] ^= 0x01;
    return bytes;
}

// A CRC broken in the image data: the header is fine, the pixels are not.
std::vector<uint8_t> badDataCrcPng() {
    std::vector<uint8_t> bytes = pngFile(patternImage(8, 8), PngKind::rgb);
    const std::vector<uint8_t> idat = text("IDAT");
    auto at = std::search(bytes.begin(), bytes.end(), idat.begin(), idat.end());
    // at points at the chunk type; the four bytes before it are the big-endian length of the data,
    // which does not count the type. The CRC therefore starts 4 + length bytes after at: with 100
    // data bytes, at index 104.
    const size_t length = size_t(at[-4]) << 24 | size_t(at[-3]) << 16 | size_t(at[-2]) << 8 | at[-1];
    at[4 + long(length)] ^= 0x80;
    return bytes;
}

TEST_F(ImageFileTest, DamagedFilesFailWithTheirReason) {
    const RgbImage pattern = patternImage(16, 16);
    const std::vector<uint8_t> png = pngFile(pattern, PngKind::rgb);
    const std::vector<uint8_t> jpeg = jpegFile(smoothImage(64, 64), JpegKind::baseline, 90);
    const std::vector<uint8_t> progressive = jpegFile(smoothImage(64, 64), JpegKind::progressive, 90);
    std::vector<uint8_t> aboveMaxval = text("P5\n2 1\n100\n");
    // Only the second sample breaks the limit, and by one, so the reader has to check sample by
    // sample.
    aboveMaxval.insert(aboveMaxval.end(), {50, 101});
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string why;
    };
    // The sizes follow from the headers: 8192 * 8191 samples of two bytes are 134201344 bytes. The
    // 16-bit 16 x 16 file has a 15-byte header, so cutting it to 20 leaves 5 of 512 bytes and 507
    // are lacking. The width 4294967297 is 2^32 + 1, which would pass for 1 if it wrapped at 32
    // bits. Taking 12 bytes off the PNG removes exactly its IEND chunk, with the pixels still
    // there.
    const std::vector<Case> cases = {
        {"no-data16.pgm", text("P5\n8192 8191\n65535\n"), "134201344 bytes short of the 134201344"},
        {"no-data.ppm", text("P6\n200 200\n255\n"), "120000 bytes short of the 120000"},
        {"short16.pgm", cut(pnmFile(pattern, true, 65535), 20), "507 bytes short of the 512"},
        {"maxval0.pgm", text("P5\n4 4\n0\n"), "damaged image header (the maxval is 0, not 1 to 65535)"},
        {"maxval65536.pgm", text("P5\n4 4\n65536\n"), "the maxval is larger than 65535"},
        {"width2p32.pgm", text("P5\n4294967297 1\n255\n"), "the width is larger than"},
        {"width0.pgm", text("P5\n0 4\n255\n"), "the header gives 0 x 4 pixels"},
        {"signed.pgm", text("P5\n+4 4\n255\n"), "the width is not a decimal number"},
        {"letters.pgm", text("P5\n4 4x\n255\n"), "the height is not followed by whitespace"},
        {"no-maxval.pgm", text("P5\n4 4\n"), "the maxval is missing (the file ends)"},
        {"maxval-comment.pgm", text("P5\n1 1\n255#x\n\x01"), "the maxval is not followed by one whitespace"},
        {"too-large.ppm", text("P6\n10000 10000\n255\n"), "the picture claims 10000 x 10000 pixels"},
        {"above-maxval.pgm", aboveMaxval, "a sample of 101 exceeds the header's maxval of 100"},
        {"cut.png", cut(png, png.size() / 2), "cannot decode: damaged or truncated file"},
        {"no-end.png", cut(png, png.size() - 12), "cannot decode: damaged or truncated file"},
        {"header-crc.png", badCrcPng(), "damaged image header (IHDR: CRC error)"},
        {"data-crc.png", badDataCrcPng(), "IDAT: CRC error"},
        {"cut.jpg", cut(jpeg, jpeg.size() / 2), "Premature end of JPEG file"},
        {"cut-progressive.jpg", cut(progressive, progressive.size() * 2 / 3), "Premature end of JPEG file"},
        {"cut-header.jpg", cut(jpeg, 20), "damaged image header"},
        {"undefined-huffman.jpg", undefinedHuffmanJpeg(), "Huffman table 0x03 was not defined"},
        {"text.png", text("not a picture\n"), "not a PNG, JPEG or binary PGM/PPM image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = write(c.name, c.bytes);
        for (bool fromMemory : {false, true}) {
            RgbImage image;
            std::string error;
            const bool read = fromMemory ? io::decodeImageData(c.bytes, image, error) : io::readImage(file, image, error);
            EXPECT_FALSE(read);
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
        }
    }
}

// A picture decoded after a failed one owes nothing to it: the failure
// leaves no state behind in any decoder.
TEST_F(ImageFileTest, AFailedFileLeavesNothingForTheNext) {
    RgbImage white{40, 40, std::vector<uint8_t>(40 * 40 * 3, 0xff)};
    const std::vector<uint8_t> bad = undefinedHuffmanJpeg();
    std::string first, second;
    RgbImage image;
    EXPECT_FALSE(io::decodeImageData(bad, image, first));
    // A good picture between the two failures has to decode, although image has just been through
    // a failed read.
    ASSERT_TRUE(io::decodeImageData(pnmFile(white, false, 255), image, second)) << second;
    // Cleared so that what is compared below comes from the second failure alone.
    second.clear();
    EXPECT_FALSE(io::decodeImageData(bad, image, second));
    EXPECT_EQ(first, second);
}

TEST_F(ImageFileTest, OnlyRegularFilesAreRead) {
    ASSERT_EQ(::mkfifo(path("pipe.png").c_str(), 0600), 0);
    std::filesystem::create_directory(path("folder.png"));
    write("empty.png", {});
    struct Case {
        std::string file;
        std::string why;
    };
    // Were the pipe opened as a file, this would wait for a writer forever.
    for (const Case& c : std::vector<Case>{{path("pipe.png"), "not a regular file but a pipe"},
                                           {path("folder.png"), "is a directory"},
                                           {"/dev/null", "not a regular file but a character device"},
                                           {path("empty.png"), "the file is empty"},
                                           {path("missing.png"), "No such file or directory"}}) {
        SCOPED_TRACE(c.file);
        io::ImageSize size;
        RgbImage image;
        std::string probeError, readError;
        EXPECT_FALSE(io::probeImage(c.file, size, probeError));
        EXPECT_FALSE(io::readImage(c.file, image, readError));
        // The whole message is compared here, not a part of it, and both functions must give the
        // same one.
        EXPECT_EQ(probeError, c.why);
        EXPECT_EQ(readError, c.why);
    }
}

// A 3 x 2 grid of 16-pixel cells, each one colour, named A to F in stored
// order; the strings spell the upright picture row by row.
constexpr int kCell = 16;
// Each channel is 30 or 230, so two cells differ by 200 in at least one channel. A tolerance of 40
// then absorbs JPEG losses and still matches no more than one name.
const uint8_t kCellColours[6][3] = {{230, 30, 30}, {30, 230, 30}, {30, 30, 230},
                                    {230, 230, 30}, {30, 230, 230}, {230, 30, 230}};

RgbImage cellImage() {
    RgbImage image{3 * kCell, 2 * kCell, std::vector<uint8_t>(size_t(6) * kCell * kCell * 3)};
    // Integer division finds the cell: the pixel at x = 40, y = 20 lies in column 2 of row 1,
    // which is index 5, or F.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < 3; ++c)
                image.pixels[(size_t(y) * image.width + x) * 3 + c] = kCellColours[(y / kCell) * 3 + x / kCell][c];
    return image;
}

// Turns a picture back into cell names, with a slash between rows; cellImage itself gives ABC/DEF.
// Sides are taken in whole cells, so a turned picture of 32 x 48 gives three rows of two.
std::string cellLayout(const RgbImage& image) {
    std::string layout;
    for (int row = 0; row < image.height / kCell; ++row) {
        if (row > 0) layout += '/';
        for (int column = 0; column < image.width / kCell; ++column) {
            // Looks at the middle of the cell, away from the edges where JPEG can mix neighbouring
            // colours: column 2 of row 1 is read at x = 40, y = 24.
            const uint8_t* p =
                &image.pixels[(size_t(row * kCell + kCell / 2) * image.width + column * kCell + kCell / 2) * 3];
            // Stays when no colour is near enough, so a wrong pixel shows up in the layout instead
            // of passing for a cell.
            char name = '?';
            for (int k = 0; k < 6; ++k)
                if (std::abs(p[0] - kCellColours[k][0]) < 40 && std::abs(p[1] - kCellColours[k][1]) < 40 &&
                    std::abs(p[2] - kCellColours[k][2]) < 40)
                    name = char('A' + k);
            layout += name;
        }
    }
    return layout;
}

TEST_F(ImageFileTest, ExifOrientationTurnsThePictureUpright) {
    // As the TIFF standard defines the eight orientations: where the stored
    // first row and first column are shown.
    const std::string upright[9] = {"", "ABC/DEF", "CBA/FED", "FED/CBA", "DEF/ABC",
                                    "AD/BE/CF", "DA/EB/FC", "FC/EB/DA", "CF/BE/AD"};
    const RgbImage cells = cellImage();
    // The table is indexed by the orientation, so its entry 0 only fills the place. With 6 the
    // stored top row ABC is shown as the right column, read downwards, which gives DA/EB/FC.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        for (const char* format : {"png", "jpeg"}) {
            for (bool bigEndian : {false, true}) {
                SCOPED_TRACE(std::string(format) + " orientation " + std::to_string(orientation) +
                             (bigEndian ? " big-endian" : " little-endian"));
                const bool png = std::string(format) == "png";
                const std::vector<uint8_t> bytes =
                    png ? pngFile(cells, PngKind::rgb, exifOrientationBlock(orientation, bigEndian, false))
                        : jpegFile(cells, JpegKind::baseline, 95, exifOrientationBlock(orientation, bigEndian, true));
                const std::string file = write(png ? "cells.png" : "cells.jpg", bytes);
                io::ImageSize size;
                RgbImage image;
                std::string error;
                ASSERT_TRUE(io::probeImage(file, size, error)) << error;
                ASSERT_TRUE(io::readImage(file, image, error)) << error;
                // Orientations 5 to 8 swap the sides, so 48 x 32 stored pixels are shown as 32 x
                // 48. The probe must already give the turned size, not the stored one.
                const bool sideways = orientation >= 5;
                EXPECT_EQ(size.width, (sideways ? 2 : 3) * kCell);
                EXPECT_EQ(size.height, (sideways ? 3 : 2) * kCell);
                ASSERT_EQ(image.width, size.width);
                ASSERT_EQ(image.height, size.height);
                EXPECT_EQ(cellLayout(image), upright[orientation]);
            }
        }
    }
}

// A broken or meaningless orientation costs the rotation only.
TEST_F(ImageFileTest, UnusableOrientationsLeaveThePictureAsStored) {
    const RgbImage cells = cellImage();
    std::vector<uint8_t> cutBlock = exifOrientationBlock(6, false, true);
    // Of 32 bytes 22 remain: the Exif and TIFF headers, the entry count and 6 of the entry's 12
    // bytes, so the block ends before the orientation value.
    cutBlock.resize(cutBlock.size() - 10);
    std::vector<uint8_t> wrongType = exifOrientationBlock(6, false, true);
    // Skips the 6-byte Exif prefix, the 8-byte TIFF header, the entry count and the tag to reach
    // the type. The block is little-endian, so this is its low byte, and the type goes from 3 to
    // 4.
    wrongType[6 + 8 + 2 + 2] = 4; // LONG instead of SHORT
    for (const auto& [name, block] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
             {"orientation 0", exifOrientationBlock(0, false, true)},
             {"orientation 9", exifOrientationBlock(9, false, true)},
             {"cut short", cutBlock},
             {"wrong type", wrongType},
             {"no TIFF header", text("Exif\0\0garbage garbage")}}) {
        SCOPED_TRACE(name);
        RgbImage image;
        std::string error;
        ASSERT_TRUE(io::decodeImageData(jpegFile(cells, JpegKind::baseline, 95, block), image, error)) << error;
        // The cut block and the one with the wrong type were built with orientation 6, which would
        // give DA/EB/FC if it were obeyed; the stored layout shows that it was ignored.
        EXPECT_EQ(cellLayout(image), "ABC/DEF");
    }
}

// What the fuzzer kept: each file decodes to the size its header gave, or
// fails with a reason; the sanitizer build checks that nothing else
// happens on the way.
TEST(ImageFuzzCorpusTest, EveryFileReadsCleanly) {
    const std::filesystem::path dir = std::filesystem::path(FACESCAN_TEST_DIR) / "image-fuzz-corpus";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::vector<unsigned char> raw = readBytes(entry.path().string());
        const std::vector<uint8_t> bytes(raw.begin(), raw.end());
        io::ImageSize size;
        RgbImage image;
        std::string error;
        // Counted before any continue, so files that are refused or skipped still show that the
        // corpus was found.
        ++files;
        if (!io::probeImageData(bytes, size, error)) continue;
        // Leaves out pictures of more than 4194304 pixels, such as 2048 x 2049, which bounds the
        // time and memory a file can cost. The product is taken in 64 bits, as a header can claim
        // sides whose product passes 32.
        if (int64_t(size.width) * size.height > (int64_t(1) << 22)) continue;
        if (!io::decodeImageData(bytes, image, error)) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(image.width, size.width);
        EXPECT_EQ(image.height, size.height);
        EXPECT_EQ(image.pixels.size(), size_t(size.width) * size_t(size.height) * 3);
    }
    // An empty directory would otherwise pass without a single check.
    EXPECT_GT(files, 0) << "no corpus in " << dir;
}

} // namespace
} // namespace facescan::test

// The public library: the faces of `facescan detect` for the same pixels,
// whatever the layout the caller's pixels come in, a detector that grows
// for larger pictures, and a clear error for each misuse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "facescan/facescan.h"
#include "io/image_io.h"
#include "tests/cli_support.h"
#include "tests/test_support.h"

namespace facescan {
namespace {

// The tool and the library are given these same paths, so a test compares the two on one picture
// and one model and does not depend on how either finds a default.
const std::string kPhoto = std::string(FACESCAN_SAMPLE_DIR) + "/astronaut.png";
const std::string kModel = std::string(FACESCAN_SAMPLE_DIR) + "/../models/korva.dat";

// A failed read is recorded without ending the test, because a function with a result cannot use a
// fatal assertion; the caller then goes on with whatever picture is left.
io::RgbImage photo() {
    io::RgbImage image;
    std::string error;
    if (!io::readImage(kPhoto, image, error)) ADD_FAILURE() << kPhoto << ": " << error;
    return image;
}

Detector detector() {
    DetectorOptions options;
    options.model = kModel;
    return Detector(options);
}

// The photo's pixels laid out in another format, each row padded.
std::vector<uint8_t> inFormat(const io::RgbImage& image, PixelFormat format, int bytes, int padding) {
    // bytes must be the pixel size of the format. With width 100, 3 bytes and padding 13 a row
    // takes 313 bytes, and the pixel at x = 2, y = 1 starts at 313 + 6 = 319.
    const size_t stride = size_t(image.width) * bytes + padding;
    // The padding keeps this value, so a detector that stepped by the width instead of the stride
    // would read it as pixels and shift the rows after it.
    std::vector<uint8_t> out(stride * image.height, 0x5a);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* rgb = &image.pixels[(size_t(y) * image.width + x) * 3];
            uint8_t* to = &out[y * stride + size_t(x) * bytes];
            switch (format) {
            case PixelFormat::rgb: to[0] = rgb[0], to[1] = rgb[1], to[2] = rgb[2]; break;
            case PixelFormat::bgr: to[0] = rgb[2], to[1] = rgb[1], to[2] = rgb[0]; break;
            // The spare byte is 0 here, 255 for bgrx and 7 for xrgb; as the faces must be the
            // same, it may have no influence.
            case PixelFormat::rgbx: to[0] = rgb[0], to[1] = rgb[1], to[2] = rgb[2], to[3] = 0; break;
            case PixelFormat::bgrx: to[0] = rgb[2], to[1] = rgb[1], to[2] = rgb[0], to[3] = 255; break;
            case PixelFormat::xrgb: to[0] = 7, to[1] = rgb[0], to[2] = rgb[1], to[3] = rgb[2]; break;
            // Grey is the green channel alone, not a weighted mix, so its faces may differ from
            // those of the colour photo.
            case PixelFormat::grey: to[0] = rgb[1]; break;
            }
        }
    }
    return out;
}

// The same boxes, scores and confidences as `facescan detect --json` gives
// for the file, in the same order.
TEST(LibraryTest, FindsTheFacesOfTheCommandLineTool) {
    const test::RunResult cli = test::runFacescan({"detect", "--json", "--model", kModel, kPhoto}, ".");
    // Checked before parsing, as a failed run need not have printed JSON.
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    const nlohmann::json expected = nlohmann::json::parse(cli.out)["images"][0]["detections"];
    const io::RgbImage image = photo();
    Detector d = detector();
    const std::vector<Face> faces = d.detect(image.pixels.data(), image.width, image.height, image.width * 3,
                                             PixelFormat::rgb);
    ASSERT_EQ(faces.size(), expected.size());
    ASSERT_FALSE(faces.empty()) << "the bundled photo shows a face";
    for (size_t i = 0; i < faces.size(); ++i) {
        const nlohmann::json& box = expected[i]["box"];
        // These floating-point values are compared exactly, so they must survive being printed as
        // JSON and read back without losing a bit.
        EXPECT_EQ(faces[i].left, box["left"].get<double>()) << i;
        EXPECT_EQ(faces[i].top, box["top"].get<double>()) << i;
        EXPECT_EQ(faces[i].width, box["width"].get<double>()) << i;
        EXPECT_EQ(faces[i].height, box["height"].get<double>()) << i;
        EXPECT_EQ(faces[i].score, expected[i]["score"].get<float>()) << i;
        EXPECT_EQ(faces[i].confidence, expected[i]["confidence"].get<float>()) << i;
        EXPECT_EQ(faces[i].centreX, faces[i].left + faces[i].width / 2);
        EXPECT_EQ(faces[i].centreY, faces[i].top + faces[i].height / 2);
    }
}

// The video search gives the faces `facescan detect` reports for the photo
// fitted into 640 x 480 in one phase, which is how it searches each frame
// of a video.
TEST(LibraryTest, VideoSearchIsTheToolsFrameSearch) {
    const test::RunResult cli =
        test::runFacescan({"detect", "--json", "--fit", "640x480", "--phases", "1", "--model", kModel, kPhoto}, ".");
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    const nlohmann::json expected = nlohmann::json::parse(cli.out)["images"][0]["detections"];
    const io::RgbImage image = photo();
    DetectorOptions options;
    options.model = kModel;
    options.search = Search::video;
    Detector d(options);
    // The library gets the full photo while the tool is told to fit it, so the video search has to
    // do the fitting itself. Its boxes must also be in the coordinates the tool reports.
    const std::vector<Face> faces = d.detect(image.pixels.data(), image.width, image.height, image.width * 3,
                                             PixelFormat::rgb);
    ASSERT_EQ(faces.size(), expected.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        EXPECT_EQ(faces[i].left, expected[i]["box"]["left"].get<double>()) << i;
        EXPECT_EQ(faces[i].confidence, expected[i]["confidence"].get<float>()) << i;
    }
}

// Every colour layout, with padded rows, gives the packed RGB picture's
// faces bit for bit; grey gives the faces of its own grey picture.
TEST(LibraryTest, EveryPixelLayoutGivesTheSameFaces) {
    const io::RgbImage image = photo();
    Detector d = detector();
    const std::vector<Face> reference = d.detect(image.pixels.data(), image.width, image.height, image.width * 3,
                                                 PixelFormat::rgb);
    struct Layout {
        PixelFormat format;
        int bytes;
    };
    for (Layout layout : {Layout{PixelFormat::rgb, 3}, Layout{PixelFormat::bgr, 3}, Layout{PixelFormat::rgbx, 4},
                          Layout{PixelFormat::bgrx, 4}, Layout{PixelFormat::xrgb, 4}}) {
        // The 13 bytes of padding have to appear again in the stride passed below, or the rows
        // would be read from the wrong places.
        const std::vector<uint8_t> pixels = inFormat(image, layout.format, layout.bytes, 13);
        const std::vector<Face> faces = d.detect(pixels.data(), image.width, image.height,
                                                 std::ptrdiff_t(image.width) * layout.bytes + 13, layout.format);
        ASSERT_EQ(faces.size(), reference.size()) << int(layout.format);
        for (size_t i = 0; i < faces.size(); ++i) {
            EXPECT_EQ(faces[i].left, reference[i].left) << int(layout.format);
            EXPECT_EQ(faces[i].score, reference[i].score) << int(layout.format);
        }
    }
    // No padding here, because the loop below turns each byte of grey into a pixel; padding bytes
    // would become false ones.
    const std::vector<uint8_t> grey = inFormat(image, PixelFormat::grey, 1, 0);
    io::RgbImage greyRgb{image.width, image.height, {}};
    for (uint8_t g : grey) greyRgb.pixels.insert(greyRgb.pixels.end(), {g, g, g});
    const std::vector<Face> fromGrey = d.detect(grey.data(), image.width, image.height, image.width, PixelFormat::grey);
    const std::vector<Face> fromGreyRgb = d.detect(greyRgb.pixels.data(), image.width, image.height,
                                                   image.width * 3, PixelFormat::rgb);
    ASSERT_EQ(fromGrey.size(), fromGreyRgb.size());
    for (size_t i = 0; i < fromGrey.size(); ++i) EXPECT_EQ(fromGrey[i].score, fromGreyRgb[i].score);
}

// A picture larger than the detector's buffers reloads it larger; a
// smaller one afterwards still gives its own faces; threads and bias are
// the options as set.
TEST(LibraryTest, LargerPicturesGrowTheDetectorAndOptionsApply) {
    const io::RgbImage image = photo();
    io::RgbImage large;
    ASSERT_TRUE(io::enlargeImage(image, image.width * 3, image.height * 3, large));
    Detector d = detector();
    // Taken before the larger picture is searched. The later run on the same photo must give these
    // scores exactly, although the detector has since taken the larger picture and been set to 3
    // threads.
    const std::vector<Face> before = d.detect(image.pixels.data(), image.width, image.height, image.width * 3,
                                              PixelFormat::rgb);
    const std::vector<Face> big = d.detect(large.pixels.data(), large.width, large.height, large.width * 3,
                                           PixelFormat::rgb);
    EXPECT_FALSE(big.empty());
    d.setThreads(3);
    EXPECT_EQ(d.threads(), 3);
    const std::vector<Face> after = d.detect(image.pixels.data(), image.width, image.height, image.width * 3,
                                             PixelFormat::rgb);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].score, before[i].score);
    // Comes last, since a changed bias would alter the scores or faces compared above. At -200 no
    // face at all may be left.
    d.setBias(-200);
    EXPECT_TRUE(d.detect(image.pixels.data(), image.width, image.height, image.width * 3, PixelFormat::rgb).empty());
}

// Only the library's own Error is caught, so an exception of another type leaves this function and
// GoogleTest reports the test as failed. A call that returns normally is a failure too, and the
// message need only contain the fragment.
void expectError(const std::function<void()>& call, const std::string& fragment) {
    try {
        call();
        ADD_FAILURE() << "no error; expected one saying: " << fragment;
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
    }
}

TEST(LibraryTest, MisuseIsAClearError) {
    test::TempFile dir("library");
    std::filesystem::create_directories(dir.path());
    const std::string notModel = dir.path() + "/notes.txt";
    test::writeBytes(notModel, {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'});
    // Just four bytes, though some calls below claim a far larger picture: those must be refused
    // before the pixels are read.
    uint8_t pixel[4] = {};
    const std::vector<unsigned char> model = test::readBytes(kModel);
    const std::string cut = dir.path() + "/cut.dat";
    // The start of the file is intact and only the last 4800 bytes are gone, so a look at the
    // beginning alone would not find the damage. The model must be longer than that.
    test::writeBytes(cut, std::vector<unsigned char>(model.begin(), model.end() - 4800));
    expectError([&] { Detector(DetectorOptions{dir.path() + "/none.dat"}); }, "none.dat: ");
    expectError([&] { Detector(DetectorOptions{dir.path()}); }, "cannot use the model");
    expectError([&] { Detector(DetectorOptions{notModel}); }, "damaged or not a model file");
    expectError([&] { Detector(DetectorOptions{cut}); }, "cut.dat: damaged or not a model file");
    // The braces fill the fields in the order of their declaration, so a new field before the
    // thread count would change what this tests.
    expectError([&] { Detector(DetectorOptions{kModel, 0, 0}); }, "0 threads asked for");
    Detector d = detector();
    expectError([&] { d.detect(nullptr, 1, 1, 3, PixelFormat::rgb); }, "null pointer");
    expectError([&] { d.detect(pixel, 0, 1, 3, PixelFormat::rgb); }, "both sides must be positive");
    expectError([&] { d.detect(pixel, 1, -4, 3, PixelFormat::rgb); }, "both sides must be positive");
    // The stride fits the width, so the size alone is at fault; 100000 * 100000 is 10^10, more
    // than 32 bits hold.
    expectError([&] { d.detect(pixel, 100000, 100000, 300000, PixelFormat::rgb); }, "searched at most");
    // Two pixels of 3 bytes need 6, one more than the stride.
    expectError([&] { d.detect(pixel, 2, 1, 5, PixelFormat::rgb); }, "more than the stride of 5");
    expectError([&] { d.setThreads(65); }, "give 1 to 64");
    // A valid call on the detector that refused the others: it must still work, and a lone pixel
    // gives no faces rather than an error.
    EXPECT_TRUE(d.detect(pixel, 1, 1, 1, PixelFormat::grey).empty()) << "a picture smaller than a window";
}

} // namespace
} // namespace facescan

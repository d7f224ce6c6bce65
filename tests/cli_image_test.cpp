// facescan detect on pictures that are damaged, unusual or hostile, on
// sideways photos and on standard input, with the committed model.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "io/image_io.h"
#include "tests/cli_support.h"
#include "tests/image_fixtures.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using io::RgbImage;

const std::string kModel = std::string(FACESCAN_SAMPLE_DIR) + "/../models/korva.dat";

// Each test starts with the sample photo decoded in memory and derives its files from it. run()
// asks for JSON every time, and images() takes the per-picture results out of the document.
class CliImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path());
        std::string error;
        ASSERT_TRUE(io::readImage(std::string(FACESCAN_SAMPLE_DIR) + "/astronaut.png", photo, error)) << error;
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    void write(const std::string& name, const std::vector<uint8_t>& bytes) const { writeBytes(path(name), bytes); }

    // args is taken by value because the fixed arguments are inserted in front; a test's own
    // options and file names follow them. input goes to the shell after its cd, so a relative name
    // would be looked up in dir.
    RunResult run(std::vector<std::string> args, const std::string& input = "") const {
        args.insert(args.begin(), {"detect", "--json", "--model", kModel});
        return runFacescan(args, dir.path(), input);
    }

    static json images(const RunResult& result) {
        // With exceptions off, bad JSON gives a discarded value instead of a throw. The empty
        // array returned for it then fails the callers' checks on the number of pictures.
        const json document = json::parse(result.out, nullptr, false);
        EXPECT_FALSE(document.is_discarded()) << "not JSON:\n" << result.out;
        return document.is_discarded() ? json::array() : document["images"];
    }

    TempFile dir{"cli-images"};
    RgbImage photo;
};

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A 16-bit grey PGM holds the same picture as the 8-bit one (every sample
// times 257); its detections must be the same, not those of whatever lay
// beyond the buffer.
TEST_F(CliImageTest, SixteenBitGreyFindsWhatEightBitFinds) {
    write("eight.pgm", pnmFile(photo, true, 255));
    // A sample of 230, 0xE6, becomes 230 * 257 = 59110, 0xE6E6, the same share of 65535 as 230 is
    // of 255.
    write("sixteen.pgm", pnmFile(photo, true, 65535));
    const RunResult result = run({"eight.pgm", "sixteen.pgm"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json found = images(result);
    ASSERT_EQ(found.size(), 2u);
    // Two empty lists would be equal as well and prove nothing.
    ASSERT_FALSE(found[0]["detections"].empty());
    EXPECT_EQ(found[1]["detections"], found[0]["detections"]);
}

// The photo as a baseline JPEG whose scan names Huffman table 3, which the
// file never defines.
std::vector<uint8_t> undefinedHuffmanJpeg(const RgbImage& photo) {
    std::vector<uint8_t> bytes = jpegFile(photo, JpegKind::baseline, 90);
    // Starts after the two-byte marker that opens the file and looks for ff da, the start of the
    // scan. The bound keeps the component count at i + 4 inside the file.
    for (size_t i = 2; i + 4 < bytes.size(); ++i) {
        if (bytes[i] != 0xff || bytes[i + 1] != 0xda) continue;
        // After the count come two bytes for each component, its id and its table numbers, so with
        // three components the bytes at i + 6, i + 8 and i + 10 change. 0x33 picks table 3 for
        // both the DC and the AC coefficients.
        for (size_t c = 0; c < bytes[i + 4]; ++c) bytes[i + 6 + 2 * c] = 0x33;
        break;
    }
    return bytes;
}

// Each bad file follows a picture that leaves its pixels behind in memory
// a careless decoder would reuse; with four threads every good file after
// a bad one must still come out.
TEST_F(CliImageTest, BadPicturesAreRefusedAndTheRestProcessed) {
    const RgbImage white{40, 40, std::vector<uint8_t>(40 * 40 * 3, 0xff)};
    std::vector<uint8_t> photo200;
    {
        RgbImage small;
        ASSERT_TRUE(io::shrinkImage(photo, 200, 200, small));
        // 200 * 200 * 3 = 120000 bytes of pixels, exactly what empty.ppm claims and lacks. A
        // buffer reused without a check would show this photo.
        photo200 = pnmFile(small, false, 255);
    }
    write("white.ppm", pnmFile(white, false, 255));
    write("photo200.ppm", photo200);
    write("good.png", pngFile(photo, PngKind::rgb));
    // Nobody writes to this pipe, so a plain open for reading would wait for ever.
    ASSERT_EQ(::mkfifo(path("pipe.png").c_str(), 0600), 0);
    fs::create_directory(path("folder.pgm"));
    struct Case {
        std::string before; // the picture decoded just before
        std::string name;
        std::vector<uint8_t> bytes;
        std::string why;
    };
    // The expected counts follow from the headers: 8192 * 8191 samples of two bytes are 134201344,
    // and not one of them is there. The width 4294967297 is 2^32 + 1, which cut to 32 bits would
    // be 1 and look valid. The last two cases have no bytes because the pipe and the folder
    // already exist.
    const std::vector<Case> cases = {
        {"good.png", "huge16.pgm", text("P5\n8192 8191\n65535\n"), "134201344 bytes short of the 134201344"},
        {"photo200.ppm", "empty.ppm", text("P6\n200 200\n255\n"), "120000 bytes short of the 120000"},
        {"white.ppm", "huffman.jpg", undefinedHuffmanJpeg(photo), "Huffman table 0x03 was not defined"},
        {"good.png", "maxval0.pgm", text("P5\n4 4\n0\n"), "the maxval is 0, not 1 to 65535"},
        {"good.png", "wide.pgm", text("P5\n4294967297 1\n255\n"), "the width is larger than"},
        {"good.png", "pipe.png", {}, "not a regular file but a pipe"},
        {"good.png", "folder.pgm", {}, "is a directory"},
    };
    std::vector<std::string> args = {"--threads", "4"};
    for (const Case& c : cases) {
        // Writing to the pipe would block and the folder cannot be written as a file, so cases
        // without bytes are left as they are.
        if (!c.bytes.empty()) write(c.name, c.bytes);
        // Three arguments a case: for case i the results stand at 3i, 3i + 1 and 3i + 2, in the
        // order of the arguments even with four threads.
        args.insert(args.end(), {c.before, c.name, "good.png"});
    }
    const RunResult result = run(args);
    // One refused picture is enough for status 1, although the others were searched.
    EXPECT_EQ(result.exitCode, 1);
    const json found = images(result);
    ASSERT_EQ(found.size(), 3 * cases.size()) << result.err;
    // The good picture after the first bad one; the good picture after every later case must give
    // the same detections.
    const json& reference = found[2]["detections"];
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const json& bad = found[3 * i + 1];
        EXPECT_EQ(bad["file"], cases[i].name);
        EXPECT_FALSE(bad.contains("detections"));
        EXPECT_NE(bad.value("error", "").find(cases[i].why), std::string::npos) << bad.dump();
        EXPECT_NE(result.err.find("facescan: " + cases[i].name + ": "), std::string::npos) << result.err;
        EXPECT_TRUE(found[3 * i].contains("detections")) << found[3 * i].dump();
        EXPECT_EQ(found[3 * i + 2]["detections"], reference);
    }
}

// The shared area divided by the area the two boxes cover together, from 0 for boxes apart to 1
// for equal ones. Two 10 x 10 boxes shifted by 5 sideways share 50 of 150, about 0.33. At least
// one box must have an area, or this divides zero by zero.
double overlap(const json& a, const json& b) {
    const double left = std::max(a["left"].get<double>(), b["left"].get<double>());
    const double top = std::max(a["top"].get<double>(), b["top"].get<double>());
    const double right = std::min(a["left"].get<double>() + a["width"].get<double>(),
                                  b["left"].get<double>() + b["width"].get<double>());
    const double bottom = std::min(a["top"].get<double>() + a["height"].get<double>(),
                                   b["top"].get<double>() + b["height"].get<double>());
    // Each side is held at zero by itself: for boxes apart in both directions two negative lengths
    // would multiply to a positive area.
    const double both = std::max(0.0, right - left) * std::max(0.0, bottom - top);
    const double areaA = a["width"].get<double>() * a["height"].get<double>();
    const double areaB = b["width"].get<double>() * b["height"].get<double>();
    return both / (areaA + areaB - both);
}

// The photo stored as a phone stores it held sideways: pixels turned a
// quarter anticlockwise, an Exif orientation of 6 telling the viewer to
// turn them back.  The face is found, in the upright picture's coordinates.
TEST_F(CliImageTest, SidewaysPhotoWithExifOrientationIsSearchedUpright) {
    // Width and height change places. The pixel at (x, y) goes to row width - 1 - x, column y, so
    // the top right corner lands at the top left and the top left corner at the bottom left.
    RgbImage stored{photo.height, photo.width, std::vector<uint8_t>(photo.pixels.size())};
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x)
            for (int c = 0; c < 3; ++c)
                stored.pixels[(size_t(photo.width - 1 - x) * stored.width + y) * 3 + c] =
                    photo.pixels[(size_t(y) * photo.width + x) * 3 + c];
    write("upright.jpg", jpegFile(photo, JpegKind::baseline, 95));
    write("sideways.jpg", jpegFile(stored, JpegKind::baseline, 95, exifOrientationBlock(6, false, true)));
    const RunResult result = run({"upright.jpg", "sideways.jpg"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json found = images(result);
    ASSERT_EQ(found.size(), 2u);
    // The size reported has to be that of the turned picture, not of the pixels as stored.
    EXPECT_EQ(found[1]["width"], photo.width);
    EXPECT_EQ(found[1]["height"], photo.height);
    const json& upright = found[0]["detections"];
    const json& sideways = found[1]["detections"];
    ASSERT_FALSE(upright.empty());
    ASSERT_FALSE(sideways.empty()) << "no face in the photo stored sideways";
    // The two JPEGs round differently, so the boxes agree closely, not to the bit.
    double best = 0;
    // Neither the number nor the order of the boxes has to agree, so the first upright box is
    // compared with every sideways one and the best match counts.
    for (const json& d : sideways) best = std::max(best, overlap(upright[0]["box"], d["box"]));
    EXPECT_GT(best, 0.7) << "upright " << upright[0]["box"].dump() << ", sideways " << sideways.dump();
}

TEST_F(CliImageTest, StandardInputIsOnePicture) {
    write("photo.png", pngFile(photo, PngKind::rgb));
    const RunResult fromFile = run({"photo.png"});
    // The same file under both names, once opened by the program and once fed in by the shell, so
    // the detections can be compared exactly.
    const RunResult fromInput = run({"-"}, path("photo.png"));
    ASSERT_EQ(fromInput.exitCode, 0) << fromInput.err;
    const json file = images(fromFile), input = images(fromInput);
    ASSERT_EQ(input.size(), 1u);
    EXPECT_EQ(input[0]["file"], "-");
    EXPECT_EQ(input[0]["detections"], file[0]["detections"]);

    write("empty", {});
    write("notes.txt", text("no picture here\n"));
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string why;
    };
    // Naming "-" twice is a usage error, status 2, while input that holds no picture fails like a
    // bad file, status 1. /dev/null is a device and must still give the same message as an empty
    // file.
    for (const Case& c : std::vector<Case>{
             {{"-", "photo.png", "-"}, "photo.png", 2, "facescan: -: standard input can be read once only"},
             {{"-"}, "empty", 1, "facescan: -: the input is empty"},
             {{"-"}, "notes.txt", 1, "standard input is read as a still image only"},
             {{"-"}, "/dev/null", 1, "facescan: -: the input is empty"}}) {
        SCOPED_TRACE(c.input);
        // An absolute name is used as it is, any other is taken from dir. The first character is
        // read, so input must not be empty.
        const RunResult result = run(c.args, c.input[0] == '/' ? c.input : path(c.input));
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.err.find(c.why), std::string::npos) << result.err;
    }
}

} // namespace
} // namespace facescan::test

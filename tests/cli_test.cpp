// The facescan detect command, run as a program on files made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <stb/stb_image_write.h>

#include "io/image_io.h"
#include "detector/process_frame.h"
#include "model/model_loader.h"
#include "tests/cli_support.h"
#include "tests/test_support.h"

namespace facescan::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using io::RgbImage;

json parseJson(const RunResult& run) {
    json document = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << "not JSON:\n" << run.out;
    return document;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir.path()); }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    RunResult run(const std::vector<std::string>& args) const { return runFacescan(args, dir.path()); }

    TempFile dir{"cli"};
};

std::vector<double> zeros(size_t count) { return std::vector<double>(count, 0.0); }

// Every non-flat window passes the first stage and stage 1 scores every
// candidate 1, so each group becomes a detection.
std::vector<MatVariable> passAllModel() {
    std::vector<MatVariable> model = {scalar("fb", 1e6), scalar("nfullstages", 1)};
    for (MatVariable& v : stageVariables(1, 1, zeros(kWindowPixels), {0.0}, 1.0)) model.push_back(v);
    return model;
}

// A dark picture with one bright rectangle whose top left pixel is
// (left, top), in upright image coordinates.
RgbImage rectangleImage(int width, int height, int left, int top, int rectWidth, int rectHeight) {
    RgbImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 3, 20)};
    for (int y = top; y < top + rectHeight; ++y)
        for (int x = left; x < left + rectWidth; ++x)
            for (int c = 0; c < 3; ++c) image.pixels[(size_t(y) * width + x) * 3 + c] = 230;
    return image;
}

// A strip 23 pixels high is too low for any pyramid level but the first, and
// every window of it spans the whole bar vertically, so the windows that see
// the bar's edges are exactly those centred within 9 columns of it: one group
// whose centre is the bar's centre.  With an odd bar width that centre is a
// whole pixel and survives the detector's rounding unchanged.  The bar lies
// well left of the middle, so a box mirrored left to right lands far away.
RgbImage stripImage() { return rectangleImage(100, 23, 20, 0, 5, 23); }
constexpr double kStripCentreX = 22.5;
constexpr double kStripCentreY = 11.5;

void writePng(const std::string& file, const RgbImage& image) {
    std::string error;
    ASSERT_TRUE(io::writePngFile(file, image, error)) << file << ": " << error;
}

std::vector<unsigned char> pngBytes(const RgbImage& image) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(io::encodePng(image, bytes));
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::vector<unsigned char> jpegBytes(const RgbImage& image) {
    std::vector<unsigned char> bytes;
    auto append = [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<unsigned char>*>(context);
        out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    };
    EXPECT_TRUE(stbi_write_jpg_to_func(append, &bytes, image.width, image.height, 3, image.pixels.data(), 95));
    return bytes;
}

std::vector<unsigned char> pnmBytes(const RgbImage& image, bool grey) {
    const std::string header = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(image.width) + " " +
                               std::to_string(image.height) + "\n255\n";
    std::vector<unsigned char> bytes(header.begin(), header.end());
    for (size_t i = 0; i < image.pixels.size(); i += 3) {
        if (grey) bytes.push_back(image.pixels[i]);
        else bytes.insert(bytes.end(), image.pixels.begin() + long(i), image.pixels.begin() + long(i) + 3);
    }
    return bytes;
}

std::vector<unsigned char> truncated(std::vector<unsigned char> bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// A PNG of any colour type and depth, written by hand (stored deflate
// blocks, no filtering) so the tests can make the kinds the program's own
// encoder never writes.  rows holds each row's bytes as the type packs them.
std::vector<unsigned char> rawPng(int width, int height, uint8_t depth, uint8_t colourType,
                                  const std::vector<std::vector<uint8_t>>& rows,
                                  const std::vector<uint8_t>& palette = {}) {
    auto put32 = [](std::vector<unsigned char>& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
    };
    auto crc = [](const unsigned char* data, size_t size) {
        uint32_t c = 0xffffffffu;
        for (size_t i = 0; i < size; ++i) {
            c ^= data[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return c ^ 0xffffffffu;
    };
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
        put32(png, uint32_t(data.size()));
        const size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        put32(png, crc(png.data() + start, png.size() - start));
    };
    std::vector<unsigned char> header;
    put32(header, uint32_t(width));
    put32(header, uint32_t(height));
    header.insert(header.end(), {depth, colourType, 0, 0, 0});
    chunk("IHDR", header);
    if (!palette.empty()) chunk("PLTE", palette);
    std::vector<unsigned char> raw;
    for (const std::vector<uint8_t>& row : rows) {
        raw.push_back(0);  // no filter
        raw.insert(raw.end(), row.begin(), row.end());
    }
    std::vector<unsigned char> z = {0x78, 0x01};
    uint32_t a = 1, b = 0;
    for (unsigned char v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n >= raw.size() ? 1 : 0);
        z.insert(z.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
        z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
        if (raw.empty()) break;
    }
    put32(z, (b << 16) | a);
    chunk("IDAT", z);
    chunk("IEND", {});
    return png;
}

// The grey image (r = g = b) as a PNG of the given kind.
std::vector<unsigned char> greyPngAs(const RgbImage& image, const std::string& kind) {
    std::vector<std::vector<uint8_t>> rows(size_t(image.height));
    std::vector<uint8_t> palette;
    std::map<uint8_t, uint8_t> index;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const uint8_t v = image.pixels[(size_t(y) * image.width + x) * 3];
            std::vector<uint8_t>& row = rows[size_t(y)];
            if (kind == "grey") row.push_back(v);
            else if (kind == "grey+alpha") row.insert(row.end(), {v, 255});
            else if (kind == "rgba") row.insert(row.end(), {v, v, v, 255});
            else if (kind == "16-bit") row.insert(row.end(), {v, v, v, v, v, v});
            else {
                if (!index.count(v)) {
                    index[v] = uint8_t(index.size());
                    palette.insert(palette.end(), {v, v, v});
                }
                row.push_back(index[v]);
            }
        }
    }
    const int width = image.width, height = image.height;
    if (kind == "grey") return rawPng(width, height, 8, 0, rows);
    if (kind == "grey+alpha") return rawPng(width, height, 8, 4, rows);
    if (kind == "rgba") return rawPng(width, height, 8, 6, rows);
    if (kind == "16-bit") return rawPng(width, height, 16, 2, rows);
    return rawPng(width, height, 8, 3, rows, palette);
}

struct BoxCentre {
    double x;
    double y;
};

BoxCentre centreOf(const json& detection) {
    const json& box = detection["box"];
    return {box["left"].get<double>() + box["width"].get<double>() / 2,
            box["top"].get<double>() + box["height"].get<double>() / 2};
}

// The detection whose box centre lies nearest to (x, y), and its distance.
double nearestCentreDistance(const json& image, double x, double y, json* nearest = nullptr) {
    double best = std::numeric_limits<double>::infinity();
    for (const json& detection : image["detections"]) {
        const BoxCentre c = centreOf(detection);
        const double distance = std::hypot(c.x - x, c.y - y);
        if (distance < best) {
            best = distance;
            if (nearest) *nearest = detection;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------
// Files that cannot be used.

TEST_F(CliTest, BadFilesAreReportedAndTheOthersStillProcessed) {
    writeModel(path("pass.dat"), passAllModel());
    const RgbImage strip = stripImage();
    writePng(path("good.png"), strip);
    writeBytes(path("empty.png"), {});
    writeBytes(path("cut.png"), truncated(pngBytes(strip)));
    writeBytes(path("cut.jpg"), truncated(jpegBytes(strip)));
    writeBytes(path("notes.txt"), {'n', 'o', 't', 'e', 's', '\n'});
    writeBytes(path("huge.pgm"), {'P', '5', '\n', '6', '0', '0', '0', '0', ' ', '6', '0', '0', '0', '0', '\n',
                                  '2', '5', '5', '\n', 0});
    fs::create_directory(path("folder.png"));

    struct BadFile {
        std::string name;
        std::string why;
    };
    const std::vector<BadFile> cases = {
        {"empty.png", "the file is empty"},
        {"cut.png", "cannot decode: damaged or truncated file"},
        {"cut.jpg", "Premature end of JPEG file"}, // the cut falls in the header's tables
        {"folder.png", "is a directory"},
        {"notes.txt", "not a PNG, JPEG or binary PGM/PPM image"},
        {"missing.png", "No such file or directory"},
        {"huge.pgm", "60000 x 60000 pixels"},
    };
    std::vector<std::string> args = {"detect", "--model", "pass.dat", "good.png"};
    for (const BadFile& c : cases) args.insert(args.end(), {c.name, "good.png"});

    for (const char* mode : {"lines", "json"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> modeArgs = args;
        const bool asJson = std::string(mode) == "json";
        if (asJson) modeArgs.insert(modeArgs.begin() + 1, "--json");
        const RunResult result = run(modeArgs);
        EXPECT_EQ(result.exitCode, 1);

        const std::vector<std::string> errors = lines(result.err);
        ASSERT_EQ(errors.size(), cases.size()) << result.err;
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string prefix = "facescan: " + cases[i].name + ": ";
            EXPECT_EQ(errors[i].rfind(prefix, 0), 0u) << errors[i];
            EXPECT_NE(errors[i].find(cases[i].why), std::string::npos) << errors[i];
        }
        if (!asJson) {
            // Every copy of the good image is searched: one detection each.
            const std::vector<std::string> out = lines(result.out);
            ASSERT_EQ(out.size(), cases.size() + 1) << result.out;
            for (const std::string& line : out) EXPECT_EQ(line, out[0]);
            continue;
        }
        const json document = parseJson(result);
        const json& images = document["images"];
        ASSERT_EQ(images.size(), 2 * cases.size() + 1);
        for (size_t i = 0; i < images.size(); ++i) {
            const bool good = i % 2 == 0;
            EXPECT_EQ(images[i].contains("error"), !good) << images[i].dump();
            EXPECT_EQ(images[i].contains("detections"), good) << images[i].dump();
            if (good) {
                EXPECT_EQ(images[i]["detections"], images[0]["detections"]);
            }
        }
    }
}

TEST_F(CliTest, EveryPngKindIsReadAsTheSamePicture) {
    writeModel(path("pass.dat"), passAllModel());
    const RgbImage strip = stripImage();
    writePng(path("rgb.png"), strip);
    const RunResult reference = run({"detect", "--json", "--model", "pass.dat", "rgb.png"});
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const json expected = parseJson(reference)["images"][0]["detections"];
    ASSERT_FALSE(expected.empty());
    for (const char* kind : {"grey", "grey+alpha", "rgba", "16-bit", "palette"}) {
        SCOPED_TRACE(kind);
        writeBytes(path("kind.png"), greyPngAs(strip, kind));
        const RunResult result = run({"detect", "--json", "--model", "pass.dat", "kind.png"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(parseJson(result)["images"][0]["detections"], expected);
    }
}

TEST_F(CliTest, APictureTooLargeToDecodeIsRefusedByItsHeader) {
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("good.png"), stripImage());
    // A decompression bomb: the header claims 30000 x 30000 pixels, and the
    // one row of data there is would inflate to 2.7 GB were it all there.
    std::vector<std::vector<uint8_t>> rows(1, std::vector<uint8_t>(30000, 0));
    writeBytes(path("bomb.png"), rawPng(30000, 30000, 8, 0, rows));
    const RunResult result = run({"detect", "--model", "pass.dat", "bomb.png", "good.png"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("facescan: bomb.png: the picture claims 30000 x 30000 pixels, more than the"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("good.png: "), std::string::npos) << "the next file is still searched";
}

TEST_F(CliTest, UnusableModelsStopBeforeAnyImage) {
    writePng(path("good.png"), rectangleImage(60, 60, 10, 10, 20, 20));
    writeBytes(path("notes.txt"), {'n', 'o', '\n'});
    fs::create_directory(path("folder.dat"));
    struct ModelCase {
        std::string model;
        std::string why;
    };
    for (const ModelCase& c : std::vector<ModelCase>{{"missing.dat", "No such file or directory"},
                                                     {"folder.dat", "it is a directory"},
                                                     {"notes.txt", "damaged or not a model file"}}) {
        SCOPED_TRACE(c.model);
        const RunResult result = run({"detect", "--model", c.model, "good.png"});
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("facescan: cannot use the model " + c.model + ": " + c.why), std::string::npos)
            << result.err;
    }
}

// Without --model: korva.dat in the working directory, else the installed
// one, PREFIX/share/facescan for PREFIX/bin/facescan, else korva.dat beside
// the program, as the build tree has it; a copy of the program in a tree
// of its own shows each.
TEST_F(CliTest, DefaultModelIsTheWorkingDirectorysThenTheInstalledOneThenTheOneBeside) {
    const fs::path bin = path("prefix/bin"), share = path("prefix/share/facescan"), work = path("work");
    for (const fs::path& folder : {bin, share, work}) fs::create_directories(folder);
    const fs::path program = bin / "facescan";
    fs::copy_file(FACESCAN_FACESCAN_EXE, program);
    fs::permissions(program, fs::perms::owner_all);
    writePng((work / "good.png").string(), stripImage());
    struct Case {
        bool inWorkingDirectory, installed, beside;
        std::string expected;   // the model reported; empty: none found
    };
    const Case cases[] = {
        {false, false, false, ""},
        {false, false, true, fs::canonical(bin).string() + "/korva.dat"},
        {false, true, true, fs::canonical(share).string() + "/korva.dat"},
        {true, true, true, "korva.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.empty() ? "no model anywhere" : c.expected);
        const std::pair<fs::path, bool> places[] = {
            {work / "korva.dat", c.inWorkingDirectory}, {share / "korva.dat", c.installed}, {bin / "korva.dat", c.beside}};
        for (const auto& [place, present] : places) {
            fs::remove(place);
            if (present) writeModel(place.string(), passAllModel());
        }
        const RunResult result = runProgram(program.string(), {"detect", "--json", "good.png"}, work.string());
        if (c.expected.empty()) {
            if (result.exitCode == 0) continue;  // a model is installed on this machine at the configured place
            EXPECT_EQ(result.exitCode, 3);
            EXPECT_NE(result.err.find("facescan: no model: neither korva.dat here nor"), std::string::npos) << result.err;
            continue;
        }
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const json document = parseJson(result);
        EXPECT_EQ(document["model"], c.expected);
        EXPECT_FALSE(document["images"][0]["detections"].empty());
    }
}

// ---------------------------------------------------------------------------
// Where the boxes land.

struct MappingCase {
    std::string name;
    RgbImage image;
    std::vector<std::string> options;
    int detectorWidth;
    int detectorHeight;
    double centreX; // where the box centre must be, in the image's own pixels
    double centreY;
    double tolerance;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class BoxMappingTest : public CliTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(BoxMappingTest, BarIsFoundAtItsUprightPosition) {
    const MappingCase& c = GetParam();
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("bar.png"), c.image);
    std::vector<std::string> args = {"detect", "--json", "--model", "pass.dat"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("bar.png");
    const RunResult result = run(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json image = parseJson(result)["images"][0];
    EXPECT_EQ(image["width"], c.image.width);
    EXPECT_EQ(image["height"], c.image.height);
    EXPECT_EQ(image["detectorWidth"], c.detectorWidth);
    EXPECT_EQ(image["detectorHeight"], c.detectorHeight);
    ASSERT_EQ(image["detections"].size(), 1u) << image.dump(1);

    const json& detection = image["detections"][0];
    const BoxCentre centre = centreOf(detection);
    EXPECT_NEAR(centre.x, c.centreX, c.tolerance);
    EXPECT_NEAR(centre.y, c.centreY, c.tolerance);
    // The box is the detector's window, scaled back to the image.
    EXPECT_NEAR(detection["box"]["width"].get<double>(),
                detection["size"].get<double>() * c.image.width / c.detectorWidth, 1e-9);
    EXPECT_NEAR(detection["box"]["height"].get<double>(),
                detection["size"].get<double>() * c.image.height / c.detectorHeight, 1e-9);
}

// Each picture is a strip like stripImage: only the first pyramid level has
// windows and the bar spans the strip, so there is one group around the bar.
// Where its centre is a whole detector pixel the box is exact; where it is a
// half pixel the detector rounds it, and half a detector pixel is allowed.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BoxMappingTest,
    ::testing::Values(
        MappingCase{"AsGiven", stripImage(), {}, 100, 23, kStripCentreX, kStripCentreY, 1e-9},
        // Upright, not flipped: a horizontal bar low in a tall strip.
        MappingCase{"TallAsGiven", rectangleImage(23, 100, 0, 60, 23, 5), {}, 23, 100, 11.5, 62.5, 1e-9},
        // Exactly half: every 2 x 2 block is averaged into one pixel.
        MappingCase{"HalvedToFit", rectangleImage(1280, 46, 40, 0, 10, 46), {"--fit", "640x480", "--phases", "1"}, 640, 23,
                    45.0, 23.0, 1e-9},
        // 1000 / 640 = 1.5625: columns 625 to 649 become exactly 400 to 415,
        // an even width whose centre the detector rounds.
        MappingCase{"ShrunkByAnOddFactor", rectangleImage(1000, 36, 625, 0, 25, 36), {"--fit", "640x480", "--phases", "1"},
                    640, 23, 637.5, 18.0, 0.5 * 1.5625},
        // Larger than the live frame, a picture is searched at its own size.
        MappingCase{"OwnSize", rectangleImage(1280, 23, 40, 0, 11, 23), {"--phases", "1"}, 1280, 23, 45.5, 11.5, 1e-9},
        // Fitting it would leave it 18 pixels high, too low for any window.
        MappingCase{"Native", rectangleImage(800, 23, 600, 0, 5, 23), {"--native"}, 800, 23, 602.5, 11.5, 1e-9},
        MappingCase{"Upscaled", rectangleImage(50, 11, 10, 0, 2, 11), {"--upscale", "2"}, 100, 22, 11.0, 5.5,
                    0.25}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

TEST_F(CliTest, ASquareInAPhotoSizedPictureIsFoundWhereItIs) {
    // Many levels and their merging: the box lands near, not exactly on, the
    // square's centre, and far from where a mirrored or flipped box would.
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("square.png"), rectangleImage(200, 150, 40, 30, 30, 30));
    const RunResult result = run({"detect", "--json", "--model", "pass.dat", "square.png"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json image = parseJson(result)["images"][0];
    EXPECT_LE(nearestCentreDistance(image, 55.0, 45.0), 8.0) << image.dump(1);
    EXPECT_GT(nearestCentreDistance(image, 145.0, 45.0), 30.0);
    EXPECT_GT(nearestCentreDistance(image, 55.0, 105.0), 30.0);
}

TEST_F(CliTest, EveryFormatGivesTheSameBoxes) {
    writeModel(path("pass.dat"), passAllModel());
    const RgbImage strip = stripImage();
    writePng(path("bar.png"), strip);
    writeBytes(path("bar.jpg"), jpegBytes(strip));
    writeBytes(path("bar.ppm"), pnmBytes(strip, false));
    writeBytes(path("bar.pgm"), pnmBytes(strip, true));
    const RunResult result = run({"detect", "--json", "--model", "pass.dat", "bar.png", "bar.jpg", "bar.ppm", "bar.pgm"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json images = parseJson(result)["images"];
    ASSERT_EQ(images.size(), 4u);
    for (const json& image : images) {
        SCOPED_TRACE(image["file"].get<std::string>());
        EXPECT_LE(nearestCentreDistance(image, kStripCentreX, kStripCentreY), 1e-9);
    }
    // The lossless ones agree exactly.
    EXPECT_EQ(images[0]["detections"], images[2]["detections"]);
    EXPECT_EQ(images[0]["detections"], images[3]["detections"]);
}

TEST_F(CliTest, LinesCarryTheUprightBoxAndTheDetectorsValues) {
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("square.png"), rectangleImage(200, 150, 40, 30, 30, 30));
    const RunResult plain = run({"detect", "--model", "pass.dat", "square.png"});
    const RunResult asJson = run({"detect", "--json", "--model", "pass.dat", "square.png"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const json detections = parseJson(asJson)["images"][0]["detections"];
    const std::vector<std::string> out = lines(plain.out);
    ASSERT_GT(out.size(), 1u);
    ASSERT_EQ(out.size(), detections.size());
    for (size_t i = 0; i < out.size(); ++i) {
        double left, top, width, height;
        float x, y, size, score;
        ASSERT_EQ(std::sscanf(out[i].c_str(),
                              "square.png: left=%lf top=%lf width=%lf height=%lf x=%f y=%f size=%f score=%f",
                              &left, &top, &width, &height, &x, &y, &size, &score),
                  8)
            << out[i];
        const json& d = detections[i];
        // Two decimals, halves rounded either way.
        const double tolerance = 0.0051;
        EXPECT_NEAR(left, d["box"]["left"].get<double>(), tolerance);
        EXPECT_NEAR(top, d["box"]["top"].get<double>(), tolerance);
        EXPECT_NEAR(width, d["box"]["width"].get<double>(), tolerance);
        EXPECT_NEAR(height, d["box"]["height"].get<double>(), tolerance);
        EXPECT_EQ(x, d["x"].get<float>());
        EXPECT_EQ(y, d["y"].get<float>());
        EXPECT_EQ(size, d["size"].get<float>());
        EXPECT_EQ(score, d["score"].get<float>());
    }
}

// ---------------------------------------------------------------------------
// The JSON document against the detector itself.

// Stages 1 and 2 pass everything; stage 3 has two seeded units whose scores
// spread around 0, so the survivors carry scores with full mantissas and
// the overlap merging gives fractional centres.
std::vector<MatVariable> spreadScoreModel() {
    std::vector<MatVariable> model = {scalar("fb", -0.2), scalar("nfullstages", 3)};
    for (int k = 1; k <= 2; ++k)
        for (MatVariable& v : stageVariables(k, 1, zeros(kWindowPixels), {0.0}, 1.0)) model.push_back(v);
    std::vector<double> weights(2 * kWindowPixels);
    uint32_t state = 12345;
    for (double& w : weights) {
        state = state * 1664525u + 1013904223u;
        w = double(state >> 8) / double(1 << 24) * 2.0 - 1.0;
    }
    for (MatVariable& v : stageVariables(3, 2, weights, {1.0, -0.5}, 0.0)) model.push_back(v);
    return model;
}

TEST_F(CliTest, JsonFloatsReadBackBitForBit) {
    writeModel(path("spread.dat"), spreadScoreModel());
    const std::string photo = std::string(FACESCAN_SAMPLE_DIR) + "/astronaut.png";
    // At its own size the photo reaches the detector unscaled, so the run
    // below sees the same frame.
    const RunResult result = run({"detect", "--json", "--phases", "1", "--model", "spread.dat", photo});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json image = parseJson(result)["images"][0];

    RgbImage rgb;
    std::string error;
    ASSERT_TRUE(io::readImage(photo, rgb, error)) << error;
    // The camera's layout: bottom row first, blue, green, red.
    std::vector<uint8_t> frame(rgb.pixels.size());
    for (int y = 0; y < rgb.height; ++y)
        for (int x = 0; x < rgb.width; ++x)
            for (int c = 0; c < 3; ++c)
                frame[(size_t(rgb.height - 1 - y) * rgb.width + x) * 3 + c] =
                    rgb.pixels[(size_t(y) * rgb.width + x) * 3 + (2 - c)];
    DetectorState state{};
    ASSERT_TRUE(loadModel(state, path("spread.dat").c_str(), rgb.width, rgb.height));
    int firstStageCount = 0;
    FrameTrace trace{};
    ASSERT_EQ(processFrame(state, frame.data(), rgb.width, rgb.height, firstStageCount, 0, &trace), FrameStatus::ok);

    EXPECT_EQ(image["firstStageCount"], firstStageCount);
    EXPECT_EQ(image["liveAfterStage"], json(std::vector<int>(trace.afterStage, trace.afterStage + 3)));
    EXPECT_EQ(image["groups"], trace.groups);
    const json& detections = image["detections"];
    ASSERT_EQ(detections.size(), size_t(state.detectionCount));
    ASSERT_GT(state.detectionCount, 1) << "the fixture should give several detections";
    bool fractionalCentre = false, distinctScores = false;
    for (int32_t i = 0; i < state.detectionCount; ++i) {
        const Detection& d = state.detections[i];
        const json& j = detections[size_t(i)];
        SCOPED_TRACE(j.dump());
        EXPECT_EQ(std::bit_cast<uint32_t>(j["x"].get<float>()), std::bit_cast<uint32_t>(d.x));
        EXPECT_EQ(std::bit_cast<uint32_t>(j["y"].get<float>()), std::bit_cast<uint32_t>(d.y));
        EXPECT_EQ(std::bit_cast<uint32_t>(j["size"].get<float>()), std::bit_cast<uint32_t>(d.size));
        EXPECT_EQ(std::bit_cast<uint32_t>(j["score"].get<float>()), std::bit_cast<uint32_t>(d.score));
        EXPECT_EQ(j["candidateIndex"], d.candidateIndex);
        // The text must not be longer than the float needs to read back as a
        // double that is the float exactly.
        EXPECT_EQ(j["score"].get<double>(), double(d.score));
        fractionalCentre = fractionalCentre || d.x != std::floor(d.x) || d.y != std::floor(d.y);
        distinctScores = distinctScores || d.score != state.detections[0].score;
    }
    EXPECT_TRUE(fractionalCentre) << "the fixture should exercise fractional centres";
    EXPECT_TRUE(distinctScores) << "the fixture should exercise varied scores";
    releaseModel(state);
}

// ---------------------------------------------------------------------------
// Still pictures: two phases, their merge, the ranking and the list's limit.

double iouOf(const json& a, const json& b) {
    const double ax = a["box"]["left"], ay = a["box"]["top"], aw = a["box"]["width"], ah = a["box"]["height"];
    const double bx = b["box"]["left"], by = b["box"]["top"], bw = b["box"]["width"], bh = b["box"]["height"];
    const double ix = std::min(ax + aw, bx + bw) - std::max(ax, bx);
    const double iy = std::min(ay + ah, by + bh) - std::max(ay, by);
    if (ix <= 0 || iy <= 0) return 0.0;
    return ix * iy / (aw * ah + bw * bh - ix * iy);
}

// By default a picture is searched at its own size and shrunk by 0.866; the
// boxes of both come as one list, most confident first, no two of them
// overlapping by 0.3 or more, each with the highest score merged into it.
TEST_F(CliTest, StillPicturesAreSearchedInTwoPhasesAndMerged) {
    writeModel(path("spread.dat"), spreadScoreModel());
    const std::string photo = std::string(FACESCAN_SAMPLE_DIR) + "/astronaut.png";
    const RunResult twoRun = run({"detect", "--json", "--model", "spread.dat", photo});
    const RunResult oneRun = run({"detect", "--json", "--phases", "1", "--model", "spread.dat", photo});
    ASSERT_EQ(twoRun.exitCode, 0) << twoRun.err;
    ASSERT_EQ(oneRun.exitCode, 0) << oneRun.err;
    const json two = parseJson(twoRun)["images"][0];
    const json one = parseJson(oneRun)["images"][0];
    ASSERT_EQ(two["passes"].size(), 2u);
    EXPECT_EQ(two["passes"][0]["width"], 512);
    EXPECT_EQ(two["passes"][1]["width"], 443);
    EXPECT_EQ(two["passes"][1]["height"], 443);
    ASSERT_EQ(one["passes"].size(), 1u);
    const json& merged = two["detections"];
    ASSERT_GT(merged.size(), 1u) << "the fixture should give several boxes";
    std::set<int> passes;
    for (size_t i = 0; i < merged.size(); ++i) {
        passes.insert(merged[i]["pass"].get<int>());
        EXPECT_GE(merged[i]["confidence"].get<double>(), merged[i]["score"].get<double>());
        if (i > 0) {
            EXPECT_LE(merged[i]["confidence"].get<double>(), merged[i - 1]["confidence"].get<double>());
        }
        for (size_t j = 0; j < i; ++j) EXPECT_LT(iouOf(merged[i], merged[j]), 0.3) << i << " and " << j;
    }
    EXPECT_EQ(passes, (std::set<int>{0, 1})) << "both passes should contribute";
    // The first pass alone is what one phase reports, in the detector's order.
    for (const json& d : one["detections"]) EXPECT_EQ(d["pass"], 0);
    EXPECT_EQ(one["detections"].size(), two["passes"][0]["detections"].get<size_t>());
}

RgbImage noisePicture(int width, int height) {
    RgbImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    uint32_t x = 7;
    for (uint8_t& p : image.pixels) {
        x = x * 1664525u + 1013904223u;
        p = uint8_t(x >> 24);
    }
    return image;
}

// Every window of a textured 640 x 480 picture passes this first stage: far
// more than the list holds.  What does not fit is counted in the JSON and
// told on the error stream; the run still succeeds.
TEST_F(CliTest, WindowsBeyondTheCandidateListAreReported) {
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("noise.png"), noisePicture(640, 480));
    writePng(path("small.png"), noisePicture(100, 80));
    const RunResult result = run({"detect", "--json", "--phases", "1", "--model", "pass.dat", "noise.png", "small.png"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json images = parseJson(result)["images"];
    EXPECT_EQ(images[0]["firstStageCount"], kCandidateCapacity);
    // Level 0 alone has 622 x 462 windows.
    const int64_t dropped = images[0]["droppedCandidates"];
    EXPECT_GT(dropped, 622 * 462 - kCandidateCapacity);
    EXPECT_EQ(images[0]["passes"][0]["droppedCandidates"], dropped);
    EXPECT_NE(result.err.find("facescan: noise.png: warning: " + std::to_string(dropped) +
                              " first-stage windows did not fit"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(images[1]["droppedCandidates"], 0);
    EXPECT_EQ(result.err.find("small.png"), std::string::npos) << result.err;
}

// ---------------------------------------------------------------------------
// Options.

TEST_F(CliTest, BiasMovesTheLastStage) {
    // Four stages; the fourth, the last, scores every candidate -0.5.
    std::vector<MatVariable> model = {scalar("fb", 1e6), scalar("nfullstages", 4)};
    for (int k = 1; k <= 4; ++k)
        for (MatVariable& v : stageVariables(k, 1, zeros(kWindowPixels), {0.0}, k < 4 ? 1.0 : -0.5)) model.push_back(v);
    writeModel(path("biased.dat"), model);
    writePng(path("bar.png"), stripImage());
    for (const auto& [bias, found] : {std::pair{"0", false}, std::pair{"4", false}, std::pair{"6", true}}) {
        SCOPED_TRACE(bias);
        const RunResult result = run({"detect", "--json", "--bias", bias, "--model", "biased.dat", "bar.png"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const json document = parseJson(result);
        EXPECT_EQ(document["bias"], std::stoi(bias));
        EXPECT_EQ(!document["images"][0]["detections"].empty(), found);
    }
}

TEST_F(CliTest, ThreadsKeepTheInputOrder) {
    writeModel(path("pass.dat"), passAllModel());
    std::vector<std::string> args = {"detect", "--model", "pass.dat"};
    for (int i = 0; i < 9; ++i) {
        const std::string name = "square" + std::to_string(i) + ".png";
        writePng(path(name), rectangleImage(200, 150, 20 + 15 * i, 30 + 5 * i, 24 + i, 24 + i));
        args.push_back(name);
    }
    const RunResult single = run(args);
    ASSERT_EQ(single.exitCode, 0) << single.err;
    args.insert(args.begin() + 1, {"--threads", "4"});
    const RunResult pooled = run(args);
    EXPECT_EQ(pooled.exitCode, 0) << pooled.err;
    EXPECT_EQ(pooled.out, single.out);
    EXPECT_EQ(pooled.err, "");
}

TEST_F(CliTest, FrameThreadsGiveTheSameDetections) {
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("big.png"), rectangleImage(1200, 900, 300, 200, 150, 150));
    writePng(path("small.png"), rectangleImage(200, 150, 40, 30, 30, 30));
    const std::vector<std::string> args = {"detect", "--json", "--native", "--model", "pass.dat", "big.png", "small.png"};
    const RunResult single = run(args);
    ASSERT_EQ(single.exitCode, 0) << single.err;
    for (const char* threads : {"2", "5"}) {
        std::vector<std::string> pooled = args;
        pooled.insert(pooled.begin() + 1, {"--frame-threads", threads});
        const RunResult result = run(pooled);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, single.out) << threads << " threads";
    }
}

TEST_F(CliTest, UpscaleRefusesAPictureTooLargeForTheDetector) {
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("big.png"), rectangleImage(1200, 900, 10, 10, 20, 20));
    writePng(path("good.png"), stripImage());
    const RunResult upscaled = run({"detect", "--upscale", "4", "--model", "pass.dat", "big.png", "good.png"});
    EXPECT_EQ(upscaled.exitCode, 1);
    EXPECT_NE(upscaled.err.find("facescan: big.png: detecting at 4800 x 3600 pixels needs a detector larger"),
              std::string::npos)
        << upscaled.err;
    EXPECT_NE(upscaled.out.find("good.png: "), std::string::npos);
    // At its own size the same picture is fine.
    EXPECT_EQ(run({"detect", "--model", "pass.dat", "big.png"}).exitCode, 0);
}

TEST_F(CliTest, BadArgumentsAreUsageErrors) {
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("good.png"), rectangleImage(60, 60, 10, 10, 20, 20));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"detect"},
             {"detect", "--threads", "0", "good.png"},
             {"detect", "--frame-threads", "0", "good.png"},
             {"detect", "--upscale", "5", "good.png"},
             {"detect", "--bias", "x", "good.png"},
             {"detect", "--model", "pass.dat", "--out", "copy.png", "good.png", "good.png"},
             {"detect", "--model", "pass.dat", "--out", "nowhere/", "good.png"},
             {"detect", "--model", "pass.dat", "--out", "good.png", "good.png"},
         }) {
        const RunResult result = run(args);
        EXPECT_EQ(result.exitCode, 2) << args.back() << ": " << result.err;
        EXPECT_NE(result.err, "");
    }
    EXPECT_EQ(readBytes(path("good.png")), pngBytes(rectangleImage(60, 60, 10, 10, 20, 20))) << "the input was changed";
}

// ---------------------------------------------------------------------------
// Annotated copies.

bool isRed(const RgbImage& image, int x, int y) {
    const uint8_t* p = image.pixels.data() + (size_t(y) * image.width + x) * 3;
    return p[0] == 255 && p[1] == 0 && p[2] == 0;
}

TEST_F(CliTest, OutWritesTheUprightFrameWithItsBoxes) {
    writeModel(path("pass.dat"), passAllModel());
    const RgbImage strip = stripImage();
    writePng(path("bar.png"), strip);
    fs::create_directory(path("copies"));
    const RunResult result = run({"detect", "--json", "--model", "pass.dat", "--out", "copies", "bar.png"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const json image = parseJson(result)["images"][0];
    ASSERT_EQ(image["detections"].size(), 1u);

    RgbImage copy;
    std::string error;
    ASSERT_TRUE(io::readImage(path("copies/bar-faces.png"), copy, error)) << error;
    ASSERT_EQ(copy.width, strip.width);
    ASSERT_EQ(copy.height, strip.height);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path("copies"))) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"bar-faces.png"}) << "no temporary file is left behind";

    // Row 20 lies below the thumbnail strip and inside the box: red within a
    // pixel or two of both edges of the reported box, and nowhere else.
    const json& box = image["detections"][0]["box"];
    const double left = box["left"].get<double>();
    const double right = left + box["width"].get<double>();
    std::vector<int> redColumns;
    for (int x = 0; x < copy.width; ++x)
        if (isRed(copy, x, 20)) redColumns.push_back(x);
    ASSERT_EQ(redColumns.size(), 2u);
    EXPECT_NEAR(redColumns[0], left, 1.5);
    EXPECT_NEAR(redColumns[1], right - 1, 1.5);
    // Upright, not mirrored: the bar is still where it was.
    for (int x : {22, 40, 77}) {
        const size_t i = (size_t(20) * strip.width + x) * 3;
        EXPECT_EQ(copy.pixels[i], strip.pixels[i]) << "column " << x;
    }
    // One grey thumbnail at the top left, showing the bar's window.
    bool grey = true, showsBar = false;
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 19; ++x) {
            const uint8_t* p = copy.pixels.data() + (size_t(y) * copy.width + x) * 3;
            grey = grey && p[0] == p[1] && p[1] == p[2];
            showsBar = showsBar || p[0] > 200;
        }
    EXPECT_TRUE(grey);
    EXPECT_TRUE(showsBar);
}

TEST_F(CliTest, AFailedCopyKeepsTheResultsAndFails) {
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("bar.png"), stripImage());
    const RunResult result = run({"detect", "--model", "pass.dat", "--out", "missing/copy.png", "bar.png"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("bar.png: left="), std::string::npos);
    EXPECT_NE(result.err.find("facescan: bar.png: cannot write missing/copy.png: No such file or directory"),
              std::string::npos)
        << result.err;
}

TEST_F(CliTest, OutReplacesAnEarlierCopy) {
    writeModel(path("pass.dat"), passAllModel());
    writePng(path("bar.png"), stripImage());
    writeBytes(path("copy.png"), {'o', 'l', 'd'});
    const RunResult result = run({"detect", "--model", "pass.dat", "--out", "copy.png", "bar.png"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    RgbImage copy;
    std::string error;
    EXPECT_TRUE(io::readImage(path("copy.png"), copy, error)) << error;
}

} // namespace
} // namespace facescan::test

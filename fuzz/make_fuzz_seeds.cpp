// Writes the fuzzers' seed corpora: a few valid and slightly damaged model
// files into DIR, or with --images one small picture of every kind the
// image readers take.
#include <cstdio>
#include <string>
#include <vector>

#include "model/mat_writer.h"
#include "model/model_loader.h"
#include "tests/image_fixtures.h"

using facescan::MatVariable;

namespace {

// Builds one stage's variables with repeatable weights. The remainder spreads them over -127 to
// 127, so each lies within plus or minus scale: index 1 gives 7919 % 255 = 14, then -113 / 127,
// about -0.89 times scale. As 7919 and 255 share no factor, 255 consecutive weights take every
// level once.
std::vector<MatVariable> stage(int k, int nhidden, double scale, double bias) {
    std::vector<double> winput(size_t(nhidden) * 361);
    for (size_t i = 0; i < winput.size(); ++i) winput[i] = scale * double(int(i * 7919 % 255) - 127) / 127.0;
    std::vector<double> whidden(size_t(nhidden), 1.0);
    return {{facescan::stageVariableName(k, "nhidden"), 1, 1, {double(nhidden)}},
            {facescan::stageVariableName(k, "winput"), nhidden, 361, winput},
            {facescan::stageVariableName(k, "whidden"), nhidden, 1, whidden},
            {facescan::stageVariableName(k, "bias"), 1, 1, {bias}}};
}

// Stages are numbered from 1, and the weights grow with the number: stage 1 is scaled by 0.05,
// stage 6 by 0.30.
std::vector<MatVariable> model(int stages, int nhidden) {
    std::vector<MatVariable> variables = {{"fb", 1, 1, {-0.4}}, {"nfullstages", 1, 1, {double(stages)}}};
    for (int k = 1; k <= stages; ++k) {
        for (MatVariable& v : stage(k, nhidden, 0.05 * k, 0.5)) variables.push_back(v);
    }
    return variables;
}

// Creates or replaces the file; the directory must already exist.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered bytes may reach the disk only at the close, so its result counts too. It is tested
    // first so that the file is closed even after a short write.
    return std::fclose(file) == 0 && written;
}

bool writeImageSeeds(const std::string& dir) {
    using facescan::test::JpegKind;
    using facescan::test::PngKind;
    // Odd sizes, so partial blocks, rows and bytes are all exercised.
    const facescan::io::RgbImage image = facescan::test::patternImage(13, 9);
    // Exif orientations 6 and 8 are quarter turns, which swap the sides: upright, the 13 x 9
    // picture is 9 x 13.
    const std::vector<uint8_t> exif = facescan::test::exifOrientationBlock(6, false, false);
    const std::vector<uint8_t> app1 = facescan::test::exifOrientationBlock(8, true, true);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds = {
        {"rgb.png", facescan::test::pngFile(image, PngKind::rgb)},
        {"grey.png", facescan::test::pngFile(image, PngKind::grey)},
        {"grey-alpha.png", facescan::test::pngFile(image, PngKind::greyAlpha)},
        {"rgba.png", facescan::test::pngFile(image, PngKind::rgba)},
        {"rgb16.png", facescan::test::pngFile(image, PngKind::rgb16)},
        {"grey16.png", facescan::test::pngFile(image, PngKind::grey16)},
        {"palette.png", facescan::test::pngFile(image, PngKind::palette)},
        {"interlaced.png", facescan::test::pngFile(image, PngKind::interlaced)},
        {"exif.png", facescan::test::pngFile(image, PngKind::rgb, exif)},
        {"baseline.jpg", facescan::test::jpegFile(image, JpegKind::baseline, 90)},
        {"progressive.jpg", facescan::test::jpegFile(image, JpegKind::progressive, 90)},
        {"grey.jpg", facescan::test::jpegFile(image, JpegKind::grey, 90)},
        {"exif.jpg", facescan::test::jpegFile(image, JpegKind::baseline, 75, app1)},
        {"grey.pgm", facescan::test::pnmFile(image, true, 255)},
        {"grey16.pgm", facescan::test::pnmFile(image, true, 65535)},
        {"rgb.ppm", facescan::test::pnmFile(image, false, 255)},
        {"rgb16.ppm", facescan::test::pnmFile(image, false, 1000)},
    };
    // The first failure ends the writing, and main reports it.
    for (const auto& [name, bytes] : seeds)
        if (!writeFile(dir + "/" + name, bytes)) return false;
    return true;
}

} // namespace

// Exit status 0 means that the seeds were written, 1 that a write failed and 2 that the arguments
// were wrong.
int main(int argc, char** argv) {
    const bool images = argc == 3 && std::string(argv[1]) == "--images";
    if (argc != 2 && !images) {
        std::fprintf(stderr, "usage: make_fuzz_seeds [--images] DIR\n");
        return 2;
    }
    // DIR is the last argument in both forms of the command.
    const std::string dir = argv[argc - 1];
    if (images) {
        if (writeImageSeeds(dir)) return 0;
        std::perror("make_fuzz_seeds");
        return 1;
    }
    // A model with no stages at all, so nfullstages is 0 and no stage variables follow.
    bool ok = facescan::writeMatFile(dir + "/empty-cascade.mat", {{"fb", 1, 1, {-100.0}}, {"nfullstages", 1, 1, {0.0}}});
    // The write stands before "&& ok", so each later file is still attempted after an earlier one
    // fails.
    ok = facescan::writeMatFile(dir + "/one-stage.mat", model(1, 2)) && ok;
    ok = facescan::writeMatFile(dir + "/six-stages.mat", model(6, 1)) && ok;
    // The single stage has no hidden units, so its winput and whidden variables are left out
    // altogether, a shape that stage() does not produce.
    ok = facescan::writeMatFile(dir + "/pass-all.mat",
                                {{"fb", 1, 1, {100.0}}, {"nfullstages", 1, 1, {1.0}}, {"net01_nhidden", 1, 1, {0.0}},
                                 {"net01_bias", 1, 1, {1.0}}}) && ok;
    if (!ok) {
        std::perror("make_fuzz_seeds");
        return 1;
    }
    return 0;
}

// Decoding the bundled photo in each format the programs read, from
// memory, through the same readers a file goes through.  Built as its own
// program: it is about files, not frames, and has no place in the table of
// frame sizes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "io/image_io.h"
#include "tests/image_fixtures.h"

namespace facescan::bench {
namespace {

const io::RgbImage& photo() {
    static const io::RgbImage image = [] {
        io::RgbImage loaded;
        std::string error;
        if (!io::readImage(FACESCAN_BENCH_PHOTO, loaded, error)) {
            std::fprintf(stderr, "facescan-image-bench: cannot read %s: %s\n", FACESCAN_BENCH_PHOTO, error.c_str());
            std::exit(1);
        }
        return loaded;
    }();
    return image;
}

void decode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
    io::RgbImage image;
    std::string error;
    for (auto _ : state) {
        if (!io::decodeImageData(bytes, image, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(image.pixels.data());
    }
    if (image.width != photo().width || image.height != photo().height) state.SkipWithError("wrong size decoded");
    state.counters["bytes"] = double(bytes.size());
    state.counters["px/ns"] = benchmark::Counter(double(image.width) * image.height * double(state.iterations()) / 1e9,
                                                 benchmark::Counter::kIsRate);
}

const bool registered = [] {
    using test::JpegKind;
    using test::PngKind;
    struct Kind {
        const char* name;
        std::vector<uint8_t> (*make)();
    };
    static const Kind kinds[] = {
        {"png_rgb", [] { return test::pngFile(photo(), PngKind::rgb); }},
        {"png_rgb16", [] { return test::pngFile(photo(), PngKind::rgb16); }},
        {"png_interlaced", [] { return test::pngFile(photo(), PngKind::interlaced); }},
        {"jpeg_baseline", [] { return test::jpegFile(photo(), JpegKind::baseline, 90); }},
        {"jpeg_progressive", [] { return test::jpegFile(photo(), JpegKind::progressive, 90); }},
        {"ppm", [] { return test::pnmFile(photo(), false, 255); }},
        {"pgm16", [] { return test::pnmFile(photo(), true, 65535); }},
    };
    // Each file is made when its benchmark first runs, so a filter that
    // leaves it out costs nothing.
    static std::vector<uint8_t> files[std::size(kinds)];
    for (size_t i = 0; i < std::size(kinds); ++i) {
        benchmark::RegisterBenchmark(kinds[i].name, [i](benchmark::State& state) {
            if (files[i].empty()) files[i] = kinds[i].make();
            decode(state, files[i]);
        })->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
    }
    return true;
}();

} // namespace
} // namespace facescan::bench

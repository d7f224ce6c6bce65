// Frames and detector states shared by the benchmarks: real photo frames at
// the benchmarked sizes and a detector loaded with the trained model.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "detector/detector_state.h"

namespace facescan::bench {

// The frame sizes every per-stage benchmark runs at.
struct FrameSize {
    int width;
    int height;
};
extern const FrameSize kFrameSizes[3];

// The bundled photo scaled to width x height (aspect kept, centre cropped),
// as a bottom-up BGR frame.
const std::vector<uint8_t>& photoFrame(int width, int height);

// Frame k of kChangingFrames that differ the way a camera's do: the photo
// zoomed in a little further each time.  A frame timed over and over
// teaches the processor's branch predictors its own branches; frames that
// change show what a live picture costs.
constexpr int kChangingFrames = 8;
const std::vector<uint8_t>& changingFrame(int width, int height, int k);

// A detector loaded once with the trained model (or, if the build has none,
// a generated model with the same stage layout).
DetectorState& loadedDetector();

// Steps of the frame, in driver order; prepareUntil runs every step before
// the named one on the photo frame, so a benchmark can time that step alone.
enum class Step { pyramids, statistics, firstStage, stagesBeforeGrouping, grouping, stagesAfterGrouping,
                  normalisation, finalStage, overlaps, drawing };
void prepareUntil(DetectorState& state, int width, int height, Step step);

// Registers a benchmark at every frame size and reports pixels per second.
// With manualTime the body times itself (benchmark::State::SetIterationTime).
void registerAtFrameSizes(const char* name, void (*body)(benchmark::State&, int width, int height),
                          bool manualTime = false);

} // namespace facescan::bench

/*
 * Times patch normalisation over the candidate list, which is changed in place.
 */
#include <vector>

#include "bench/bench_support.h"
#include "detector/patch_normalisation.h"

namespace facescan::bench {
namespace {

void normalisation(benchmark::State& state, int w, int h) {
    DetectorState& s = loadedDetector();
    prepareUntil(s, w, h, Step::normalisation);
    const std::vector<Candidate> before(s.candidates, s.candidates + s.candidateCount);
    for (auto _ : state) {
        normalisePatches(s.candidates, s.candidateCount);
        // Whole entries are restored, patches included, so that no pass starts from patches
        // already normalised; the pause keeps the copy out of the figure.
        state.PauseTiming();
        std::copy(before.begin(), before.end(), s.candidates);
        state.ResumeTiming();
    }
    state.counters["candidates"] = s.candidateCount;
}

const bool registered = (registerAtFrameSizes("patch_normalisation", normalisation), true);

} // namespace
} // namespace facescan::bench

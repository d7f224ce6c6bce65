/*
 * Merges detections in place by testing each one against the others still standing and folding it
 * into the first that is close enough. A fold moves the target's centre and size, and later tests
 * use the moved values, so the result depends on list order.
 */
#include "detector/overlap_elimination.h"

#include <cmath>

namespace facescan {

namespace {

bool closeEnough(const Detection& i, const Detection& j) {
    const float larger = j.size < i.size ? i.size : j.size;
    const double distance = double(std::fabs(j.x - i.x)) + double(std::fabs(j.y - i.y));
    // Sizes 20 and 30 give a limit of 6: offsets of 3 and 2 merge, 4 and 3 do not.
    return 0.2 * double(larger) > distance;
}

// The absorbed entry counts once, whatever it had absorbed itself.
void fold(const Detection& from, Detection& into, int32_t mergedSoFar) {
    // A running mean: size 20 with count 2 absorbing size 26 becomes (40 + 26) / 3 = 22. The
    // target keeps its own candidateIndex.
    const float c = static_cast<float>(mergedSoFar);
    into.size = (c * into.size + from.size) / (c + 1.0f);
    into.x = (c * into.x + from.x) / (c + 1.0f);
    into.y = (c * into.y + from.y) / (c + 1.0f);
    if (from.confidence > into.confidence) into.confidence = from.confidence;
}

} // namespace

void eliminateOverlaps(Detection* detections, int32_t& detectionCount, uint8_t* removed, int32_t* mergeCount) {
    const int32_t n = detectionCount;
    for (int32_t e = 0; e < n; ++e) {
        removed[e] = 0;
        mergeCount[e] = 1;
    }
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n && !removed[i]; ++j) {
            if (j == i || removed[j]) continue;
            if (!closeEnough(detections[i], detections[j])) continue;
            fold(detections[i], detections[j], mergeCount[j]);
            mergeCount[j] += 1;
            removed[i] = 1;
        }
    }
    int32_t kept = 0;
    for (int32_t e = 0; e < n; ++e) {
        if (removed[e]) continue;
        if (kept != e) detections[kept] = detections[e];
        ++kept;
    }
    detectionCount = kept;
}

} // namespace facescan

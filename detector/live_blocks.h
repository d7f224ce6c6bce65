// The walk the two stage evaluators share: the live candidates of a list in
// list order, handed on a few at a time so that each unit's weights are read
// once per block.
#pragma once

#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Calls scoreBlock(block, n) for consecutive blocks of up to kBlock live
// candidates (score > 0); only the last block can be shorter.  retire(c) is
// asked first of each live candidate and, when it returns true, the
// candidate (which retire has marked dead) joins no block.
template <int kBlock, typename Retire, typename ScoreBlock>
void forEachLiveBlock(Candidate* candidates, int32_t count, Retire&& retire, ScoreBlock&& scoreBlock) {
    Candidate* block[kBlock];
    int n = 0;
    for (int32_t c = 0; c < count; ++c) {
        Candidate& candidate = candidates[c];
        if (!(candidate.score > 0.0f) || retire(candidate)) continue;
        block[n++] = &candidate;
        if (n == kBlock) {
            scoreBlock(block, n);
            n = 0;
        }
    }
    if (n > 0) scoreBlock(block, n);
}

} // namespace facescan

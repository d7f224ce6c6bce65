// The walk the two stage evaluators share: the live candidates of a list in
// list order, handed on a few at a time so that each unit's weights are read
// once per block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "detector/detector_state.h"

namespace facescan {

// Asks for the record kBlock places on to be brought into the cache: a
// block's units take long enough for it to arrive, and without it every
// block would begin by waiting on its patches from memory (a first-stage
// list is a few megabytes).
template <int kBlock>
void fetchAhead(const Candidate* candidates, int32_t c, int32_t count) {
    if (count - c <= kBlock) return;
    const char* record = reinterpret_cast<const char*>(candidates + c + kBlock);
    for (size_t offset = 0; offset < sizeof(Candidate); offset += 64) __builtin_prefetch(record + offset);
    __builtin_prefetch(record + sizeof(Candidate) - 1);
}

// Calls scoreBlock(block, n) for consecutive blocks of up to kBlock live
// candidates (score > 0); only the last block can be shorter.  A live
// candidate for which retired(c) holds is marked dead (score 0) instead and
// joins no block; retired reads the candidate and changes nothing.  Whether
// a candidate is live follows no pattern a processor can predict, so it
// moves the block's end rather than choosing a path.
template <int kBlock, typename Retired, typename ScoreBlock>
void forEachLiveBlock(Candidate* candidates, int32_t count, Retired&& retired, ScoreBlock&& scoreBlock) {
    Candidate* block[kBlock];
    int n = 0;
    for (int32_t c = 0; c < count; ++c) {
        Candidate& candidate = candidates[c];
        const bool live = candidate.score > 0.0f;
        const bool retire = live & retired(candidate);
        if (retire) candidate.score = 0.0f;
        fetchAhead<kBlock>(candidates, c, count);
        block[n] = &candidate;
        n += live & !retire;
        if (n == kBlock) {
            scoreBlock(block, n);
            n = 0;
        }
    }
    if (n > 0) scoreBlock(block, n);
}

} // namespace facescan

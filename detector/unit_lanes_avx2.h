// The network stages' unit arithmetic in eight AVX2 lanes, one candidate to
// a lane: shared by the AVX2 and the AVX-VNNI kernels, which differ only in
// how they form the dot products.
#pragma once

#include <immintrin.h>

#include "detector/detector_state.h"
#include "detector/kernel_exp_avx2.h"

namespace facescan {

// One unit's output in eight lanes from its dot products: the unit
// arithmetic of unitOutput, each step the same single- or double-precision
// operation.
struct UnitLanesAvx2 {
    __m256 mean;
    __m256 twiceInvDev;
    __m256 step;

    // The outputs of kUnits units from u on, every step for all of them
    // before the next (see kernelExps8).
    template <int kUnits>
    void outputs(const __m256i dots[kUnits], const NetStage& stage, int32_t u, __m256 out[kUnits]) const {
        for (int i = 0; i < kUnits; ++i) {
            __m256 t = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dots[i]), step),
                                     _mm256_mul_ps(_mm256_set1_ps(stage.weightSum[u + i]), mean));
            t = _mm256_mul_ps(t, twiceInvDev);
            out[i] = kernelArgument8(_mm256_sub_ps(_mm256_set1_ps(stage.weightSquareSum[u + i] + 361.0f), t));
        }
        kernelExps8<kUnits>(out);
        for (int i = 0; i < kUnits; ++i) out[i] = _mm256_mul_ps(out[i], _mm256_set1_ps(stage.hiddenWeights[u + i]));
    }
};

} // namespace facescan

// The AVX-VNNI kernels, gathered with the AVX2 ones into a table of
// kernels.h, for processors with the 8-bit dot-product instructions on
// 256-bit registers but without AVX-512.  Each has the signature and the
// bits of its scalar twin; the files are built with AVX2 and AVX-VNNI
// enabled and called only when the processor has them.
#pragma once

#include <cstdint>

#include "detector/kernels.h"

namespace facescan {

void firstStageRowPassAvxVnni(const uint8_t* row, int width, int32_t* quads, float* const out[3]);
void stageSumsAvxVnni(const uint8_t* const* patches, int patchCount, const NetStage& stage, const float* means,
                      const float* twiceInvDevs, float* sums);

} // namespace facescan

// The AVX-512 kernels, one file per stage, gathered into the table of
// kernels.h.  Each has the signature and the bits of its scalar twin; the
// files are built with AVX-512 (F, BW, VL, VNNI) enabled and called only
// when the processor has it.  Kernels without an AVX-512 version of their
// own are the AVX2 ones (kernels_avx2.h).
#pragma once

#include <cstdint>

#include "detector/kernels.h"

namespace facescan {

} // namespace facescan

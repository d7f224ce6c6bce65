// The table of NEON kernels, offered on 64-bit ARM.  Each kernel, in the
// file of its stage, gives exactly the bits of its scalar twin.
#include "detector/kernels_neon.h"

#include "detector/final_stage.h"
#include "detector/first_stage.h"
#include "detector/network_stage.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

namespace facescan {

namespace {

// The banded first stage has no NEON versions yet; its scalar twins stand in.
const DetectorKernels kNeonKernels = {
    "neon",             firstStageRowPassScalar, firstStageColumnPassScalar, windowOutputsNeon,
    firstStageRowScalar, patchDotNeon,            stageSumsNeon,              patchDistanceNeon,   finalSumsNeon,
};

} // namespace

const DetectorKernels* neonKernels() {
    return &kNeonKernels;
}

} // namespace facescan

#else

namespace facescan {

const DetectorKernels* neonKernels() {
    return nullptr;
}

} // namespace facescan

#endif

// The table of NEON kernels, offered on 64-bit ARM.  Each kernel, in the
// file of its stage, gives exactly the bits of its scalar twin; the window
// statistics' row sums, the grey conversion and the patch copy are the
// scalar twins themselves for now.
#include "detector/kernels_neon.h"

#include "detector/first_stage.h"
#include "detector/grey_conversion.h"
#include "detector/window_statistics.h"

#if defined(__aarch64__) && defined(FACESCAN_HAVE_NEON)

namespace facescan {

namespace {

const DetectorKernels kNeonKernels = {
    "neon",            firstStageRowPassNeon, firstStageColumnPassNeon, windowOutputsNeon,
    firstStageRowNeon, patchDotNeon,          stageSumsNeon,            patchDistanceNeon, finalSumsNeon,
    windowRowSumsScalar, windowSumsStepScalar, convertToGreyScalar, copyPatchScalar, sampleColumnsNeon,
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

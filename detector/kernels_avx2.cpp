// The table of AVX2 kernels, offered when the processor has AVX2 and FMA,
// which the last stage's kernels need (processors with AVX2 have FMA as
// well, short of a virtual machine that hides it).  Each
// kernel, in the file of its stage, gives exactly the bits of its scalar twin.
#include "detector/kernels_avx2.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX2)

namespace facescan {

namespace {


const DetectorKernels kAvx2Kernels = {
    "avx2",           firstStageRowPassAvx2, firstStageColumnPassAvx2, windowOutputsAvx2,
    firstStageRowAvx2, patchDotAvx2,     stageSumsAvx2,       patchDistanceAvx2, finalSumsAvx2,
    windowRowSumsAvx2, windowSumsStepAvx2, convertToGreyAvx2, copyPatchAvx2, sampleColumnsAvx2,
};

} // namespace

const DetectorKernels* avx2Kernels() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kAvx2Kernels : nullptr;
}

} // namespace facescan

#else

namespace facescan {

const DetectorKernels* avx2Kernels() {
    return nullptr;
}

} // namespace facescan

#endif

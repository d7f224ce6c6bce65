// The table of AVX-512 kernels, offered when the processor has AVX-512 F,
// BW, VL and VNNI, and AVX2 and FMA, which the kernels of the table that
// have no AVX-512 version of their own need.  Each kernel, in the file of
// its stage, gives exactly the bits of its scalar twin.
#include "detector/kernels_avx512.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVX512)

#include "detector/kernels_avx2.h"

namespace facescan {

namespace {

const DetectorKernels kAvx512Kernels = {
    "avx512",          firstStageRowPassAvx512, firstStageColumnPassAvx512, windowOutputsAvx512,
    firstStageRowAvx512, patchDotAvx512,        stageSumsAvx512,          patchDistanceAvx512, finalSumsAvx512,
    windowRowSumsAvx512, windowSumsStepAvx512, convertToGreyAvx2, copyPatchAvx2,
};

} // namespace

const DetectorKernels* avx512Kernels() {
    const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
                           __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported ? &kAvx512Kernels : nullptr;
}

} // namespace facescan

#else

namespace facescan {

const DetectorKernels* avx512Kernels() {
    return nullptr;
}

} // namespace facescan

#endif

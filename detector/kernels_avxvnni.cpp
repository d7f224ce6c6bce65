// The table of AVX-VNNI kernels, offered when the processor has AVX-VNNI,
// AVX2 and FMA: the AVX2 table but for the network stages, whose 8-bit dot
// products are what the instructions exist for.  Each kernel, in the file
// of its stage, gives exactly the bits of its scalar twin.
#include "detector/kernels_avxvnni.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVXVNNI)

#include "detector/kernels_avx2.h"

namespace facescan {

namespace {

const DetectorKernels kAvxVnniKernels = {
    "avxvnni",         firstStageRowPassAvx2, firstStageColumnPassAvx2, windowOutputsAvx2,
    firstStageRowAvx2, patchDotAvx2,          stageSumsAvxVnni,         patchDistanceAvx2, finalSumsAvx2,
    windowRowSumsAvx2, windowSumsStepAvx2,    convertToGreyAvx2,        copyPatchAvx2,
};

} // namespace

const DetectorKernels* avxVnniKernels() {
    const bool supported =
        __builtin_cpu_supports("avxvnni") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported ? &kAvxVnniKernels : nullptr;
}

} // namespace facescan

#else

namespace facescan {

const DetectorKernels* avxVnniKernels() {
    return nullptr;
}

} // namespace facescan

#endif

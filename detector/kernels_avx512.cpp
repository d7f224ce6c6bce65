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
    windowRowSumsAvx512, windowSumsStepAvx512, convertToGreyAvx2, copyPatchAvx2, sampleColumnsAvx2,
};

// The table, with the byte permutes of VBMI for the sampling where the
// processor has them (nearly all that have VNNI; a few have not).
DetectorKernels avx512KernelsHere() {
    DetectorKernels table = kAvx512Kernels;
#if defined(FACESCAN_HAVE_AVX512_VBMI)
    if (__builtin_cpu_supports("avx512vbmi")) table.sampleColumns = sampleColumnsAvx512Vbmi;
#endif
    return table;
}

} // namespace

const DetectorKernels* avx512Kernels() {
    const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
                           __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (!supported) return nullptr;
    static const DetectorKernels table = avx512KernelsHere();
    return &table;
}

} // namespace facescan

#else

namespace facescan {

const DetectorKernels* avx512Kernels() {
    return nullptr;
}

} // namespace facescan

#endif

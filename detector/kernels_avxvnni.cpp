// The table of AVX-VNNI kernels, offered when the processor has AVX-VNNI,
// AVX2 and FMA: the AVX2 table but for the kernels of 8-bit dot products,
// which the instructions exist for: the first stage's row pass and the
// network stages.  Each kernel, in the file of its stage, gives exactly the
// bits of its scalar twin.
#include "detector/kernels_avxvnni.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVXVNNI)

#include <cpuid.h>

#include "detector/kernels_avx2.h"

namespace facescan {

namespace {

// Leaf 7, subleaf 1, EAX bit 4, read directly: not every compiler's
// __builtin_cpu_supports knows the feature's name yet.  The operating
// system's saving of the 256-bit registers is what the AVX2 check covers.
bool processorHasAvxVnni() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 1, &a, &b, &c, &d) != 0 && (a & (1u << 4)) != 0;
}

const DetectorKernels kAvxVnniKernels = {
    "avxvnni",         firstStageRowPassAvxVnni, firstStageColumnPassAvx2, windowOutputsAvx2,
    firstStageRowAvx2, patchDotAvx2,          stageSumsAvxVnni,         patchDistanceAvx2, finalSumsAvx2,
    windowRowSumsAvx2, windowSumsStepAvx2,    convertToGreyAvx2,        copyPatchAvx2,
};

} // namespace

const DetectorKernels* avxVnniKernels() {
    const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && processorHasAvxVnni();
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

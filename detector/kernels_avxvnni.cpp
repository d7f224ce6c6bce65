// The table of AVX-VNNI kernels, offered when the processor has AVX-VNNI,
// AVX2 and FMA: the AVX2 table but for the kernels of 8-bit dot products,
// which the instructions exist for: the first stage's row pass and the
// network stages.  Each kernel, in the file of its stage, gives exactly the
// bits of its scalar twin.
#include "detector/kernels_avxvnni.h"

#if defined(__x86_64__) && defined(FACESCAN_HAVE_AVXVNNI)

#include "detector/kernels_avx2.h"

namespace facescan {

namespace {

// Leaf 7 of the processor's identification, subleaf `subleaf`: EAX.
uint32_t leafSevenEax(uint32_t subleaf) {
    uint32_t a = 7, b = 0, c = subleaf, d = 0;
    asm("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    return a;
}

// Leaf 7, subleaf 1, EAX bit 4, read directly: not every compiler's
// __builtin_cpu_supports knows the feature's name yet.  Leaf 7 is there
// wherever AVX2 is, which it reports; subleaf 0's EAX is the last subleaf.
// The operating system's saving of the 256-bit registers is what the AVX2
// check covers.
bool processorHasAvxVnni() {
    return leafSevenEax(0) >= 1 && (leafSevenEax(1) & (1u << 4)) != 0;
}

const DetectorKernels kAvxVnniKernels = {
    "avxvnni",         firstStageRowPassAvxVnni, firstStageColumnPassAvx2, windowOutputsAvx2,
    firstStageRowAvx2, patchDotAvx2,          stageSumsAvxVnni,         patchDistanceAvx2, finalSumsAvx2,
    windowRowSumsAvx2, windowSumsStepAvx2,    convertToGreyAvx2,        copyPatchAvx2, sampleColumnsAvx2,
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

/*
 * Picks the table of kernels the detector calls through and keeps it in one atomic pointer. The
 * first use of chosen() runs bestKernels; later calls of kernels() only load the pointer, until
 * forceScalarKernels replaces it.
 */
#include "detector/kernels.h"

#include <atomic>
#include <cstdlib>

#include "detector/final_stage.h"
#include "detector/first_stage.h"
#include "detector/network_stage.h"
#include "detector/window_statistics.h"

namespace facescan {

const DetectorKernels kScalarKernels = {
    "scalar",          firstStageRowPassScalar, firstStageColumnPassScalar, windowOutputsScalar,
    firstStageRowScalar, patchDotScalar,    stageSumsScalar,     patchDistanceScalar, finalSumsScalar,
};

namespace {

const DetectorKernels* bestKernels() {
    // Only the variable's presence counts, so an empty value also selects the scalar table.
    if (std::getenv("FACESCAN_FORCE_SCALAR") != nullptr) return &kScalarKernels;
    const DetectorKernels* vector = vectorKernels();
    return vector != nullptr ? vector : &kScalarKernels;
}

std::atomic<const DetectorKernels*>& chosen() {
    static std::atomic<const DetectorKernels*> table{bestKernels()};
    return table;
}

} // namespace

const DetectorKernels* vectorKernels() {
    if (const DetectorKernels* avx2 = avx2Kernels()) return avx2;
    return neonKernels();
}

const DetectorKernels& kernels() {
    return *chosen().load(std::memory_order_relaxed);
}

void forceScalarKernels(bool scalar) {
    // Going back to the best table reads the environment again, so FACESCAN_FORCE_SCALAR still
    // wins over false.
    chosen().store(scalar ? &kScalarKernels : bestKernels(), std::memory_order_relaxed);
}

} // namespace facescan

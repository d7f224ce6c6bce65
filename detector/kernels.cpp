/*
 * Chooses the table of function pointers behind the detector's inner loops. The vector tables that
 * exist are gathered once, the preferred one last, and the environment or that order gives the
 * default. One atomic pointer holds the choice: kernels() reads it on every call, and useKernels
 * replaces it for the calls that follow.
 */
#include "detector/kernels.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "detector/final_stage.h"
#include "detector/first_stage.h"
#include "detector/grey_conversion.h"
#include "detector/network_stage.h"
#include "detector/scale_pyramid.h"
#include "detector/window_statistics.h"

namespace facescan {

// Entries are matched to the struct's fields by position, so their order must follow its
// declaration.
const DetectorKernels kScalarKernels = {
    "scalar",          firstStageRowPassScalar, firstStageColumnPassScalar, windowOutputsScalar,
    firstStageRowScalar, patchDotScalar,    stageSumsScalar,     patchDistanceScalar, finalSumsScalar,
    windowRowSumsScalar, windowSumsStepScalar, convertToGreyScalar, copyPatchScalar, sampleColumnsScalar,
};

namespace {

#if defined(__x86_64__)
constexpr const char* kVectorNames[] = {"avx2", "avxvnni", "avx512"};
#elif defined(__aarch64__)
constexpr const char* kVectorNames[] = {"neon"};
#endif

struct VectorTables {
    const DetectorKernels* tables[4];
    int count = 0;
    VectorTables() {
        // Later entries win: if only the first two are non-null, count is 2 and vectorKernels
        // returns tables[1]. The array has one slot per getter here.
        for (const DetectorKernels* table : {avx2Kernels(), avxVnniKernels(), avx512Kernels(), neonKernels()})
            if (table != nullptr) tables[count++] = table;
    }
};

const VectorTables& vectorTables() {
    static const VectorTables tables;
    return tables;
}

const DetectorKernels& widestKernels() {
    const DetectorKernels* vector = vectorKernels();
    return vector != nullptr ? *vector : kScalarKernels;
}

// The table the environment names, else the widest.  A name this build or
// processor does not run is reported once and the widest table used, so a
// program still runs, with the same results, where a table is missing.
const DetectorKernels& defaultKernels() {
    // Being set is enough, even to 0 or to nothing, and this overrides FACESCAN_KERNELS.
    if (std::getenv("FACESCAN_FORCE_SCALAR") != nullptr) return kScalarKernels;
    const char* name = std::getenv("FACESCAN_KERNELS");
    if (name == nullptr || *name == '\0') return widestKernels();
    if (const DetectorKernels* named = kernelsNamed(name)) return *named;
    static const bool reported = [name] {
        std::fprintf(stderr, "facescan: FACESCAN_KERNELS=%s: no such kernel table on this processor; using %s\n", name,
                     widestKernels().name);
        return true;
    }();
    (void)reported;
    return widestKernels();
}

std::atomic<const DetectorKernels*>& chosen() {
    static std::atomic<const DetectorKernels*> table{&defaultKernels()};
    return table;
}

} // namespace

const DetectorKernels* vectorKernels() {
    const VectorTables& tables = vectorTables();
    return tables.count > 0 ? tables.tables[tables.count - 1] : nullptr;
}

// Names by architecture, whether or not this processor has the table; kernelsNamed returns null
// for those it lacks.
std::span<const char* const> vectorKernelNames() {
#if defined(__x86_64__) || defined(__aarch64__)
    return kVectorNames;
#else
    return {};
#endif
}

std::span<const DetectorKernels* const> vectorKernelTables() {
    const VectorTables& tables = vectorTables();
    return {tables.tables, size_t(tables.count)};
}

const DetectorKernels* kernelsNamed(std::string_view name) {
    if (name == kScalarKernels.name) return &kScalarKernels;
    for (const DetectorKernels* table : vectorKernelTables())
        if (name == table->name) return table;
    return nullptr;
}

const DetectorKernels& kernels() {
    return *chosen().load(std::memory_order_relaxed);
}

// False goes back to the default table, not to the one in use before.
void forceScalarKernels(bool scalar) {
    useKernels(scalar ? &kScalarKernels : nullptr);
}

void useKernels(const DetectorKernels* table) {
    // Null works out the default afresh, so a change to the environment variables since the last
    // choice takes effect here.
    chosen().store(table != nullptr ? table : &defaultKernels(), std::memory_order_relaxed);
}

} // namespace facescan

// The machine's own peaks for the kinds of work the kernels do, measured
// by loops that do nothing else: independent chains of vector operations,
// enough of them to cover each instruction's latency, in the registers of
// the widest kernel table the processor runs (512-bit ones for the AVX-512
// table, 256-bit ones for the AVX2 and AVX-VNNI tables), so that each
// stage's floor is that of the fastest kernels this machine has.
// bench/table.py divides each stage's work by these rates for its floor and
// names the table.
//
// The loops are written in assembly: from intrinsics the compiler folds
// the multiplies of constant operands, merges identical chains into one or
// keeps an accumulator on the stack, and then the loop measures a single
// add or store forwarding instead of the arithmetic it is named for.
#include <benchmark/benchmark.h>

#include <string>

#include "detector/kernels.h"

namespace facescan::bench {
namespace {

#if defined(__x86_64__)
constexpr int kChains = 10;
constexpr long kSteps = 4096;

// One step: the operation of each of the ten chains, accumulators 6 to 15,
// temporaries 0 to 3, operands 4 and 5, all of the register width R (ymm or
// zmm).
#define FACESCAN_TEN_CHAINS(CHAIN, R)                                                                     \
    CHAIN(R, 0, 6)                                                                                        \
    CHAIN(R, 1, 7) CHAIN(R, 2, 8) CHAIN(R, 3, 9) CHAIN(R, 0, 10) CHAIN(R, 1, 11) CHAIN(R, 2, 12) CHAIN(R, 3, 13) \
        CHAIN(R, 0, 14) CHAIN(R, 1, 15)

// Multiply-adds of 16-bit values (16 a step per chain in ymm, 32 in zmm),
// as the row correlation and the AVX2 network stages' dot products do them.
#define FACESCAN_INT16_MADD(R, t, a) \
    "vpmaddwd %%" R "5, %%" R "4, %%" R #t "\n\tvpaddd %%" R #t ", %%" R #a ", %%" R #a "\n\t"
// Multiply-adds of unsigned by signed 8-bit values into 32-bit sums, 64 a
// step per chain in zmm, as the AVX-512 network stages' dot products do them,
// or 32 in ymm in the VEX form, the AVX-VNNI ones.
#define FACESCAN_INT8_MADD(R, t, a) "vpdpbusd %%" R "5, %%" R "4, %%" R #a "\n\t"
#define FACESCAN_INT8_MADD_VEX(R, t, a) "%{vex%} vpdpbusd %%" R "5, %%" R "4, %%" R #a "\n\t"
// Single-precision multiplies and adds (8 a step per chain in ymm, 16 in
// zmm), unfused, as the column correlation does them.
#define FACESCAN_FLOAT_MADD(R, t, a) \
    "vmulps %%" R "5, %%" R "4, %%" R #t "\n\tvaddps %%" R #t ", %%" R #a ", %%" R #a "\n\t"
// Squared differences summed (8 a step per chain in ymm, 16 in zmm), as the
// last stage's distances are formed: a subtraction and a fused multiply-add,
// as that kernel does them where the processor has FMA, or a subtraction, a
// multiply and an add.
#define FACESCAN_FUSED_SQUARE(R, t, a) \
    "vsubps %%" R "5, %%" R "4, %%" R #t "\n\tvfmadd231ps %%" R #t ", %%" R #t ", %%" R #a "\n\t"
#define FACESCAN_UNFUSED_SQUARE(R, t, a)                                                                        \
    "vsubps %%" R "5, %%" R "4, %%" R #t "\n\tvmulps %%" R #t ", %%" R #t ", %%" R #t "\n\tvaddps %%" R #t ", %%" R \
    #a ", %%" R #a "\n\t"

// Runs kSteps steps of STEP in registers R on operands broadcast from x and y.
#define FACESCAN_CALIBRATION_LOOP(STEP, R)                                                                    \
    do {                                                                                                      \
        long steps = kSteps;                                                                                  \
        asm volatile("vbroadcastss %[x], %%" R "4\n\tvbroadcastss %[y], %%" R "5\n\t"                        \
                     "vxorps %%xmm6, %%xmm6, %%xmm6\n\tvmovaps %%" R "6, %%" R "7\n\t"                        \
                     "vmovaps %%" R "6, %%" R "8\n\tvmovaps %%" R "6, %%" R "9\n\t"                           \
                     "vmovaps %%" R "6, %%" R "10\n\tvmovaps %%" R "6, %%" R "11\n\t"                         \
                     "vmovaps %%" R "6, %%" R "12\n\tvmovaps %%" R "6, %%" R "13\n\t"                         \
                     "vmovaps %%" R "6, %%" R "14\n\tvmovaps %%" R "6, %%" R "15\n\t"                         \
                     "1:\n\t" FACESCAN_TEN_CHAINS(STEP, R) "dec %[n]\n\tjnz 1b\n\tvzeroupper"                 \
                     : [n] "+r"(steps)                                                                        \
                     : [x] "m"(x), [y] "m"(y)                                                                 \
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",       \
                       "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc");                           \
    } while (false)

void reportRate(benchmark::State& state, int lanes, const char* table) {
    state.counters["rate"] = benchmark::Counter(double(state.iterations()) * kSteps * kChains * lanes / 1e9,
                                                benchmark::Counter::kIsRate);
    state.SetLabel(table);
}

// Small 16-bit pairs and bytes, whatever their float reading.
constexpr float kIntX = 3e-43f, kIntY = 5e-43f;

void int16MultiplyAdds(benchmark::State& state) {
    const float x = kIntX, y = kIntY;
    for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_INT16_MADD, "ymm");
    reportRate(state, 16, "avx2");
}

void floatMultiplyAdds(benchmark::State& state) {
    const float x = 1.0001f, y = 1e-8f;
    for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_FLOAT_MADD, "ymm");
    reportRate(state, 8, "avx2");
}

void floatSquaredDifferences(benchmark::State& state) {
    const float x = 1.0001f, y = 1.0f;
    if (__builtin_cpu_supports("fma")) {
        for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_FUSED_SQUARE, "ymm");
    } else {
        for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_UNFUSED_SQUARE, "ymm");
    }
    reportRate(state, 8, "avx2");
}

void int8MultiplyAddsVex(benchmark::State& state) {
    const float x = kIntX, y = kIntY;
    for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_INT8_MADD_VEX, "ymm");
    reportRate(state, 32, "avxvnni");
}

void int16MultiplyAdds512(benchmark::State& state) {
    const float x = kIntX, y = kIntY;
    for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_INT16_MADD, "zmm");
    reportRate(state, 32, "avx512");
}

void int8MultiplyAdds512(benchmark::State& state) {
    const float x = kIntX, y = kIntY;
    for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_INT8_MADD, "zmm");
    reportRate(state, 64, "avx512");
}

void floatMultiplyAdds512(benchmark::State& state) {
    const float x = 1.0001f, y = 1e-8f;
    for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_FLOAT_MADD, "zmm");
    reportRate(state, 16, "avx512");
}

void floatSquaredDifferences512(benchmark::State& state) {
    const float x = 1.0001f, y = 1.0f;
    for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_FUSED_SQUARE, "zmm");
    reportRate(state, 16, "avx512");
}

// The peaks of the widest table the processor runs, whichever table the
// run itself uses.
bool registerPeaks() {
    const DetectorKernels* widest = vectorKernels();
    if (widest == nullptr) return false;
    if (std::string(widest->name) == "avx512") {
        benchmark::RegisterBenchmark("peak/int16_multiply_adds", int16MultiplyAdds512);
        benchmark::RegisterBenchmark("peak/int8_multiply_adds", int8MultiplyAdds512);
        benchmark::RegisterBenchmark("peak/float_multiply_adds", floatMultiplyAdds512);
        benchmark::RegisterBenchmark("peak/float_squared_differences", floatSquaredDifferences512);
    } else {
        if (std::string(widest->name) == "avxvnni")
            benchmark::RegisterBenchmark("peak/int8_multiply_adds", int8MultiplyAddsVex);
        benchmark::RegisterBenchmark("peak/int16_multiply_adds", int16MultiplyAdds);
        benchmark::RegisterBenchmark("peak/float_multiply_adds", floatMultiplyAdds);
        benchmark::RegisterBenchmark("peak/float_squared_differences", floatSquaredDifferences);
    }
    return true;
}

const bool registered = registerPeaks();
#endif

// The table the stages' measurements ran with, and every vector table the
// processor runs, so that bench/run can measure the stages with each.
bool nameTables() {
    benchmark::AddCustomContext("facescan_kernels", kernels().name);
    std::string tables;
    for (const DetectorKernels* table : vectorKernelTables()) tables += (tables.empty() ? "" : ",") + std::string(table->name);
    benchmark::AddCustomContext("facescan_tables", tables);
    return true;
}

const bool named = nameTables();

} // namespace
} // namespace facescan::bench

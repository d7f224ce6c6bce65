// The machine's own peaks for the kinds of work the kernels do, measured
// by loops that do nothing else: independent chains of vector operations,
// enough of them to cover each instruction's latency.  bench/table.py
// divides each stage's work by these rates for its floor.
//
// The loops are written in assembly: from intrinsics the compiler folds
// the multiplies of constant operands, merges identical chains into one or
// keeps an accumulator on the stack, and then the loop measures a single
// add or store forwarding instead of the arithmetic it is named for.
#include <benchmark/benchmark.h>

namespace facescan::bench {
namespace {

#if defined(__x86_64__)
constexpr int kChains = 10;
constexpr long kSteps = 4096;

// One step: the operation of each of the ten chains, accumulators ymm6 to
// ymm15, temporaries ymm0 to ymm3, operands ymm4 and ymm5.
#define FACESCAN_TEN_CHAINS(CHAIN) \
    CHAIN(0, 6) CHAIN(1, 7) CHAIN(2, 8) CHAIN(3, 9) CHAIN(0, 10) CHAIN(1, 11) CHAIN(2, 12) CHAIN(3, 13) CHAIN(0, 14) CHAIN(1, 15)

// 16 multiply-adds of 16-bit values a step per chain, as the row
// correlation and the network stages' dot products do them.
#define FACESCAN_INT16_MADD(t, a) \
    "vpmaddwd %%ymm5, %%ymm4, %%ymm" #t "\n\tvpaddd %%ymm" #t ", %%ymm" #a ", %%ymm" #a "\n\t"
// 8 single-precision multiplies and adds a step per chain, unfused, as the
// column correlation does them.
#define FACESCAN_FLOAT_MADD(t, a) \
    "vmulps %%ymm5, %%ymm4, %%ymm" #t "\n\tvaddps %%ymm" #t ", %%ymm" #a ", %%ymm" #a "\n\t"
// 8 squared differences summed a step per chain, as the last stage's
// distances are formed: a subtraction and a fused multiply-add, as that
// kernel does them where the processor has FMA, or a subtraction, a
// multiply and an add.
#define FACESCAN_FUSED_SQUARE(t, a) \
    "vsubps %%ymm5, %%ymm4, %%ymm" #t "\n\tvfmadd231ps %%ymm" #t ", %%ymm" #t ", %%ymm" #a "\n\t"
#define FACESCAN_UNFUSED_SQUARE(t, a)                                                                   \
    "vsubps %%ymm5, %%ymm4, %%ymm" #t "\n\tvmulps %%ymm" #t ", %%ymm" #t ", %%ymm" #t "\n\tvaddps %%ymm" #t \
    ", %%ymm" #a ", %%ymm" #a "\n\t"

// Runs kSteps steps of STEP on operands broadcast from x and y.
#define FACESCAN_CALIBRATION_LOOP(STEP)                                                                       \
    do {                                                                                                      \
        long steps = kSteps;                                                                                  \
        asm volatile("vbroadcastss %[x], %%ymm4\n\tvbroadcastss %[y], %%ymm5\n\t"                            \
                     "vxorps %%ymm6, %%ymm6, %%ymm6\n\tvmovaps %%ymm6, %%ymm7\n\tvmovaps %%ymm6, %%ymm8\n\t"  \
                     "vmovaps %%ymm6, %%ymm9\n\tvmovaps %%ymm6, %%ymm10\n\tvmovaps %%ymm6, %%ymm11\n\t"      \
                     "vmovaps %%ymm6, %%ymm12\n\tvmovaps %%ymm6, %%ymm13\n\tvmovaps %%ymm6, %%ymm14\n\t"     \
                     "vmovaps %%ymm6, %%ymm15\n\t"                                                            \
                     "1:\n\t" FACESCAN_TEN_CHAINS(STEP) "dec %[n]\n\tjnz 1b\n\tvzeroupper"                    \
                     : [n] "+r"(steps)                                                                        \
                     : [x] "m"(x), [y] "m"(y)                                                                 \
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",       \
                       "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "cc");                           \
    } while (false)

void reportRate(benchmark::State& state, int lanes) {
    state.counters["rate"] = benchmark::Counter(double(state.iterations()) * kSteps * kChains * lanes / 1e9,
                                                benchmark::Counter::kIsRate);
}

void int16MultiplyAdds(benchmark::State& state) {
    const float x = 3e-43f, y = 5e-43f; // small 16-bit pairs, whatever their float reading
    for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_INT16_MADD);
    reportRate(state, 16);
}

void floatMultiplyAdds(benchmark::State& state) {
    const float x = 1.0001f, y = 1e-8f;
    for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_FLOAT_MADD);
    reportRate(state, 8);
}

void floatSquaredDifferences(benchmark::State& state) {
    const float x = 1.0001f, y = 1.0f;
    if (__builtin_cpu_supports("fma")) {
        for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_FUSED_SQUARE);
    } else {
        for (auto _ : state) FACESCAN_CALIBRATION_LOOP(FACESCAN_UNFUSED_SQUARE);
    }
    reportRate(state, 8);
}

const bool registered = __builtin_cpu_supports("avx2") &&
                        (benchmark::RegisterBenchmark("peak/int16_multiply_adds", int16MultiplyAdds),
                         benchmark::RegisterBenchmark("peak/float_multiply_adds", floatMultiplyAdds),
                         benchmark::RegisterBenchmark("peak/float_squared_differences", floatSquaredDifferences),
                         true);
#endif

} // namespace
} // namespace facescan::bench

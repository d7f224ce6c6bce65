// The machine's own peaks for the kinds of work the kernels do, measured
// by loops that do nothing else: independent chains of vector operations,
// enough of them to cover each instruction's latency.  bench/table.py
// divides each stage's work by these rates for its floor.
#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace facescan::bench {
namespace {

constexpr int kChains = 8;
constexpr int kSteps = 4096;

#if defined(__x86_64__)
// 16 multiply-adds of 16-bit values a step per chain, as the row
// correlation and the network stages' dot products do them.
__attribute__((target("avx2"))) void int16MultiplyAdds(benchmark::State& state) {
    __m256i acc[kChains];
    for (__m256i& a : acc) a = _mm256_setzero_si256();
    const __m256i x = _mm256_set1_epi16(3), y = _mm256_set1_epi16(5);
    for (auto _ : state) {
        for (int s = 0; s < kSteps; ++s) {
            for (__m256i& a : acc) a = _mm256_add_epi32(a, _mm256_madd_epi16(x, y));
        }
        for (__m256i& a : acc) benchmark::DoNotOptimize(a);
    }
    state.counters["rate"] = benchmark::Counter(double(state.iterations()) * kSteps * kChains * 16 / 1e9,
                                                benchmark::Counter::kIsRate);
}

// 8 single-precision multiplies and adds a step per chain, unfused, as the
// column correlation does them.
__attribute__((target("avx2"))) void floatMultiplyAdds(benchmark::State& state) {
    __m256 acc[kChains];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    const __m256 x = _mm256_set1_ps(1.0001f), y = _mm256_set1_ps(1e-8f);
    for (auto _ : state) {
        for (int s = 0; s < kSteps; ++s) {
            for (__m256& a : acc) a = _mm256_add_ps(a, _mm256_mul_ps(x, y));
        }
        for (__m256& a : acc) benchmark::DoNotOptimize(a);
    }
    state.counters["rate"] = benchmark::Counter(double(state.iterations()) * kSteps * kChains * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}

// 8 squared differences summed a step per chain, as the last stage's
// distances are formed.
__attribute__((target("avx2"))) void floatSquaredDifferences(benchmark::State& state) {
    __m256 acc[kChains];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    const __m256 x = _mm256_set1_ps(1.0001f), y = _mm256_set1_ps(1.0f);
    for (auto _ : state) {
        for (int s = 0; s < kSteps; ++s) {
            for (__m256& a : acc) {
                const __m256 d = _mm256_sub_ps(x, y);
                a = _mm256_add_ps(a, _mm256_mul_ps(d, d));
            }
        }
        for (__m256& a : acc) benchmark::DoNotOptimize(a);
    }
    state.counters["rate"] = benchmark::Counter(double(state.iterations()) * kSteps * kChains * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}

const bool registered = __builtin_cpu_supports("avx2") &&
                        (benchmark::RegisterBenchmark("peak/int16_multiply_adds", int16MultiplyAdds),
                         benchmark::RegisterBenchmark("peak/float_multiply_adds", floatMultiplyAdds),
                         benchmark::RegisterBenchmark("peak/float_squared_differences", floatSquaredDifferences),
                         true);
#endif

} // namespace
} // namespace facescan::bench

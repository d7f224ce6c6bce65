// The exponential of the Gaussian units of stages 1 to 6.  Any single-
// precision exponential accurate to about a unit in the last place will
// do; this one is written as plain single-precision steps, so that the
// vector kernels, computing it several lanes at a time with the same steps,
// give exactly its bits, and the units' exponentials need no library call.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace facescan {

// Below kExpLow the result would be under the smallest normal float; it is
// 0 there, less than 1.2e-38 from the exact value.  Above kExpHigh the
// argument is taken as kExpHigh (the units' arguments never come near).
constexpr float kExpLow = -87.33654f;
constexpr float kExpHigh = 88.37626f;
constexpr float kExpLog2e = 1.44269504088896341f;
constexpr float kExpLn2High = 0.693359375f;   // few bits: n x kExpLn2High is exact
constexpr float kExpLn2Low = -2.12194440e-4f;
constexpr float kExpPolynomial[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                     4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

// e^x = 2^n e^r with n = floor(x log2 e + 1/2) and |r| <= ln 2 / 2, e^r
// from a polynomial of degree 7 in r.  NaN gives NaN.
inline float kernelExp(float x) {
    if (x != x) return x;
    if (x < kExpLow) return 0.0f;
    if (x > kExpHigh) x = kExpHigh;
    const float n = std::floor(x * kExpLog2e + 0.5f);
    float r = x - n * kExpLn2High;
    r = r - n * kExpLn2Low;
    const float r2 = r * r;
    float p = kExpPolynomial[0];
    for (int i = 1; i < 6; ++i) p = p * r + kExpPolynomial[i];
    const float er = (p * r2 + r) + 1.0f;
    const uint32_t bits = uint32_t(int32_t(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return er * scale;
}

} // namespace facescan

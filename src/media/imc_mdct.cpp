#include "media/imc_mdct.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace vel::imc {
namespace {

constexpr int N = 256;

struct Tables {
    // N x N DCT-IV kernel cos(pi/N (n+1/2)(k+1/2)); symmetric in n and k.
    std::vector<double> dct4;
    std::vector<float> dct4f;  // the same in float for the forward transform
    double window[2 * N];
    Tables() : dct4(N * N), dct4f(N * N) {
        const double pi = std::numbers::pi;
        for (int k = 0; k < N; k++)
            for (int n = 0; n < N; n++) {
                dct4[k * N + n] = std::cos(pi / N * (n + 0.5) * (k + 0.5));
                dct4f[k * N + n] = static_cast<float>(dct4[k * N + n]);
            }
        for (int n = 0; n < 2 * N; n++) window[n] = std::sin(pi * (n + 0.5) / (2 * N));
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// out = K in, as a sum of the kernel's rows scaled by the inputs: every output element
// accumulates independently, so the compiler vectorises the inner loop.
template <typename T>
void dct4(const std::vector<T>& kernel, const T* in, T* out) {
    for (int k = 0; k < N; k++) out[k] = 0;
    for (int n = 0; n < N; n++) {
        const T* row = &kernel[n * N];
        const T v = in[n];
        for (int k = 0; k < N; k++) out[k] += row[k] * v;
    }
}

}  // namespace

void mdctForward(const float* frame, float* coeffs) {
    const Tables& t = tables();
    double z[2 * N];
    for (int n = 0; n < 2 * N; n++) z[n] = t.window[n] * frame[n];
    // Fold the 512 windowed samples onto 256 (time-domain aliasing), then a DCT-IV.
    float u[N];
    for (int p = 0; p < N; p++) {
        double v = -z[3 * N / 2 - 1 - p];
        if (p >= N / 2)
            v += z[p - N / 2];
        else
            v -= z[3 * N / 2 + p];
        u[p] = static_cast<float>(v);
    }
    float x[N];
    dct4(t.dct4f, u, x);
    const double scale = std::numbers::sqrt2 / (2 * N);
    for (int k = 0; k < N; k++) coeffs[k] = static_cast<float>(x[k] * scale);
}

void mdctInverse(const float* coeffs, double* out) {
    const Tables& t = tables();
    double in[N];
    for (int k = 0; k < N; k++) in[k] = coeffs[k];
    double v[N];
    dct4(t.dct4, in, v);
    const double scale = 2.0 * std::numbers::sqrt2;
    for (int n = 0; n < 2 * N; n++) {
        int m = n + N / 2;
        double y;
        if (m < N)
            y = v[m];
        else if (m < 2 * N)
            y = -v[2 * N - 1 - m];
        else
            y = -v[m - 2 * N];
        out[n] = scale * t.window[n] * y;
    }
}

}  // namespace vel::imc

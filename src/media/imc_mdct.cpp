#include "media/imc_mdct.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace vel::imc {
namespace {

constexpr int N = 256;

struct Tables {
    std::vector<double> dct4;  // N x N DCT-IV kernel cos(pi/N (n+1/2)(k+1/2))
    double window[2 * N];
    Tables() : dct4(N * N) {
        const double pi = std::numbers::pi;
        for (int k = 0; k < N; k++)
            for (int n = 0; n < N; n++) dct4[k * N + n] = std::cos(pi / N * (n + 0.5) * (k + 0.5));
        for (int n = 0; n < 2 * N; n++) window[n] = std::sin(pi * (n + 0.5) / (2 * N));
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

void dct4(const Tables& t, const double* in, double* out) {
    for (int k = 0; k < N; k++) {
        const double* row = &t.dct4[k * N];
        double acc = 0;
        for (int n = 0; n < N; n++) acc += row[n] * in[n];
        out[k] = acc;
    }
}

}  // namespace

void mdctForward(const float* frame, float* coeffs) {
    const Tables& t = tables();
    double z[2 * N];
    for (int n = 0; n < 2 * N; n++) z[n] = t.window[n] * frame[n];
    // Fold the 512 windowed samples onto 256 (time-domain aliasing), then a DCT-IV.
    double u[N];
    for (int p = 0; p < N; p++) {
        double v = -z[3 * N / 2 - 1 - p];
        if (p >= N / 2)
            v += z[p - N / 2];
        else
            v -= z[3 * N / 2 + p];
        u[p] = v;
    }
    double x[N];
    dct4(t, u, x);
    const double scale = std::numbers::sqrt2 / (2 * N);
    for (int k = 0; k < N; k++) coeffs[k] = static_cast<float>(x[k] * scale);
}

void mdctInverse(const float* coeffs, double* out) {
    const Tables& t = tables();
    double in[N];
    for (int k = 0; k < N; k++) in[k] = coeffs[k];
    double v[N];
    dct4(t, in, v);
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

#include "media/imc_mdct.h"

#include <cmath>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/tx.h>
}

namespace vel::imc {
namespace {

constexpr int N = 256;

constexpr int M = N / 2;  // points of the complex FFT behind the fast DCT-IV

struct Tables {
    // N x N DCT-IV kernel cos(pi/N (n+1/2)(k+1/2)); symmetric in n and k.
    std::vector<double> dct4;
    double window[2 * N];
    // Fast DCT-IV around an M-point complex FFT: pre-twiddles exp(-i pi (4m+1) / 4N) and
    // post-twiddles exp(-i pi m / N).
    double preRe[M], preIm[M], postRe[M], postIm[M];
    Tables() : dct4(N * N) {
        const double pi = std::numbers::pi;
        for (int k = 0; k < N; k++)
            for (int n = 0; n < N; n++) dct4[k * N + n] = std::cos(pi / N * (n + 0.5) * (k + 0.5));
        for (int n = 0; n < 2 * N; n++) window[n] = std::sin(pi * (n + 0.5) / (2 * N));
        for (int m = 0; m < M; m++) {
            preRe[m] = std::cos(pi * (4 * m + 1) / (4.0 * N));
            preIm[m] = -std::sin(pi * (4 * m + 1) / (4.0 * N));
            postRe[m] = std::cos(pi * m / N);
            postIm[m] = -std::sin(pi * m / N);
        }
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

// libavutil's complex FFT of M points in float, one context per thread (a context may keep
// scratch space of its own); `fn` is null where it could not be set up.
struct LibFft {
    AVTXContext* ctx = nullptr;
    av_tx_fn fn = nullptr;
    LibFft() {
        const float scale = 1.0f;
        if (av_tx_init(&ctx, &fn, AV_TX_FLOAT_FFT, 0, M, &scale, 0) < 0) fn = nullptr;
    }
    ~LibFft() { av_tx_uninit(&ctx); }
    LibFft(const LibFft&) = delete;
    LibFft& operator=(const LibFft&) = delete;
};

// out = K in in O(N log N): the N real inputs as N/2 complex points (even samples real,
// odd ones from the end imaginary), twiddled, libavutil's N/2-point FFT, twiddled again; the
// real parts are the even outputs, the negated imaginary parts the odd ones from the end.
void dct4Fast(const Tables& t, const float* in, float* out) {
    thread_local LibFft lib;
    if (lib.fn) {
        // The FFT in float (about 1e-7 of the peak, well inside what the coefficients keep).
        alignas(64) AVComplexFloat z[M], f[M];
        for (int m = 0; m < M; m++) {
            const double a = in[2 * m], b = in[N - 1 - 2 * m];
            z[m].re = static_cast<float>(a * t.preRe[m] - b * t.preIm[m]);
            z[m].im = static_cast<float>(a * t.preIm[m] + b * t.preRe[m]);
        }
        lib.fn(lib.ctx, f, z, sizeof(AVComplexFloat));
        for (int m = 0; m < M; m++) {
            const double re = f[m].re, im = f[m].im;
            out[2 * m] = static_cast<float>(re * t.postRe[m] - im * t.postIm[m]);
            out[N - 1 - 2 * m] = static_cast<float>(-(re * t.postIm[m] + im * t.postRe[m]));
        }
        return;
    }
    // No FFT context (out of memory): the defining sum, as the inverse uses.
    double x[N], y[N];
    for (int n = 0; n < N; n++) x[n] = in[n];
    dct4(t.dct4, x, y);
    for (int k = 0; k < N; k++) out[k] = static_cast<float>(y[k]);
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
    dct4Fast(t, u, x);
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

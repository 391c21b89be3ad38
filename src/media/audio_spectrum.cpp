/*
 * Keeps the latest samples in a ring, turns them into magnitudes with an FFT, and lays out the
 * bars to draw. writePcm() may run on another thread than onTick(), so the ring and the results
 * are shared under mutex_; computed_ and lastMs_ are used by onTick() alone and need no lock.
 */
#include "media/audio_spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vel {

void fftInPlace(std::span<std::complex<double>> a) {
    const size_t n = a.size();
    if (n < 2 || (n & (n - 1)) != 0) return;
    // j is i with its bits reversed; for 8 points, index 1 pairs with 4. Swapping only when i < j
    // keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) { // bit-reversal permutation
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Each pass joins pairs of len / 2 point transforms into transforms of len points.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2.0 * std::numbers::pi / static_cast<double>(len);
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, ang * static_cast<double>(k));
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

AudioSpectrum::AudioSpectrum(const Clock& clock, uint32_t intervalMs) : clock_(clock), interval_(intervalMs) {}

void AudioSpectrum::writePcm(std::span<const int16_t> samples) {
    vel::MutexLock lock(mutex_);
    if (samples.size() > kPoints) samples = samples.last(kPoints);
    for (int16_t s : samples) {
        ring_[head_] = s;
        head_ = (head_ + 1) % kPoints;
    }
}

bool AudioSpectrum::onTick() {
    const uint32_t now = clock_.tickMs();
    if (computed_ && tickDiff(now, lastMs_) < interval_) return false;
    computed_ = true;
    lastMs_ = now;
    std::array<std::complex<double>, kPoints> buf;
    vel::MutexLock lock(mutex_);
    // Starts at the oldest sample, so the FFT sees the ring in time order.
    for (size_t i = 0; i < kPoints; ++i) buf[i] = ring_[(head_ + i) % kPoints];
    fftInPlace(buf);
    for (size_t k = 0; k < kBins; ++k) mags_[k] = static_cast<float>(std::abs(buf[k]));
    return true;
}

std::array<float, AudioSpectrum::kBins> AudioSpectrum::magnitudes() const {
    vel::MutexLock lock(mutex_);
    return mags_;
}

void AudioSpectrum::clear() {
    vel::MutexLock lock(mutex_);
    ring_.fill(0);
    head_ = 0;
    mags_.fill(0);
}

int spectrumBinHeight(double magnitude, size_t points) {
    // The negated comparison also turns NaN into 0.
    if (!(std::abs(magnitude) >= 0.001)) return 0;
    const double h = std::abs(magnitude / static_cast<double>(points)) * 20.0 / 256.0;
    return static_cast<int>(std::lround(std::min(h, 1e9)));
}

std::vector<SpectrumBar> spectrumBars(std::span<const float> magnitudes, size_t points) {
    std::vector<SpectrumBar> bars;
    const size_t bins = std::min(magnitudes.size(), points / 2 + 1);
    for (size_t i = 0, offset = 0; i < bins && offset <= kFftMaxOffset;
         ++i, offset += kFftBandWidth + kFftBandGap) {
        const int height = spectrumBinHeight(magnitudes[i], points);
        const int top = std::max(0, 20 - height / 3);
        // Heights below 6 are dropped: height 5 gives top 19 and is skipped, height 6 gives 18 and
        // is drawn from y 28. From height 60 up, the bar starts at y 10.
        if (top + 1 >= 20) continue;
        SpectrumBar b;
        b.bin = static_cast<int>(i);
        b.left = kFftBandLeft + static_cast<int>(offset);
        b.top = top + 10;
        bars.push_back(b);
    }
    return bars;
}

} // namespace vel

#pragma once
// The small spectrum shown in a microphone panel: a 256-point FFT over the latest PCM,
// recomputed every 50 ms, and the bar geometry drawn from it.
#include <array>
#include <complex>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/clock.h"
#include "media/audio_io.h"
#include "core/thread_safety.h"

namespace vel {

// In-place radix-2 FFT; the size must be a power of two (other sizes are left untouched).
void fftInPlace(std::span<std::complex<double>> data);

class AudioSpectrum final : public PcmSink {
public:
    static constexpr size_t kPoints = 256;
    static constexpr size_t kBins = kPoints / 2 + 1; // bins 0 .. N/2
    static constexpr uint32_t kIntervalMs = 50;

    explicit AudioSpectrum(const Clock& clock, uint32_t intervalMs = kIntervalMs);

    // Any thread: keeps the latest 256 samples (mono; earlier samples are zero until filled).
    void writePcm(std::span<const int16_t> samples) override;
    // Owner's thread: recomputes when the interval has passed since the last result.
    // No window is applied; magnitudes are in sample units (a full-scale bin-centred sine
    // of amplitude A gives A * N / 2).
    bool onTick();
    std::array<float, kBins> magnitudes() const;
    void clear();

private:
    const Clock& clock_;
    uint32_t interval_;
    bool computed_ = false;
    uint32_t lastMs_ = 0;
    mutable vel::Mutex mutex_;
    std::array<int16_t, kPoints> ring_ VEL_GUARDED_BY(mutex_){};
    size_t head_ VEL_GUARDED_BY(mutex_) = 0; // next write position; the oldest sample sits here
    std::array<float, kBins> mags_{};
};

// Bar layout of the panel's corner display.
inline constexpr int kFftBandLeft = 8;
inline constexpr int kFftBandWidth = 3;
inline constexpr int kFftBandGap = 1;
inline constexpr int kFftMaxOffset = 30;
inline constexpr int kFftBarBottom = 30;

struct SpectrumBar {
    int bin = 0;
    int left = 0; // x of the bar's left edge
    int width = kFftBandWidth;
    int top = 0;  // y where the fill starts (bar runs down to kFftBarBottom)
    int bottom = kFftBarBottom;
};

// Gradient of every bar, at 270 degrees: green at 0, yellow at 0.7, red at 1.0.
struct SpectrumGradientStop {
    double at;
    uint32_t rgb;
};
inline constexpr std::array<SpectrumGradientStop, 3> kSpectrumGradient{
    {{0.0, 0x00FF00}, {0.7, 0xFFFF00}, {1.0, 0xFF0000}}};

// 0 below magnitude 0.001, else |magnitude / N| * 20 / 256 rounded to the nearest integer.
int spectrumBinHeight(double magnitude, size_t points = AudioSpectrum::kPoints);
// The bars actually drawn, left to right (at most 8: offsets 0..28 step 4).
std::vector<SpectrumBar> spectrumBars(std::span<const float> magnitudes,
                                      size_t points = AudioSpectrum::kPoints);

} // namespace vel
